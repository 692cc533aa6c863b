// zelta_mifulc_ex.dll as a Windows application meets it when it loads the library at run time:
// LoadLibrary, GetProcAddress by the undecorated names, calls through the pointers into the
// scripted zeltacore_ex.dll, and the version resource.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../auth/datasheet.h"
#include "crypto/tdes.h"
#include "scripted_driver.h"
#include "zelta_mifulc_ex.h"
#include "zelta_mifulc_ex_context.h"

namespace {

constexpr const char *kDllName = "zelta_mifulc_ex.dll";

template <class Fn>
Fn proc(HMODULE module, const char *name) {
    FARPROC p = GetProcAddress(module, name);
    Fn fn = nullptr;
    static_assert(sizeof fn == sizeof p);
    std::memcpy(&fn, &p, sizeof fn);
    return fn;
}

// The card's two answers of the datasheet's worked example: AF C0, then 00 C3.
void push_datasheet_answers() {
    uint8_t first_answer[9] = {0xAF};
    std::memcpy(first_answer + 1, datasheet::kC0.data(), 8);
    scripted_push_answer(first_answer, sizeof first_answer);
    uint8_t proof_answer[9] = {0x00};
    std::memcpy(proof_answer + 1, datasheet::kC3.data(), 8);
    scripted_push_answer(proof_answer, sizeof proof_answer);
}

class LoadedDll : public ::testing::Test {
protected:
    void SetUp() override {
        scripted_reset();
        module_ = LoadLibraryA(kDllName);
        ASSERT_NE(module_, nullptr) << "LoadLibrary failed, error " << GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    HMODULE module_ = nullptr;
};

class ExportedName : public LoadedDll, public ::testing::WithParamInterface<const char *> {};

TEST_P(ExportedName, IsFoundByGetProcAddress) {
    EXPECT_NE(GetProcAddress(module_, GetParam()), nullptr) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Seven, ExportedName,
                         ::testing::Values("ZELTAx_MifUlC_Read", "ZELTAx_MifUlC_Write4", "ZELTAx_MifUlC_Write",
                                           "ZELTAx_MifUlC_ChangeKey", "ZELTAx_MifUlC_Authenticate",
                                           "ZELTAx_MifUlC_AuthenticateStep1",
                                           "ZELTAx_MifUlC_AuthenticateStep2"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param).substr(std::strlen("ZELTAx_MifUlC_"));
                         });

TEST_F(LoadedDll, LoadingTouchesNeitherTheDriverNorTheCard) {
    EXPECT_EQ(scripted_frame_count(), 0u);
    EXPECT_EQ(scripted_select_count(), 0u);
}

TEST_F(LoadedDll, ImportsTheDriverThatTheProcessAlreadyHolds) {
    // The library must bind to the zeltacore_ex.dll beside it, the one this test talks to.
    HMODULE driver = GetModuleHandleA("zeltacore_ex.dll");
    ASSERT_NE(driver, nullptr);
    EXPECT_NE(GetProcAddress(driver, "ZELTAx_A_Exchange"), nullptr);
    EXPECT_NE(GetProcAddress(driver, "ZELTAx_A_SelectAgain"), nullptr);
}

TEST_F(LoadedDll, ReadThroughThePointerReachesTheDriverAndCopiesTheAnswer) {
    auto read = proc<decltype(&ZELTAx_MifUlC_Read)>(module_, "ZELTAx_MifUlC_Read");
    ASSERT_NE(read, nullptr);
    uint8_t pages[16];
    for (int i = 0; i < 16; ++i) pages[i] = static_cast<uint8_t>(0xA0 + i);
    scripted_push_answer(pages, sizeof pages);

    auto reader = reinterpret_cast<ReaderInstance>(static_cast<uintptr_t>(0x1234567890ull));
    uint8_t out[16] = {};
    ASSERT_EQ(read(reader, 0x05, out), ULC_OK);
    EXPECT_EQ(std::memcmp(out, pages, sizeof out), 0);

    ASSERT_EQ(scripted_frame_count(), 1u);
    const ScriptedFrame *f = scripted_frame(0);
    EXPECT_EQ(f->reader, reader) << "the 64-bit handle crosses both DLL boundaries unchanged";
    ASSERT_EQ(f->send_count, 4);
    EXPECT_EQ(f->sent[0], 0x30);
    EXPECT_EQ(f->sent[1], 0x05);
}

TEST_F(LoadedDll, DriverStatusComesBackThroughThePointerUnchanged) {
    auto write4 = proc<decltype(&ZELTAx_MifUlC_Write4)>(module_, "ZELTAx_MifUlC_Write4");
    ASSERT_NE(write4, nullptr);
    const uint8_t data[4] = {1, 2, 3, 4};
    scripted_push_status(static_cast<Status>(-12345));
    EXPECT_EQ(write4(nullptr, 0x10, data), static_cast<Status>(-12345)) << "a 16-bit status, sign kept";
    EXPECT_EQ(write4(nullptr, 0x10, nullptr), ULC_ERR_NULL_BUFFER);
    EXPECT_EQ(scripted_frame_count(), 1u) << "the null buffer sends nothing";
}

TEST_F(LoadedDll, StepFunctionsRunTheDatasheetExampleThroughThePointers) {
    // The context comes from the static helper and is used inside the DLL: same layout both sides.
    auto step1 = proc<decltype(&ZELTAx_MifUlC_AuthenticateStep1)>(module_, "ZELTAx_MifUlC_AuthenticateStep1");
    auto step2 = proc<decltype(&ZELTAx_MifUlC_AuthenticateStep2)>(module_, "ZELTAx_MifUlC_AuthenticateStep2");
    ASSERT_NE(step1, nullptr);
    ASSERT_NE(step2, nullptr);

    push_datasheet_answers();

    UlcAuthContext ctx;
    zelta_ulc_prepare_context(&ctx, datasheet::kKey.data());
    uint8_t rnd_b[8] = {};
    ASSERT_EQ(step1(nullptr, &ctx, rnd_b), ULC_OK);
    EXPECT_EQ(std::memcmp(rnd_b, datasheet::kRndB.data(), 8), 0);
    ASSERT_EQ(step2(nullptr, &ctx, rnd_b, datasheet::kRndA.data()), ULC_OK);

    ASSERT_EQ(scripted_frame_count(), 2u);
    const ScriptedFrame *second = scripted_frame(1);
    ASSERT_EQ(second->send_count, 1 + 16 + 2);
    EXPECT_EQ(second->sent[0], 0xAF);
    EXPECT_EQ(std::memcmp(second->sent + 1, datasheet::kC1.data(), 8), 0);
    EXPECT_EQ(std::memcmp(second->sent + 9, datasheet::kC2.data(), 8), 0);
}

// RndA and RndB' out of the reader's answer AF C1 C2 (CBC under the key, chained on from C0).
struct ReaderAnswer {
    datasheet::Block rnd_a;
    datasheet::Block rnd_b_rotated;
};

ReaderAnswer open_reader_answer(const uint8_t c1c2[16]) {
    UlcAuthContext ctx;
    zelta_ulc_prepare_context(&ctx, datasheet::kKey.data());
    ReaderAnswer out{};
    ulc::tdes_decrypt_copy(&ctx.tdes, out.rnd_a.data(), c1c2);
    ulc::tdes_decrypt_copy(&ctx.tdes, out.rnd_b_rotated.data(), c1c2 + 8);
    for (int i = 0; i < 8; ++i) {
        out.rnd_a[i] ^= datasheet::kC0[i];
        out.rnd_b_rotated[i] ^= c1c2[i];
    }
    return out;
}

TEST_F(LoadedDll, AuthenticateUsesTheGeneratorInsideTheDllForEachChallenge) {
    auto authenticate = proc<decltype(&ZELTAx_MifUlC_Authenticate)>(module_, "ZELTAx_MifUlC_Authenticate");
    ASSERT_NE(authenticate, nullptr);
    uint8_t datasheet_c1c2[16];
    std::memcpy(datasheet_c1c2, datasheet::kC1.data(), 8);
    std::memcpy(datasheet_c1c2 + 8, datasheet::kC2.data(), 8);
    ASSERT_EQ(open_reader_answer(datasheet_c1c2).rnd_a, datasheet::kRndA) << "the test's own decoding is off";

    datasheet::Block rnd_b_rotated;
    for (int i = 0; i < 8; ++i) rnd_b_rotated[i] = datasheet::kRndB[(i + 1) % 8];
    auto reader = reinterpret_cast<ReaderInstance>(static_cast<uintptr_t>(0xC0FFEE));
    datasheet::Block rnd_a[2];
    for (auto &challenge : rnd_a) {
        scripted_reset();
        // The datasheet's proof belongs to the datasheet's RndA, not to a fresh one.
        push_datasheet_answers();

        EXPECT_EQ(authenticate(reader, datasheet::kKey.data()), ULC_ERR_CARD_PROOF);
        ASSERT_EQ(scripted_select_count(), 1u);
        ReaderInstance selected = nullptr;
        int32_t mode = -1, flags = -1;
        scripted_last_select(&selected, &mode, &flags);
        EXPECT_EQ(selected, reader);
        EXPECT_EQ(mode, 0);
        EXPECT_EQ(flags, 0);
        ASSERT_EQ(scripted_frame_count(), 2u);
        EXPECT_EQ(scripted_frame(0)->sent[0], 0x1A);
        EXPECT_EQ(scripted_frame(0)->sent[1], 0x00);
        const ScriptedFrame *second = scripted_frame(1);
        ASSERT_EQ(second->send_count, 1 + 16 + 2);
        ASSERT_EQ(second->sent[0], 0xAF);
        const ReaderAnswer answer = open_reader_answer(second->sent + 1);
        EXPECT_EQ(answer.rnd_b_rotated, rnd_b_rotated);
        challenge = answer.rnd_a;
    }
    EXPECT_NE(rnd_a[0], rnd_a[1]) << "the same challenge twice";
    EXPECT_NE(rnd_a[0], datasheet::kRndA);
}

TEST_F(LoadedDll, CarriesItsVersionResource) {
    char path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(module_, path, sizeof path), 0u);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    ASSERT_GT(size, 0u) << "no version resource in " << path;
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, block.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixed_len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void **>(&fixed), &fixed_len));
    ASSERT_GE(fixed_len, sizeof *fixed);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const std::string numeric = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numeric, ZELTA_EXPECTED_VERSION);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    char *text = nullptr;
    UINT text_len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\FileVersion",
                               reinterpret_cast<void **>(&text), &text_len));
    EXPECT_STREQ(text, ZELTA_EXPECTED_VERSION);
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\OriginalFilename",
                               reinterpret_cast<void **>(&text), &text_len));
    EXPECT_STREQ(text, kDllName);
}

}  // namespace
