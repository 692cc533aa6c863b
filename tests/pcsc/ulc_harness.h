// The base of the tests that run ulc through pcscd: a temporary folder and a PC/SC context.
// Outside scripts/test-pcsc.sh's namespace they are skipped (ZELTA_PCSC_REQUIRED=1: they fail).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "subprocess.h"
#include "vreader_fixture.h"

namespace zelta_pcsc_test {

class UlcHarness : public ulc_test::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        if (std::getenv("ZELTA_PCSC_NETNS") == nullptr) {
            if (pcsc_required()) FAIL() << "ZELTA_PCSC_NETNS is not set";
            GTEST_SKIP() << "not inside the PC/SC harness (scripts/test-pcsc.sh runs these tests)";
        }
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) {
            context_ = 0;
            FAIL() << "no pcscd reachable inside the harness";
        }
    }
    // After the test's own virtual readers are stopped.
    void TearDown() override {
        if (context_ != 0) SCardReleaseContext(context_);
        context_ = 0;
        TempFolder::TearDown();
    }

    SCARDCONTEXT context_ = 0;
};

}  // namespace zelta_pcsc_test
