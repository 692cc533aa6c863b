// A platform layer in place of the real one, linked into the generator's tests: the test sets what
// the clock, the module handle and time() answer, and counts how often each is read.
#pragma once

#include <cstdint>

namespace fake {

// What the next reads answer. Each clock read returns `filetime`, then adds `filetime_step`.
struct Settings {
    uint64_t filetime = 0x01DB'5400'0000'0000ull;  // a day in late 2024
    uint64_t filetime_step = 0;
    uint32_t module_handle = 0x0040'0000u;
    uint32_t time = 0xFFFF'FFFFu;  // a failing time(): the stirring stops after one pass
};

struct Reads {
    uint32_t filetime = 0;
    uint32_t module_handle = 0;
    uint32_t time = 0;
};

// time() answers at most this often with the set value, then 0xFFFFFFFF, so that a stirring loop
// that never ends fails its test instead of hanging it.
constexpr uint32_t kTimeReadCap = 100000;

Settings &settings();
const Reads &reads();

}  // namespace fake
