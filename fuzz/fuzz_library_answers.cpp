// The library's answer paths under any driver behaviour: the fuzzer's bytes choose one of the seven
// functions, its arguments, and what the scripted driver plays back for every exchange (status,
// receive length, answer bytes, whether it writes on failure) and for the re-select. Every input
// is then held to the library's promises by a model that recomputes the expected outcome from the
// recorded frames, with OpenSSL's triple-DES as the cipher:
//   - the status is the one the rules give (a documented value, or the driver's own unchanged);
//   - output buffers and the context change only as promised, and nothing around them changes;
//   - read-only inputs stay as they were; the frames sent are the documented ones;
//   - after Step2 the chaining value is C2, whatever the result.
// A broken promise aborts, which libFuzzer reports with the input that did it.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "openssl_tdes.h"
#include "scripted_driver.h"
#include "zelta_mifulc_ex.h"
#include "zelta_mifulc_ex_context.h"

namespace {

using oracle::Block;

constexpr uint8_t kCanary = 0xA5;
constexpr size_t kGuard = 16;
constexpr int kMaxExchanges = 4;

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

struct GuardedContext {
    uint8_t before[kGuard];
    UlcAuthContext ctx;
    uint8_t after[kGuard];
};

// One scripted exchange, kept so that the model can replay what the driver did.
struct Step {
    Status status = 0;
    std::vector<uint8_t> answer;
    uint16_t reported_len = 0;
    bool write_on_failure = false;
};

[[noreturn]] void broken(const char *what, long expected, long actual) {
    std::fprintf(stderr, "broken promise: %s (expected %ld, got %ld)\n", what, expected, actual);
    std::abort();
}

void check(bool ok, const char *what) {
    if (!ok) broken(what, 1, 0);
}

void check_eq(long expected, long actual, const char *what) {
    if (expected != actual) broken(what, expected, actual);
}

Status draw_status(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
    case 1:
    case 2: return 0;
    case 3: return ULC_DRV_WRITE_COMPLETE;
    case 4: return ULC_DRV_AUTH_DENIED;
    case 5: return ULC_ERR_LENGTH;  // a driver may return the library's own values too
    default: return in.ConsumeIntegral<int16_t>();
    }
}

Step draw_step(FuzzedDataProvider &in) {
    Step s;
    s.status = draw_status(in);
    const size_t size = in.ConsumeIntegralInRange<size_t>(0, 80);
    s.answer = in.ConsumeBytes<uint8_t>(size);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: s.reported_len = in.ConsumeIntegral<uint16_t>(); break;          // any length, even a lie
    case 1: s.reported_len = in.ConsumeIntegralInRange<uint16_t>(0, 3); break;  // the short ones
    default: s.reported_len = static_cast<uint16_t>(s.answer.size()); break;
    }
    s.write_on_failure = in.ConsumeBool();
    return s;
}

// What the library's frame buffer holds after exchange `i`: the frame it sent, then the bytes
// the driver copied over it. known[k] is false for bytes that neither wrote.
struct Buffer {
    std::array<uint8_t, 64> bytes{};
    std::array<bool, 64> known{};
};

Buffer buffer_after(const ScriptedFrame &f, const Step &s) {
    Buffer b;
    const size_t payload = f.send_count >= 2 ? f.send_count - 2u : 0u;
    for (size_t k = 0; k < payload && k < b.bytes.size(); ++k) {
        b.bytes[k] = f.sent[k];
        b.known[k] = true;
    }
    if (s.status == 0 || s.write_on_failure) {
        const size_t n = s.answer.size() < f.capacity ? s.answer.size() : f.capacity;
        for (size_t k = 0; k < n && k < b.bytes.size(); ++k) {
            b.bytes[k] = s.answer[k];
            b.known[k] = true;
        }
    }
    return b;
}

// ulc_exchange's result for one step: the driver's status, the CRC_A check, the length left.
struct LinkResult {
    Status status;
    uint16_t length;
};

LinkResult link_result(const Step &s) {
    if (s.status != 0) return {s.status, 0};
    if (s.reported_len < 2) return {ULC_ERR_LENGTH, 0};
    return {ULC_OK, static_cast<uint16_t>(s.reported_len - 2)};
}

