// The shared opening of fuzz_library_answers: how the fuzzer's bytes become one call's arguments
// and the scripted driver's behaviour, and the model that recomputes, from the recorded frames and
// with OpenSSL's triple-DES, what the library must have done. The check of each exported
// function (fuzz_library_answers.cpp) is built from these pieces.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "openssl_tdes.h"
#include "scripted_driver.h"
#include "zelta_mifulc_ex.h"
#include "zelta_mifulc_ex_context.h"

namespace answers {

using oracle::Block;

inline constexpr uint8_t kCanary = 0xA5;
inline constexpr size_t kGuard = 16;
inline constexpr int kMaxExchanges = 4;

// The reader handle every call gets; the driver must see it unchanged.
inline ReaderInstance const kReader = reinterpret_cast<ReaderInstance>(static_cast<uintptr_t>(0x5EED));

// A buffer of N bytes with guard bytes on both sides, so that a write past either end shows
// even where the sanitizer cannot see it (inside one object).
template <size_t N>
struct Guarded {
    uint8_t before[kGuard];
    uint8_t bytes[N];
    uint8_t after[kGuard];

    void fill(const uint8_t *src) {
        std::memset(before, kCanary, kGuard);
        std::memset(after, kCanary, kGuard);
        std::memcpy(bytes, src, N);
    }
    bool guards_intact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (before[i] != kCanary || after[i] != kCanary) return false;
        }
        return true;
    }
};

// A context prepared from the input's key and chaining value, with guards around it.
struct GuardedContext {
    uint8_t before[kGuard];
    UlcAuthContext ctx;
    uint8_t after[kGuard];

    void prepare(const uint8_t key[16], const Block &iv);
    bool guards_intact() const;
};

// One scripted exchange, kept so that the model can replay what the driver did.
struct Step {
    Status status = 0;
    std::vector<uint8_t> answer;
    uint16_t reported_len = 0;
    bool write_on_failure = false;
};

// Everything one input decides, in the order it is drawn (the committed corpus depends on it).
struct Input {
    bool null_pointer;
    uint8_t page;
    std::array<uint8_t, 16> block16;
    std::array<uint8_t, 16> key;
    Block rnd_a, rnd_b, iv;
    bool forge_proof;  // Step2 only: the card's answer carries a correct proof
    Status select_status;
    std::vector<Step> steps;
    oracle::Tdes tdes;  // keyed with `key`
};

// What a check found: the call's status, the one the model expects, the frames the rules send,
// and whether the model leaves the status open between -4 and -12.
struct Outcome {
    Status status = 0;
    Status expected = 0;
    size_t frames = 0;
    bool ambiguous = false;
};

// Decodes everything after the function number.
Input read_input(FuzzedDataProvider &in);
// Loads the input's exchanges and re-select status into the scripted driver.
void play(const Input &input);
// The promises every call keeps: a documented status (or the driver's own), the expected one,
// exactly the frames the rules send, the reader handle passed through.
void check_outcome(const Input &input, const Outcome &outcome);

// A broken promise aborts, which libFuzzer reports with the input that did it.
[[noreturn]] void broken(const char *what, long expected, long actual);
void check(bool ok, const char *what);
void check_eq(long expected, long actual, const char *what);

// What the library's frame buffer holds after an exchange: the frame it sent, then the bytes
// the driver copied over it. known[k] is false for bytes that neither wrote.
struct Buffer {
    std::array<uint8_t, 64> bytes{};
    std::array<bool, 64> known{};
};
Buffer buffer_after(const ScriptedFrame &f, const Step &s);

// ulc_exchange's result for one step: the driver's status, the CRC_A check, the length left.
struct LinkResult {
    Status status;
    uint16_t length;
};
LinkResult link_result(const Step &s);

// Frame `index` carried this payload (plus CRC_A) with the frame buffer of `capacity` bytes.
void check_frame(size_t index, const uint8_t *payload, uint16_t n, uint16_t capacity);
// The reader's answer as it must go out: AF, C1, C2, in the 24-byte buffer.
void check_second_frame(size_t index, const Block &c1, const Block &c2);

// The page commands: a sequence of WRITE frames, page by page; returns the expected status and
// sets `frames` to the number the rules send.
Status model_writes(uint8_t first_page, const uint8_t *data, const std::vector<Step> &steps, size_t &frames);
// Step1 on a context whose chaining value is `iv`: expected status, and RndB/C0 on success.
// `unknown` is set when the driver reported more bytes than it gave, so that the answer the
// library sees is partly its own stale buffer: then only the status set is checked.
Status model_step1(size_t index, const Step &s, const oracle::Tdes &tdes, const Block &iv, Block &rnd_b, Block &c0,
                   bool &unknown);
// Step2's answer, once the frame AF C1 C2 has been checked. `ambiguous` is set for the one
// outcome the rules leave open (an answer of nothing but CRC_A: -4 or -12).
Status model_step2_answer(size_t index, const Step &s, const oracle::Tdes &tdes, const Block &c2, const Block &rnd_a,
                          bool &ambiguous, bool &unknown);

}  // namespace answers
