// The emulated card under any sequence of frames, re-selections, power losses and genuine
// authentications, from a factory card or from any memory image. After every event the card is
// held to the datasheet's rules, checked against the memory as it was just before:
//   - the UID pages, BCC1 and the internal byte never change; at most one page changes;
//   - lock bits, OTP bits are only ever set; a block-locking bit freezes its lock bits;
//   - a locked page never changes; without authentication no page from AUTH0 on changes;
//   - READ never gives back the key pages (nor, when reads need it, the protected pages);
//   - a frame with a bad CRC_A, or sent to a card that is not selected, changes nothing;
//   - every frame answer fits and carries a good CRC_A;
//   - a reader that knows the key in effect authenticates, and the card's proof checks out
//     under OpenSSL's triple-DES.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "card_layout.h"
#include "emu_card.h"
#include "openssl_tdes.h"

namespace {

using zeltacore_emu::Answer;
using zeltacore_emu::AnswerKind;
using zeltacore_emu::EmuCard;
using zeltacore_emu::Memory;
using oracle::Block;

using card_layout::kPageAuth0;
using card_layout::kPageCount;
using card_layout::kPageKey;

[[noreturn]] void broken(const char *what, int page) {
    std::fprintf(stderr, "card rule broken: %s (page 0x%02X)\n", what, page);
    std::abort();
}

void check(bool ok, const char *what, int page = -1) {
    if (!ok) broken(what, page);
}

uint8_t byte_at(const Memory &m, int page, int byte) { return m[static_cast<size_t>(page) * 4 + static_cast<size_t>(byte)]; }

bool same_page(const Memory &a, const Memory &b, int page) {
    return std::memcmp(a.data() + page * 4, b.data() + page * 4, 4) == 0;
}

bool locked(const Memory &m, int page) { return card_layout::page_locked(card_layout::lock_word(m), static_cast<uint8_t>(page)); }

void check_memory_rules(const Memory &before, const Memory &after, bool was_authenticated) {
    int changed = 0;
    for (int p = 0; p < kPageCount; ++p) {
        if (!same_page(before, after, p)) ++changed;
    }
    check(changed <= 1, "more than one page changed by one frame");
    check(same_page(before, after, 0) && same_page(before, after, 1), "the UID changed");
    check(byte_at(before, 2, 0) == byte_at(after, 2, 0) && byte_at(before, 2, 1) == byte_at(after, 2, 1),
          "BCC1 or the internal byte changed", 2);
    check(byte_at(before, 0x28, 2) == byte_at(after, 0x28, 2) && byte_at(before, 0x28, 3) == byte_at(after, 0x28, 3),
          "an rfu byte of page 0x28 changed", 0x28);
    // One-way bits: lock bytes and OTP.
    const int one_way[][2] = {{2, 2}, {2, 3}, {0x28, 0}, {0x28, 1}, {3, 0}, {3, 1}, {3, 2}, {3, 3}};
    for (const auto &pb : one_way) {
        const uint8_t b = byte_at(before, pb[0], pb[1]), a = byte_at(after, pb[0], pb[1]);
        check((a & b) == b, "a lock or OTP bit was cleared", pb[0]);
    }
    // The lock bits that the block-locking bits set before the frame held fixed.
    const uint32_t frozen = card_layout::frozen_lock_bits(card_layout::lock_word(before));
    const uint32_t moved = card_layout::lock_word(before) ^ card_layout::lock_word(after);
    check((moved & frozen) == 0, "a lock bit changed under its block-locking bit", (moved & frozen & 0xFFFF) ? 2 : 0x28);
    // The counter never goes down and its rfu bytes stay.
    const unsigned counter_before = byte_at(before, 0x29, 0) | byte_at(before, 0x29, 1) << 8;
    const unsigned counter_after = byte_at(after, 0x29, 0) | byte_at(after, 0x29, 1) << 8;
    check(counter_after >= counter_before, "the counter went down", 0x29);
    check(byte_at(before, 0x29, 2) == byte_at(after, 0x29, 2) && byte_at(before, 0x29, 3) == byte_at(after, 0x29, 3),
          "an rfu byte of the counter page changed", 0x29);
    for (int p = 2; p < kPageCount; ++p) {
        // The lock pages follow the one-way rules above rather than their own lock.
        if (p != 2 && p != 0x28 && locked(before, p)) check(same_page(before, after, p), "a locked page changed", p);
        if (!was_authenticated && p >= byte_at(before, kPageAuth0, 0)) {
            check(same_page(before, after, p), "a protected page changed without authentication", p);
        }
    }
}

// Every four bytes of a READ answer must be a page that may be read: below the key pages and,
// when reads need authentication that has not happened, below AUTH0.
void check_read_answer(const Memory &m, const Answer &a, bool reads_restricted) {
    check(a.length == 18, "a READ answer is 16 bytes and CRC_A");
    int end = kPageKey;
    if (reads_restricted && byte_at(m, kPageAuth0, 0) < end) end = byte_at(m, kPageAuth0, 0);
    for (int chunk = 0; chunk < 4; ++chunk) {
        bool found = false;
        for (int p = 0; p < end && !found; ++p) found = std::memcmp(a.bytes.data() + 4 * chunk, m.data() + 4 * p, 4) == 0;
        check(found, "READ gave back bytes of a page it may not read", chunk);
    }
}

std::vector<uint8_t> with_crc(std::vector<uint8_t> payload, bool corrupt) {
    uint8_t crc[2];
    card_crc::crc_a_append(payload, crc);
    if (corrupt) crc[1] ^= 0x01;
    payload.push_back(crc[0]);
    payload.push_back(crc[1]);
    return payload;
}

// The card draws RndB from here: the fuzzer's bytes, so that a run can be replayed.
struct FixedRandom {
    Block next{};
};
void fixed_random(void *context, uint8_t out[8]) { std::memcpy(out, static_cast<FixedRandom *>(context)->next.data(), 8); }

oracle::Key key_in_memory(const Memory &m) {
    oracle::Key k;
    for (int i = 0; i < 8; ++i) {
        k[static_cast<size_t>(i)] = byte_at(m, kPageKey, 7 - i);
        k[static_cast<size_t>(8 + i)] = byte_at(m, kPageKey, 15 - i);
    }
    return k;
}

Answer send(EmuCard &card, const std::vector<uint8_t> &frame) {
    const Memory before = card.memory();
    const bool was_selected = card.selected();
    const bool was_authenticated = card.authenticated();
    const Answer a = card.handle_frame(frame);
    check(a.length <= zeltacore_emu::kMaxAnswer, "answer longer than the card can send");
    if (a.kind == AnswerKind::kFrame) {
        check(a.length >= 3 && card_crc::crc_a_ok(std::span<const uint8_t>(a.bytes.data(), a.length)),
              "an answer without a good CRC_A");
    }
    const bool crc_good = frame.size() >= 3 && card_crc::crc_a_ok(frame);
    if (!was_selected) check(a.kind == AnswerKind::kNone, "a card that is not selected answered");
    if (!was_selected || !crc_good) check(card.memory() == before, "memory changed by a frame the card must ignore");
    check_memory_rules(before, card.memory(), was_authenticated);
    if (a.kind == AnswerKind::kFrame && crc_good && frame.size() == 4 && frame[0] == 0x30) {
        const bool restricted = (byte_at(before, 0x2B, 0) & 1) == 0 && !was_authenticated;
        check_read_answer(before, a, restricted);
    }
    return a;
}

// A genuine reader that knows the key in effect: the three passes must succeed.
void authenticate(EmuCard &card, FixedRandom &random, const Block &rnd_b, const Block &rnd_a) {
    card.select();
    const oracle::Key key = key_in_memory(card.memory());
    const oracle::Tdes tdes(key.data());
    random.next = rnd_b;
    const Answer first = send(card, with_crc({0x1A, 0x00}, false));
    check(first.kind == AnswerKind::kFrame && first.length == 11 && first.bytes[0] == 0xAF, "AUTHENTICATE answer");
    const Block c0 = oracle::block_at(first.bytes.data() + 1);
    check(tdes.decrypt(c0) == rnd_b, "C0 does not carry the card's RndB");
    const Block c1 = tdes.encrypt(oracle::xor_blocks(rnd_a, c0));
    const Block c2 = tdes.encrypt(oracle::xor_blocks(oracle::rotate_left(rnd_b), c1));
    std::vector<uint8_t> second = {0xAF};
    second.insert(second.end(), c1.begin(), c1.end());
    second.insert(second.end(), c2.begin(), c2.end());
    const Answer last = send(card, with_crc(second, false));
    check(last.kind == AnswerKind::kFrame && last.length == 11 && last.bytes[0] == 0x00,
          "the card refused a reader that holds its key");
    const Block proof = oracle::xor_blocks(tdes.decrypt(oracle::block_at(last.bytes.data() + 1)), c2);
    check(proof == oracle::rotate_left(rnd_a), "the card's proof is not rot(RndA)");
    check(card.authenticated(), "the card is not authenticated after a good exchange");
    uint8_t seen[8];
    check(card.last_rnd_a(seen) && std::memcmp(seen, rnd_a.data(), 8) == 0, "the card found another RndA");
}

Block draw_block(FuzzedDataProvider &in) {
    Block b{};
    in.ConsumeData(b.data(), b.size());
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Memory memory = EmuCard::factory_memory();
    if (in.ConsumeBool()) in.ConsumeData(memory.data(), memory.size());  // any image, even a nonsensical one
    EmuCard card(memory);
    FixedRandom random;
    card.set_random_source(fixed_random, &random);

    for (int event = 0; event < 64 && in.remaining_bytes() > 0; ++event) {
        switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 0: {  // READ
            send(card, with_crc({0x30, in.ConsumeIntegral<uint8_t>()}, in.ConsumeIntegralInRange<int>(0, 7) == 0));
            break;
        }
        case 1:
        case 2: {  // WRITE, aimed at the interesting pages more often than not
            const uint8_t page = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint8_t>(0x00, 0x30) : in.ConsumeIntegral<uint8_t>();
            std::vector<uint8_t> frame = {0xA2, page};
            for (int i = 0; i < 4; ++i) frame.push_back(in.ConsumeIntegral<uint8_t>());
            send(card, with_crc(frame, in.ConsumeIntegralInRange<int>(0, 7) == 0));
            break;
        }
        case 3: {  // AUTHENTICATE, then maybe a second frame of fuzzer bytes
            random.next = draw_block(in);
            send(card, with_crc({0x1A, in.ConsumeIntegralInRange<uint8_t>(0, 1)}, false));
            break;
        }
        case 4: {
            std::vector<uint8_t> frame = {0xAF};
            const std::vector<uint8_t> rest = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 20));
            frame.insert(frame.end(), rest.begin(), rest.end());
            send(card, with_crc(frame, false));
            break;
        }
        case 5: {  // any payload with a good CRC_A
            send(card, with_crc(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 24)), false));
            break;
        }
        case 6: {  // any bytes at all, even shorter than a CRC_A
            send(card, in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 24)));
            break;
        }
        case 7: send(card, with_crc({0x50, 0x00}, false)); break;  // HALT
        case 8: card.select(); break;
        case 9: card.power_off(); break;
        default: {
            const Block rnd_b = draw_block(in);
            authenticate(card, random, rnd_b, draw_block(in));
            break;
        }
        }
    }
    return 0;
}
