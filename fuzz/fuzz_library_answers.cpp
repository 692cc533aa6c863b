// The library's answer paths under any driver behaviour: the fuzzer's bytes choose one of the seven
// functions, its arguments, and what the scripted driver plays back for every exchange (status,
// receive length, answer bytes, whether it writes on failure) and for the re-select. Every input
// is then held to the library's promises by a model that recomputes the expected outcome from the
// recorded frames, with OpenSSL's triple-DES as the cipher (library_answers/model.h):
//   - the status is the one the rules give (a documented value, or the driver's own unchanged);
//   - output buffers and the context change only as promised, and nothing around them changes;
//   - read-only inputs stay as they were; the frames sent are the documented ones;
//   - after Step2 the chaining value is C2, whatever the result.
// One check per exported function; each loads the script itself, so that Step2 can first plant
// an answer with a correct proof.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "library_answers/model.h"

namespace {

using answers::Block;
using answers::check;
using answers::check_eq;
using answers::Guarded;
using answers::GuardedContext;
using answers::Input;
using answers::kReader;
using answers::Outcome;

// Read: the 16 bytes only on success.
Outcome check_read(Input &in) {
    answers::play(in);
    Outcome o;
    Guarded<16> out;
    out.fill(in.block16.data());
    o.status = ZELTAx_MifUlC_Read(kReader, in.page, in.null_pointer ? nullptr : out.bytes);
    const uint8_t payload[2] = {0x30, in.page};
    answers::check_frame(0, payload, 2, 64);
    o.frames = 1;
    const answers::LinkResult r = answers::link_result(in.steps[0]);
    o.expected = r.status != ULC_OK ? r.status : r.length != 16 ? Status{ULC_ERR_LENGTH} : Status{ULC_OK};
    check(out.guards_intact(), "Read wrote outside its 16 bytes");
    if (o.expected == ULC_OK && !in.null_pointer) {
        const answers::Buffer b = answers::buffer_after(*scripted_frame(0), in.steps[0]);
        for (size_t k = 0; k < 16; ++k) {
            if (b.known[k]) check_eq(b.bytes[k], out.bytes[k], "Read copies the answer");
        }
    } else {
        check(std::memcmp(out.bytes, in.block16.data(), 16) == 0, "Read wrote its output on failure");
    }
    return o;
}

// Write4: one WRITE frame; the driver's "write complete" counts as success.
Outcome check_write4(Input &in) {
    answers::play(in);
    Outcome o;
    Guarded<4> in4;
    in4.fill(in.block16.data());
    o.status = ZELTAx_MifUlC_Write4(kReader, in.page, in.null_pointer ? nullptr : in4.bytes);
    if (in.null_pointer) {
        o.expected = ULC_ERR_NULL_BUFFER;
    } else {
        const uint8_t *d = in.block16.data();
        const uint8_t payload[6] = {0xA2, in.page, d[0], d[1], d[2], d[3]};
        answers::check_frame(0, payload, 6, 64);
        o.frames = 1;
        o.expected = answers::link_result(in.steps[0]).status;
        if (o.expected == ULC_DRV_WRITE_COMPLETE) o.expected = ULC_OK;
    }
    check(in4.guards_intact() && std::memcmp(in4.bytes, in.block16.data(), 4) == 0, "Write4 changed its input");
    return o;
}

// Write: four pages in rising order, stopping at the first failure.
Outcome check_write(Input &in) {
    answers::play(in);
    Outcome o;
    Guarded<16> in16;
    in16.fill(in.block16.data());
    o.status = ZELTAx_MifUlC_Write(kReader, in.page, in.null_pointer ? nullptr : in16.bytes);
    o.expected = in.null_pointer ? Status{ULC_ERR_NULL_BUFFER}
                                 : answers::model_writes(in.page, in.block16.data(), in.steps, o.frames);
    check(in16.guards_intact() && std::memcmp(in16.bytes, in.block16.data(), 16) == 0, "Write changed its input");
    return o;
}

// ChangeKey: Write at 0x2C of the key with each half reversed.
Outcome check_change_key(Input &in) {
    answers::play(in);
    Outcome o;
    Guarded<16> k16;
    k16.fill(in.key.data());
    o.status = ZELTAx_MifUlC_ChangeKey(kReader, in.null_pointer ? nullptr : k16.bytes);
    if (in.null_pointer) {
        o.expected = ULC_ERR_NULL_BUFFER;
    } else {
        uint8_t image[16];
        for (int i = 0; i < 8; ++i) {
            image[i] = in.key[7 - i];
            image[8 + i] = in.key[15 - i];
        }
        o.expected = answers::model_writes(0x2C, image, in.steps, o.frames);
    }
    check(k16.guards_intact() && std::memcmp(k16.bytes, in.key.data(), 16) == 0, "ChangeKey changed the key");
    return o;
}

// Authenticate: re-select, both frames, RndA drawn inside.
Outcome check_authenticate(Input &in) {
    answers::play(in);
    Outcome o;
    Guarded<16> k16;
    k16.fill(in.key.data());
    o.status = ZELTAx_MifUlC_Authenticate(kReader, in.null_pointer ? nullptr : k16.bytes);
    check(k16.guards_intact() && std::memcmp(k16.bytes, in.key.data(), 16) == 0, "Authenticate changed the key");
    if (in.null_pointer) {
        o.expected = ULC_ERR_NULL_BUFFER;
        check_eq(0, static_cast<long>(scripted_select_count()), "no re-select with a null key");
        return o;
    }
    check_eq(1, static_cast<long>(scripted_select_count()), "exactly one re-select");
    ReaderInstance selected = nullptr;
    int32_t mode = -1, flags = -1;
    scripted_last_select(&selected, &mode, &flags);
    check(selected == kReader && mode == 0 && flags == 0, "re-select arguments");
    if (in.select_status != 0) {
        o.expected = in.select_status;
        return o;
    }
    Block card_rnd_b{}, c0{};
    o.frames = 1;
    bool unknown = false;
    o.expected = answers::model_step1(0, in.steps[0], in.tdes, Block{}, card_rnd_b, c0, unknown);
    if (unknown) {
        o.expected = o.status;
        o.frames = scripted_frame_count();
        return o;
    }
    if (o.expected != ULC_OK) return o;
    // The second frame carries RndA, which the model recovers from C1 and then holds C2 to.
    const ScriptedFrame *f = scripted_frame(1);
    check(f != nullptr, "the second frame follows a good first answer");
    const Block c1 = oracle::block_at(f->sent + 1);
    const Block drawn = oracle::xor_blocks(in.tdes.decrypt(c1), c0);
    const Block c2 = in.tdes.encrypt(oracle::xor_blocks(oracle::rotate_left(card_rnd_b), c1));
    answers::check_second_frame(1, c1, c2);
    o.frames = 2;
    o.expected = answers::model_step2_answer(1, in.steps[1], in.tdes, c2, drawn, o.ambiguous, unknown);
    if (unknown) o.expected = o.status;
    return o;
}

// Step1: RndB and iv = C0 on success, nothing touched on failure.
Outcome check_step1(Input &in) {
    answers::play(in);
    Outcome o;
    GuardedContext gc;
    gc.prepare(in.key.data(), in.iv);
    const UlcAuthContext ctx_before = gc.ctx;
    Guarded<8> out;
    out.fill(in.rnd_b.data());
    // A null pointer goes to one argument or the other, as the page number's low bit says.
    const bool null_ctx = in.null_pointer && (in.page & 1);
    o.status = ZELTAx_MifUlC_AuthenticateStep1(kReader, null_ctx ? nullptr : &gc.ctx,
                                               in.null_pointer && !null_ctx ? nullptr : out.bytes);
    check(out.guards_intact(), "Step1 wrote outside RndB");
    check(gc.guards_intact(), "Step1 wrote outside the context");
    check(std::memcmp(&gc.ctx.tdes, &ctx_before.tdes, sizeof ctx_before.tdes) == 0, "Step1 changed the keys");
    if (in.null_pointer) {
        o.expected = ULC_ERR_NULL_BUFFER;
    } else {
        Block card_rnd_b{}, c0{};
        o.frames = 1;
        bool unknown = false;
        o.expected = answers::model_step1(0, in.steps[0], in.tdes, in.iv, card_rnd_b, c0, unknown);
        if (unknown) {
            o.expected = o.status;
            if (o.status == ULC_OK) return o;
        }
        if (o.expected == ULC_OK) {
            check(std::memcmp(out.bytes, card_rnd_b.data(), 8) == 0, "Step1 delivers D(C0) xor iv");
            check(std::memcmp(gc.ctx.iv, c0.data(), 8) == 0, "Step1 leaves iv = C0");
            return o;
        }
    }
    check(std::memcmp(out.bytes, in.rnd_b.data(), 8) == 0, "Step1 wrote RndB on failure");
    check(std::memcmp(gc.ctx.iv, in.iv.data(), 8) == 0, "Step1 changed iv on failure");
    return o;
}

// Step2 with a valid proof needs C3 computed from the frame it will send, known in advance.
void plant_proof(Input &in) {
    const Block c1 = in.tdes.encrypt(oracle::xor_blocks(in.rnd_a, in.iv));
    const Block c2 = in.tdes.encrypt(oracle::xor_blocks(oracle::rotate_left(in.rnd_b), c1));
    const Block c3 = in.tdes.encrypt(oracle::xor_blocks(oracle::rotate_left(in.rnd_a), c2));
    answers::Step &s = in.steps[0];
    if (s.answer.size() < 11) s.answer.resize(11);
    s.answer[0] = 0x00;
    std::memcpy(s.answer.data() + 1, c3.data(), 8);
    s.status = 0;
    s.reported_len = 11;
}

// Step2: iv = C2 whatever the result.
Outcome check_step2(Input &in) {
    if (in.forge_proof) plant_proof(in);
    answers::play(in);
    Outcome o;
    GuardedContext gc;
    gc.prepare(in.key.data(), in.iv);
    const UlcAuthContext ctx_before = gc.ctx;
    Guarded<8> a8, b8;
    a8.fill(in.rnd_a.data());
    b8.fill(in.rnd_b.data());
    // A null pointer goes to the context, RndB or RndA, as the page number modulo 3 says.
    const int which_null = in.null_pointer ? in.page % 3 : -1;
    o.status = ZELTAx_MifUlC_AuthenticateStep2(kReader, which_null == 0 ? nullptr : &gc.ctx,
                                               which_null == 1 ? nullptr : b8.bytes,
                                               which_null == 2 ? nullptr : a8.bytes);
    check(gc.guards_intact(), "Step2 wrote outside the context");
    check(a8.guards_intact() && b8.guards_intact(), "Step2 wrote around RndA or RndB");
    check(std::memcmp(a8.bytes, in.rnd_a.data(), 8) == 0 && std::memcmp(b8.bytes, in.rnd_b.data(), 8) == 0,
          "Step2 wrote RndA or RndB");
    check(std::memcmp(&gc.ctx.tdes, &ctx_before.tdes, sizeof ctx_before.tdes) == 0, "Step2 changed the keys");
    if (in.null_pointer) {
        o.expected = ULC_ERR_NULL_BUFFER;
        check(std::memcmp(gc.ctx.iv, in.iv.data(), 8) == 0, "Step2 changed iv though it sent nothing");
        return o;
    }
    const Block c1 = in.tdes.encrypt(oracle::xor_blocks(in.rnd_a, in.iv));
    const Block c2 = in.tdes.encrypt(oracle::xor_blocks(oracle::rotate_left(in.rnd_b), c1));
    answers::check_second_frame(0, c1, c2);
    o.frames = 1;
    check(std::memcmp(gc.ctx.iv, c2.data(), 8) == 0, "Step2 leaves iv = C2");
    bool unknown = false;
    o.expected = answers::model_step2_answer(0, in.steps[0], in.tdes, c2, in.rnd_a, o.ambiguous, unknown);
    if (unknown) o.expected = o.status;
    if (in.forge_proof) check_eq(ULC_OK, o.status, "Step2 accepts a correct proof");
    return o;
}

// Indexed by the input's first number; the committed corpus depends on this order.
constexpr Outcome (*kChecks[])(Input &) = {
    check_read, check_write4, check_write, check_change_key, check_authenticate, check_step1, check_step2,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const int function = provider.ConsumeIntegralInRange<int>(0, static_cast<int>(std::size(kChecks)) - 1);
    Input input = answers::read_input(provider);
    const Outcome outcome = kChecks[function](input);
    answers::check_outcome(input, outcome);
    return 0;
}
