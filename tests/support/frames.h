// Small helpers for tests that talk to the scripted driver.
#pragma once

#include <cstdint>
#include <vector>

#include "scripted_driver.h"

namespace testing_frames {

// The bytes of the i-th recorded exchange, CRC_A room excluded.
inline std::vector<uint8_t> sent_payload(size_t i) {
    const ScriptedFrame *f = scripted_frame(i);
    if (f == nullptr || f->send_count < 2) return {};
    return std::vector<uint8_t>(f->sent, f->sent + f->send_count - 2);
}

// A fake reader handle: the library must pass it through untouched.
inline ReaderInstance fake_reader() { return reinterpret_cast<ReaderInstance>(static_cast<uintptr_t>(0x5EADE11)); }

}  // namespace testing_frames
