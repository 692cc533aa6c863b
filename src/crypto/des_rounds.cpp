// DES's rounds on two 32-bit words: the initial and final permutations as swap steps, eight SP
// tables for the S-boxes and P, sixteen rounds from a schedule's round keys. The SP tables are
// derived at compile time from the standard's own S-boxes and P (des_standard.h), so no derived
// constant is typed in by hand. The key schedule is des_key_schedule.cpp.
#include "des.h"
#include "des_internal.h"

#include <bit>
#include <cstring>

#include "des_bits.h"
#include "des_standard.h"

namespace ulc {

namespace {

using des_bits::load_be32;
using des_bits::store_be32;
using des_bits::swap_step;

// SPi[x]: S-box i's output for the 6-bit input x, put in nibble i (S1 in bits 31-28), sent
// through P (P's bit 1 is bit 31), then rotated left by one, the form the rounds keep R in.
constexpr uint32_t sp_entry(int box, unsigned x) {
    const unsigned row = ((x >> 4) & 2u) | (x & 1u);
    const unsigned column = (x >> 1) & 15u;
    const uint32_t nibble = uint32_t{des_standard::kSbox[box][row][column]} << (28 - 4 * box);
    uint32_t permuted = 0;
    for (int k = 0; k < 32; ++k) {
        const int from = 32 - des_standard::kP[k];  // P's input bit, as a word bit number
        permuted |= ((nibble >> from) & 1u) << (31 - k);
    }
    return std::rotl(permuted, 1);
}

}  // namespace

// 512 generated entries need a literal list of calls; these macros only write it out.
#define ULC_SP8(box, x)                                                                              \
    sp_entry(box, (x) + 0), sp_entry(box, (x) + 1), sp_entry(box, (x) + 2), sp_entry(box, (x) + 3), \
        sp_entry(box, (x) + 4), sp_entry(box, (x) + 5), sp_entry(box, (x) + 6), sp_entry(box, (x) + 7)
#define ULC_SP64(box)                                                                                 \
    {                                                                                                 \
        ULC_SP8(box, 0), ULC_SP8(box, 8), ULC_SP8(box, 16), ULC_SP8(box, 24), ULC_SP8(box, 32),       \
            ULC_SP8(box, 40), ULC_SP8(box, 48), ULC_SP8(box, 56)                                      \
    }

// Aligned so that the 2 KiB of SP tables sit in 32 whole cache lines.
alignas(64) constexpr uint32_t des_sp[8][64] = {
    ULC_SP64(0), ULC_SP64(1), ULC_SP64(2), ULC_SP64(3), ULC_SP64(4), ULC_SP64(5), ULC_SP64(6), ULC_SP64(7),
};

#undef ULC_SP64
#undef ULC_SP8

namespace {

// Makes a value opaque to the optimiser, so that it stays computed as written. Without it,
// compilers rewrite the balanced XOR tree of a round into one serial chain and redo the byte
// masks at each lookup, which makes every round longer.
template <class Word>
inline Word opaque(Word v) {
#if defined(__GNUC__)
    __asm__("" : "+r"(v));
#endif
    return v;
}

// One round: L ^= f(R, K), with f in the rotated form of the halves. T and U are masked once, so
// that the bits 7-6 of each byte are clear and every index is a plain byte of T or U; they are
// held at pointer width, which spares a zero extension per index. The tree of XORs follows the
// order in which the lookups complete: those of T before those of U (which waits for the
// rotation), and within each the bytes that a single instruction extracts first.
inline void round(uint32_t &l, uint32_t r, uint32_t w1, uint32_t w2) {
    const uint64_t t = opaque<uint64_t>((r ^ w1) & 0x3F3F3F3Fu);
    const uint64_t u = opaque<uint64_t>((std::rotr(r, 4) ^ w2) & 0x3F3F3F3Fu);
    const uint32_t a = opaque(l ^ des_sp[1][t >> 24]);
    const uint32_t b = opaque(des_sp[5][(t >> 8) & 0xFF] ^ des_sp[7][t & 0xFF]);
    const uint32_t c = opaque(des_sp[3][(t >> 16) & 0xFF] ^ des_sp[0][u >> 24]);
    const uint32_t d = opaque(des_sp[4][(u >> 8) & 0xFF] ^ des_sp[6][u & 0xFF]);
    l = opaque(opaque(a ^ b) ^ c) ^ opaque(d ^ des_sp[2][(u >> 16) & 0xFF]);
}

}  // namespace

void des_load_words(const uint8_t in[8], uint32_t *first, uint32_t *second) {
    *first = load_be32(in);
    *second = load_be32(in + 4);
}

void des_store_words(uint32_t first, uint32_t second, uint8_t out[8]) {
    store_be32(first, out);
    store_be32(second, out + 4);
}

void des_crypt_block(const DesKeySchedule *ks, uint8_t block[8], int encrypt) {
    // The direction only picks the key sequence; everything after is the same code.
    const uint32_t *k = encrypt != 0 ? ks->encrypt_keys : ks->decrypt_keys;
    uint32_t a = load_be32(block);
    uint32_t b = load_be32(block + 4);

    // IP (the standard's table), in place of which the five steps below move bit groups:
    //   58 50 42 34 26 18 10  2   60 52 44 36 28 20 12  4   62 54 46 38 30 22 14  6
    //   64 56 48 40 32 24 16  8   57 49 41 33 25 17  9  1   59 51 43 35 27 19 11  3
    //   61 53 45 37 29 21 13  5   63 55 47 39 31 23 15  7
    // A ends as L0 and B as R0, each rotated left by one bit, the form the SP tables expect.
    swap_step<4, 0x0F0F0F0Fu>(a, b);
    swap_step<16, 0x0000FFFFu>(a, b);
    swap_step<2, 0x33333333u>(b, a);
    swap_step<8, 0x00FF00FFu>(b, a);
    b = std::rotl(b, 1);
    uint32_t t = (a ^ b) & 0xAAAAAAAAu;
    a ^= t;
    b ^= t;
    a = std::rotl(a, 1);

    // Two rounds per pass; the halves take turns instead of being exchanged.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#elif defined(__clang__)
#pragma clang loop unroll(full)
#endif
    for (int pass = 0; pass < 8; ++pass) {
        round(a, b, k[4 * pass], k[4 * pass + 1]);
        round(b, a, k[4 * pass + 2], k[4 * pass + 3]);
    }

    // FP = IP^-1, undoing the steps above in reverse. B holds R16 and A holds L16; starting the
    // output from (B, A) is the standard's final exchange of the halves.
    uint32_t out1 = b;
    uint32_t out2 = a;
    out1 = std::rotr(out1, 1);
    t = (out1 ^ out2) & 0xAAAAAAAAu;
    out1 ^= t;
    out2 ^= t;
    out2 = std::rotr(out2, 1);
    swap_step<8, 0x00FF00FFu>(out2, out1);
    swap_step<2, 0x33333333u>(out2, out1);
    swap_step<16, 0x0000FFFFu>(out1, out2);
    swap_step<4, 0x0F0F0F0Fu>(out1, out2);

    store_be32(out1, block);
    store_be32(out2, block + 4);
}

void des_encrypt(const DesKeySchedule *ks, uint8_t block[8]) { des_crypt_block(ks, block, 1); }

void des_decrypt(const DesKeySchedule *ks, uint8_t block[8]) { des_crypt_block(ks, block, 0); }

void des_encrypt_copy(const DesKeySchedule *ks, uint8_t out[8], const uint8_t in[8]) {
    std::memmove(out, in, 8);
    des_crypt_block(ks, out, 1);
}

void des_decrypt_copy(const DesKeySchedule *ks, uint8_t out[8], const uint8_t in[8]) {
    std::memmove(out, in, 8);
    des_crypt_block(ks, out, 0);
}

}  // namespace ulc