void check_frame(size_t index, const uint8_t *payload, uint16_t n, uint16_t capacity) {
    const ScriptedFrame *f = scripted_frame(index);
    check(f != nullptr, "a frame was sent");
    check_eq(n + 2, f->send_count, "send count is payload plus CRC_A");
    check_eq(capacity, f->capacity, "receive capacity is the frame buffer size");
    check(f->same_buffer != 0, "the answer comes back into the frame buffer");
    check_eq(1, f->options, "option argument");
    check_eq(1024, f->timeout, "timeout argument");
    check(std::memcmp(f->sent, payload, n) == 0, "the payload sent");
}

// The reader's answer as it must go out: AF, C1, C2, in the 24-byte buffer.
void check_second_frame(size_t index, const Block &c1, const Block &c2) {
    uint8_t payload[17];
    payload[0] = 0xAF;
    std::memcpy(payload + 1, c1.data(), 8);
    std::memcpy(payload + 9, c2.data(), 8);
    check_frame(index, payload, 17, 24);
}

// The page commands: a sequence of WRITE frames, page by page; returns the expected status.
Status model_writes(uint8_t first_page, const uint8_t *data, const std::vector<Step> &steps, size_t &frames) {
    frames = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t page = static_cast<uint8_t>(first_page + i);
        const uint8_t payload[6] = {0xA2, page, data[4 * i], data[4 * i + 1], data[4 * i + 2], data[4 * i + 3]};
        check_frame(frames, payload, 6, 64);
        const Step &s = steps[frames++];
        Status st = link_result(s).status;
        if (st == ULC_DRV_WRITE_COMPLETE) st = ULC_OK;
        if (st != ULC_OK) return st;
    }
    return ULC_OK;
}

// Step1 on a context whose chaining value is `iv`: expected status, and RndB/C0 on success.
// `unknown` is set when the driver reported more bytes than it gave, so that the answer the
// library sees is partly its own stale buffer: then only the status set is checked.
Status model_step1(size_t index, const Step &s, const oracle::Tdes &tdes, const Block &iv, Block &rnd_b, Block &c0,
                   bool &unknown) {
    unknown = false;
    const uint8_t payload[2] = {0x1A, 0x00};
    check_frame(index, payload, 2, 64);
    const LinkResult r = link_result(s);
    if (r.status != ULC_OK) return r.status;
    if (r.length != 9) return ULC_ERR_LENGTH;
    const Buffer b = buffer_after(*scripted_frame(index), s);
    for (size_t k = 0; k < 9; ++k) {
        if (!b.known[k]) {
            unknown = true;
            return 0;
        }
    }
    if (b.bytes[0] != 0xAF) return ULC_ERR_BAD_RESPONSE_CODE;
    c0 = oracle::block_at(b.bytes.data() + 1);
    rnd_b = oracle::xor_blocks(tdes.decrypt(c0), iv);
    return ULC_OK;
}

// Step2's answer: the frame sent was AF C1 C2 and has been checked already. `ambiguous` is set
// for the one outcome the rules leave open (an answer of nothing but CRC_A: -4 or -12).
Status model_step2_answer(size_t index, const Step &s, const oracle::Tdes &tdes, const Block &c2, const Block &rnd_a,
                          bool &ambiguous, bool &unknown) {
    ambiguous = false;
    unknown = false;
    if (s.status == ULC_DRV_AUTH_DENIED) return ULC_ERR_AUTH_REFUSED;
    const LinkResult r = link_result(s);
    if (r.status != ULC_OK) return r.status;
    if (r.length == 0) {
        ambiguous = true;
        return ULC_ERR_LENGTH;
    }
    const Buffer b = buffer_after(*scripted_frame(index), s);
    if (!b.known[0]) {
        unknown = true;
        return 0;
    }
    if (b.bytes[0] != 0x00) return ULC_ERR_AUTH_REFUSED;
    if (r.length != 9) return ULC_ERR_LENGTH;
    for (size_t k = 1; k < 9; ++k) {
        if (!b.known[k]) {
            unknown = true;
            return 0;
        }
    }
    const Block proof = oracle::xor_blocks(tdes.decrypt(oracle::block_at(b.bytes.data() + 1)), c2);
    return proof == oracle::rotate_left(rnd_a) ? ULC_OK : ULC_ERR_CARD_PROOF;
}

void check_status(Status expected, Status actual, bool ambiguous, const char *what) {
    if (ambiguous && (actual == ULC_ERR_LENGTH || actual == ULC_ERR_AUTH_REFUSED)) return;
    check_eq(expected, actual, what);
}

