// The shared opening of fuzz_library_answers: input decoding, the scripted driver's set-up, the
// model of the link and of the authentication frames, and the checks every call ends with.
#include "model.h"

#include <cstdio>
#include <cstdlib>

namespace answers {

namespace {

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
    case 0: s.reported_len = in.ConsumeIntegral<uint16_t>(); break;             // any length, even a lie
    case 1: s.reported_len = in.ConsumeIntegralInRange<uint16_t>(0, 3); break;  // the short ones
    default: s.reported_len = static_cast<uint16_t>(s.answer.size()); break;
    }
    s.write_on_failure = in.ConsumeBool();
    return s;
}

template <size_t N>
std::array<uint8_t, N> draw_bytes(FuzzedDataProvider &in) {
    std::array<uint8_t, N> out{};
    in.ConsumeData(out.data(), N);
    return out;
}

void check_status(Status expected, Status actual, bool ambiguous) {
    if (ambiguous && (actual == ULC_ERR_LENGTH || actual == ULC_ERR_AUTH_REFUSED)) return;
    check_eq(expected, actual, "status");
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

}  // namespace

Input read_input(FuzzedDataProvider &in) {
    const bool null_pointer = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const uint8_t page = in.ConsumeIntegral<uint8_t>();
    const auto block16 = draw_bytes<16>(in);
    const auto key = draw_bytes<16>(in);
    const Block rnd_a = draw_bytes<8>(in);
    const Block rnd_b = draw_bytes<8>(in);
    const Block iv = draw_bytes<8>(in);
    const bool forge_proof = in.ConsumeBool();
    const Status select_status = in.ConsumeBool() ? 0 : draw_status(in);
    std::vector<Step> steps;
    for (int i = 0; i < kMaxExchanges; ++i) steps.push_back(draw_step(in));
    return Input{.null_pointer = null_pointer,
                 .page = page,
                 .block16 = block16,
                 .key = key,
                 .rnd_a = rnd_a,
                 .rnd_b = rnd_b,
                 .iv = iv,
                 .forge_proof = forge_proof,
                 .select_status = select_status,
                 .steps = std::move(steps),
                 .tdes = oracle::Tdes(key.data())};
}

void play(const Input &input) {
    scripted_reset();
    for (const Step &s : input.steps) {
        scripted_push_exchange(s.status, s.answer.data(), static_cast<uint16_t>(s.answer.size()), s.reported_len,
                               s.write_on_failure ? 1 : 0);
    }
    scripted_push_select(input.select_status);
}

void check_outcome(const Input &input, const Outcome &outcome) {
    check_documented(outcome.status, input.steps, input.select_status);
    check_status(outcome.expected, outcome.status, outcome.ambiguous);
    // Nothing after the failing frame, and exactly the frames the rules send.
    check_eq(static_cast<long>(outcome.frames), static_cast<long>(scripted_frame_count()), "number of frames sent");
    for (size_t i = 0; i < scripted_frame_count(); ++i) {
        check(scripted_frame(i)->reader == kReader, "reader handle passed unchanged");
    }
}

void GuardedContext::prepare(const uint8_t key[16], const Block &iv) {
    std::memset(before, kCanary, kGuard);
    std::memset(after, kCanary, kGuard);
    zelta_ulc_prepare_context(&ctx, key);
    std::memcpy(ctx.iv, iv.data(), 8);
}

bool GuardedContext::guards_intact() const {
    for (size_t k = 0; k < kGuard; ++k) {
        if (before[k] != kCanary || after[k] != kCanary) return false;
    }
    return true;
}

void broken(const char *what, long expected, long actual) {
    std::fprintf(stderr, "broken promise: %s (expected %ld, got %ld)\n", what, expected, actual);
    std::abort();
}

void check(bool ok, const char *what) {
    if (!ok) broken(what, 1, 0);
}

void check_eq(long expected, long actual, const char *what) {
    if (expected != actual) broken(what, expected, actual);
}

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

void check_second_frame(size_t index, const Block &c1, const Block &c2) {
    uint8_t payload[17];
    payload[0] = 0xAF;
    std::memcpy(payload + 1, c1.data(), 8);
    std::memcpy(payload + 9, c2.data(), 8);
    check_frame(index, payload, 17, 24);
}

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

}  // namespace answers