// Statuses a call may return at all: the library's own, and what the driver gave during it.
void check_documented(Status st, const std::vector<Step> &steps, Status select_status) {
    switch (st) {
    case ULC_OK:
    case ULC_ERR_AUTH_REFUSED:
    case ULC_ERR_BAD_RESPONSE_CODE:
    case ULC_ERR_CARD_PROOF:
    case ULC_ERR_LENGTH:
    case ULC_ERR_NULL_BUFFER: return;
    default: break;
    }
    if (st == select_status) return;
    for (const Step &s : steps) {
        if (s.status == st) return;
    }
    broken("status neither documented nor the driver's", 0, st);
}

void push_script(const std::vector<Step> &steps, Status select_status) {
    scripted_reset();
    for (const Step &s : steps) {
        scripted_push_exchange(s.status, s.answer.data(), static_cast<uint16_t>(s.answer.size()), s.reported_len,
                               s.write_on_failure ? 1 : 0);
    }
    scripted_push_select(select_status);
}

ReaderInstance const kReader = reinterpret_cast<ReaderInstance>(static_cast<uintptr_t>(0x5EED));

void check_reader_passed_through() {
    for (size_t i = 0; i < scripted_frame_count(); ++i) {
        check(scripted_frame(i)->reader == kReader, "reader handle passed unchanged");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int function = in.ConsumeIntegralInRange<int>(0, 6);
    const bool null_pointer = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const uint8_t page = in.ConsumeIntegral<uint8_t>();
    std::array<uint8_t, 16> block16{};
    std::array<uint8_t, 16> key{};
    Block rnd_a{}, rnd_b{}, iv{};
    in.ConsumeData(block16.data(), block16.size());
    in.ConsumeData(key.data(), key.size());
    in.ConsumeData(rnd_a.data(), rnd_a.size());
    in.ConsumeData(rnd_b.data(), rnd_b.size());
    in.ConsumeData(iv.data(), iv.size());
    const bool forge_proof = in.ConsumeBool();
    const Status select_status = in.ConsumeBool() ? 0 : draw_status(in);
    std::vector<Step> steps;
    for (int i = 0; i < kMaxExchanges; ++i) steps.push_back(draw_step(in));

    const oracle::Tdes tdes(key.data());

    // Step2 with a valid proof needs C3 computed from the frame it will send, known in advance.
    if (function == 6 && forge_proof) {
        const Block c1 = tdes.encrypt(oracle::xor_blocks(rnd_a, iv));
        const Block c2 = tdes.encrypt(oracle::xor_blocks(oracle::rotate_left(rnd_b), c1));
        const Block c3 = tdes.encrypt(oracle::xor_blocks(oracle::rotate_left(rnd_a), c2));
        Step &s = steps[0];
        if (s.answer.size() < 11) s.answer.resize(11);
        s.answer[0] = 0x00;
        std::memcpy(s.answer.data() + 1, c3.data(), 8);
        s.status = 0;
        s.reported_len = 11;
    }
    push_script(steps, select_status);

    Status st = 0;
    size_t frames = 0;
    Status expected = 0;
    bool ambiguous = false;
    switch (function) {
    case 0: {  // Read: the 16 bytes only on success
        Guarded<16> out;
        out.fill(block16.data());
        st = ZELTAx_MifUlC_Read(kReader, page, null_pointer ? nullptr : out.bytes);
        const uint8_t payload[2] = {0x30, page};
        check_frame(0, payload, 2, 64);
        frames = 1;
        const LinkResult r = link_result(steps[0]);
        expected = r.status != ULC_OK ? r.status : r.length != 16 ? Status{ULC_ERR_LENGTH} : Status{ULC_OK};
        check(out.guards_intact(), "Read wrote outside its 16 bytes");
        if (expected == ULC_OK && !null_pointer) {
            const Buffer b = buffer_after(*scripted_frame(0), steps[0]);
            for (size_t k = 0; k < 16; ++k) {
                if (b.known[k]) check_eq(b.bytes[k], out.bytes[k], "Read copies the answer");
            }
        } else {
            check(std::memcmp(out.bytes, block16.data(), 16) == 0, "Read wrote its output on failure");
        }
        break;
    }
    case 1: {  // Write4
        Guarded<4> in4;
        in4.fill(block16.data());
        st = ZELTAx_MifUlC_Write4(kReader, page, null_pointer ? nullptr : in4.bytes);
        if (null_pointer) {
            expected = ULC_ERR_NULL_BUFFER;
        } else {
            const uint8_t payload[6] = {0xA2, page, block16[0], block16[1], block16[2], block16[3]};
            check_frame(0, payload, 6, 64);
            frames = 1;
            expected = link_result(steps[0]).status;
            if (expected == ULC_DRV_WRITE_COMPLETE) expected = ULC_OK;
        }
        check(in4.guards_intact() && std::memcmp(in4.bytes, block16.data(), 4) == 0, "Write4 changed its input");
        break;
    }
    case 2: {  // Write: four pages in rising order, stopping at the first failure
        Guarded<16> in16;
        in16.fill(block16.data());
        st = ZELTAx_MifUlC_Write(kReader, page, null_pointer ? nullptr : in16.bytes);
        expected = null_pointer ? Status{ULC_ERR_NULL_BUFFER} : model_writes(page, block16.data(), steps, frames);
        check(in16.guards_intact() && std::memcmp(in16.bytes, block16.data(), 16) == 0, "Write changed its input");
        break;
    }
    case 3: {  // ChangeKey: Write at 0x2C of the key with each half reversed
        Guarded<16> k16;
        k16.fill(key.data());
        st = ZELTAx_MifUlC_ChangeKey(kReader, null_pointer ? nullptr : k16.bytes);
        if (null_pointer) {
            expected = ULC_ERR_NULL_BUFFER;
        } else {
            uint8_t image[16];
            for (int i = 0; i < 8; ++i) {
                image[i] = key[7 - i];
                image[8 + i] = key[15 - i];
            }
            expected = model_writes(0x2C, image, steps, frames);
        }
        check(k16.guards_intact() && std::memcmp(k16.bytes, key.data(), 16) == 0, "ChangeKey changed the key");
        break;
    }
    case 4: {  // Authenticate: re-select, both frames, RndA drawn inside
        Guarded<16> k16;
        k16.fill(key.data());
        st = ZELTAx_MifUlC_Authenticate(kReader, null_pointer ? nullptr : k16.bytes);
        check(k16.guards_intact() && std::memcmp(k16.bytes, key.data(), 16) == 0, "Authenticate changed the key");
        if (null_pointer) {
            expected = ULC_ERR_NULL_BUFFER;
            check_eq(0, static_cast<long>(scripted_select_count()), "no re-select with a null key");
            break;
        }
        check_eq(1, static_cast<long>(scripted_select_count()), "exactly one re-select");
        ReaderInstance selected = nullptr;
        int32_t mode = -1, flags = -1;
        scripted_last_select(&selected, &mode, &flags);
        check(selected == kReader && mode == 0 && flags == 0, "re-select arguments");
        if (select_status != 0) {
            expected = select_status;
            break;
        }
        Block card_rnd_b{}, c0{};
        frames = 1;
        bool unknown = false;
        expected = model_step1(0, steps[0], tdes, Block{}, card_rnd_b, c0, unknown);
        if (unknown) {
            expected = st;
            frames = scripted_frame_count();
            break;
        }
        if (expected != ULC_OK) break;
        // The second frame carries RndA, which the model recovers from C1 and then holds C2 to.
        const ScriptedFrame *f = scripted_frame(1);
        check(f != nullptr, "the second frame follows a good first answer");
        const Block c1 = oracle::block_at(f->sent + 1);
        const Block drawn = oracle::xor_blocks(tdes.decrypt(c1), c0);
        const Block c2 = tdes.encrypt(oracle::xor_blocks(oracle::rotate_left(card_rnd_b), c1));
        check_second_frame(1, c1, c2);
        frames = 2;
        expected = model_step2_answer(1, steps[1], tdes, c2, drawn, ambiguous, unknown);
        if (unknown) expected = st;
        break;
    }
    case 5: {  // Step1: RndB and iv = C0 on success, nothing touched on failure
        GuardedContext gc;
        std::memset(gc.before, kCanary, kGuard);
        std::memset(gc.after, kCanary, kGuard);
        zelta_ulc_prepare_context(&gc.ctx, key.data());
        std::memcpy(gc.ctx.iv, iv.data(), 8);
        const UlcAuthContext ctx_before = gc.ctx;
        Guarded<8> out;
        out.fill(rnd_b.data());
        const bool null_ctx = null_pointer && (page & 1);
        st = ZELTAx_MifUlC_AuthenticateStep1(kReader, null_ctx ? nullptr : &gc.ctx,
                                             null_pointer && !null_ctx ? nullptr : out.bytes);
        check(out.guards_intact(), "Step1 wrote outside RndB");
        for (size_t k = 0; k < kGuard; ++k) check(gc.before[k] == kCanary && gc.after[k] == kCanary, "Step1 wrote outside the context");
        check(std::memcmp(&gc.ctx.tdes, &ctx_before.tdes, sizeof ctx_before.tdes) == 0, "Step1 changed the keys");
        if (null_pointer) {
            expected = ULC_ERR_NULL_BUFFER;
        } else {
            Block card_rnd_b{}, c0{};
            frames = 1;
            bool unknown = false;
            expected = model_step1(0, steps[0], tdes, iv, card_rnd_b, c0, unknown);
            if (unknown) {
                expected = st;
                if (st == ULC_OK) break;
            }
            if (expected == ULC_OK) {
                check(std::memcmp(out.bytes, card_rnd_b.data(), 8) == 0, "Step1 delivers D(C0) xor iv");
                check(std::memcmp(gc.ctx.iv, c0.data(), 8) == 0, "Step1 leaves iv = C0");
                break;
            }
        }
        check(std::memcmp(out.bytes, rnd_b.data(), 8) == 0, "Step1 wrote RndB on failure");
        check(std::memcmp(gc.ctx.iv, iv.data(), 8) == 0, "Step1 changed iv on failure");
        break;
    }
    case 6: {  // Step2: iv = C2 whatever the result
        GuardedContext gc;
        std::memset(gc.before, kCanary, kGuard);
        std::memset(gc.after, kCanary, kGuard);
        zelta_ulc_prepare_context(&gc.ctx, key.data());
        std::memcpy(gc.ctx.iv, iv.data(), 8);
        const UlcAuthContext ctx_before = gc.ctx;
        Guarded<8> a8, b8;
        a8.fill(rnd_a.data());
        b8.fill(rnd_b.data());
        const int which_null = null_pointer ? page % 3 : -1;
        st = ZELTAx_MifUlC_AuthenticateStep2(kReader, which_null == 0 ? nullptr : &gc.ctx,
                                             which_null == 1 ? nullptr : b8.bytes,
                                             which_null == 2 ? nullptr : a8.bytes);
        for (size_t k = 0; k < kGuard; ++k) check(gc.before[k] == kCanary && gc.after[k] == kCanary, "Step2 wrote outside the context");
        check(a8.guards_intact() && b8.guards_intact(), "Step2 wrote around RndA or RndB");
        check(std::memcmp(a8.bytes, rnd_a.data(), 8) == 0 && std::memcmp(b8.bytes, rnd_b.data(), 8) == 0,
              "Step2 wrote RndA or RndB");
        check(std::memcmp(&gc.ctx.tdes, &ctx_before.tdes, sizeof ctx_before.tdes) == 0, "Step2 changed the keys");
        if (null_pointer) {
            expected = ULC_ERR_NULL_BUFFER;
            check(std::memcmp(gc.ctx.iv, iv.data(), 8) == 0, "Step2 changed iv though it sent nothing");
            break;
        }
        const Block c1 = tdes.encrypt(oracle::xor_blocks(rnd_a, iv));
        const Block c2 = tdes.encrypt(oracle::xor_blocks(oracle::rotate_left(rnd_b), c1));
        check_second_frame(0, c1, c2);
        frames = 1;
        check(std::memcmp(gc.ctx.iv, c2.data(), 8) == 0, "Step2 leaves iv = C2");
        bool unknown = false;
        expected = model_step2_answer(0, steps[0], tdes, c2, rnd_a, ambiguous, unknown);
        if (unknown) expected = st;
        if (forge_proof) check_eq(ULC_OK, st, "Step2 accepts a correct proof");
        break;
    }
    default: break;
    }

    check_documented(st, steps, select_status);
    check_status(expected, st, ambiguous, "status");
    // Nothing after the failing frame, and exactly the frames the rules send.
    check_eq(static_cast<long>(frames), static_cast<long>(scripted_frame_count()), "number of frames sent");
    check_reader_passed_through();
    return 0;
}
