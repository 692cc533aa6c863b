// DES's key schedule: PC-1 through two swap steps and sixteen lookups, then the sixteen round
// keys (PC-2 and the rotations) gathered four at a time, packed as the rounds (des_rounds.cpp)
// read them; the key's halves never outlive the expansion. Every table is derived at compile
// time from the standard's own (des_standard.h).
#include "des.h"
#include "des_internal.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include "des_bits.h"
#include "des_standard.h"
#include "wipe.h"

namespace ulc {

namespace {

using des_bits::load_be32;
using des_bits::swap_step;

// Bit b of i at bit 8b, and at bit 8(3-b): they spread one nibble of the key over four bytes.
constexpr uint32_t pc1_c_entry(unsigned i) {
    return (i & 1u) | ((i >> 1 & 1u) << 8) | ((i >> 2 & 1u) << 16) | ((i >> 3 & 1u) << 24);
}
constexpr uint32_t pc1_d_entry(unsigned i) {
    return ((i & 1u) << 24) | ((i >> 1 & 1u) << 16) | ((i >> 2 & 1u) << 8) | (i >> 3 & 1u);
}

}  // namespace

constexpr uint32_t des_pc1_c[16] = {
    pc1_c_entry(0),  pc1_c_entry(1),  pc1_c_entry(2),  pc1_c_entry(3),  pc1_c_entry(4),  pc1_c_entry(5),
    pc1_c_entry(6),  pc1_c_entry(7),  pc1_c_entry(8),  pc1_c_entry(9),  pc1_c_entry(10), pc1_c_entry(11),
    pc1_c_entry(12), pc1_c_entry(13), pc1_c_entry(14), pc1_c_entry(15),
};
constexpr uint32_t des_pc1_d[16] = {
    pc1_d_entry(0),  pc1_d_entry(1),  pc1_d_entry(2),  pc1_d_entry(3),  pc1_d_entry(4),  pc1_d_entry(5),
    pc1_d_entry(6),  pc1_d_entry(7),  pc1_d_entry(8),  pc1_d_entry(9),  pc1_d_entry(10), pc1_d_entry(11),
    pc1_d_entry(12), pc1_d_entry(13), pc1_d_entry(14), pc1_d_entry(15),
};
constexpr uint8_t des_shifts[16] = {
    des_standard::kShifts[0],  des_standard::kShifts[1],  des_standard::kShifts[2],  des_standard::kShifts[3],
    des_standard::kShifts[4],  des_standard::kShifts[5],  des_standard::kShifts[6],  des_standard::kShifts[7],
    des_standard::kShifts[8],  des_standard::kShifts[9],  des_standard::kShifts[10], des_standard::kShifts[11],
    des_standard::kShifts[12], des_standard::kShifts[13], des_standard::kShifts[14], des_standard::kShifts[15],
};

namespace {

// ---------------------------------------------------------------- round-key gathering (PC-2)
//
// A round key is gathered from C and D in two steps. First each half goes, by a fixed set of
// shift-and-mask moves, into a word that holds its four 6-bit groups side by side, at the bits
// kGroupBit gives:
//   X (from C), bits 24..1: B4 B3 B1 B2        Y (from D), bits 31..0: B8 _ B5 _ B6 _ B7
// Then a few more moves take the groups from X and Y to the packing B2 B4 B6 B8 / B1 B3 B5 B7
// that the rounds read. Bits that move by the same distance share one move, so the moves are
// found by grouping the bits by distance. The halves come turned in a form that has their bits
// 3-0 also at bits 31-28 (see turn28), so a bit from there may take either of two distances:
// the one that joins a move already needed is taken. The placement is the one, of all, that
// needs the fewest operations in all: 13 and 15 gathering moves, where groups at whole bytes
// need 18 and 19, for two combining moves per half and word instead of one.

// Bit 0 of group Bg (g = 0 for B1 .. 7 for B8) in X or Y.
constexpr int kGroupBit[8] = {7, 1, 13, 19, 16, 8, 0, 26};

struct Move {
    int shift;      // left when positive, right when negative
    uint32_t mask;  // the destination bits that this move fills; all bits when no others arrive
};

// Output bit o of PC-2 in X or Y, and its bit in the 28-bit C or D (the standard's first bit at
// bit 27).
constexpr int pc2_to(int o) { return kGroupBit[o / 6] + 5 - o % 6; }
constexpr int pc2_from(int o) {
    const int entry = des_standard::kPc2[o];
    return entry <= 28 ? 28 - entry : 56 - entry;
}

// The distance each of the 24 bits of a half travels, with the choice for bits 3-0 made so that
// the distances are as few as can be: every combination of the (at most four) choices is tried.
template <int kFirstOutput>
constexpr std::array<int, 24> pc2_distances() {
    int twofold[24] = {};
    int n_twofold = 0;
    for (int i = 0; i < 24; ++i) {
        if (pc2_from(kFirstOutput + i) <= 3) twofold[n_twofold++] = i;
    }
    std::array<int, 24> best{};
    int best_count = 64;
    for (int pick = 0; pick < (1 << n_twofold); ++pick) {
        std::array<int, 24> d{};
        for (int i = 0; i < 24; ++i) d[i] = pc2_to(kFirstOutput + i) - pc2_from(kFirstOutput + i);
        for (int k = 0; k < n_twofold; ++k) {
            if ((pick >> k) & 1) d[twofold[k]] -= 28;
        }
        bool seen[64] = {};
        int count = 0;
        for (int v : d) {
            if (!seen[v + 32]) {
                seen[v + 32] = true;
                ++count;
            }
        }
        if (count < best_count) {
            best_count = count;
            best = d;
        }
    }
    return best;
}

// Bit moves as (distance, destination) pairs, grouped into shift-and-mask moves.
struct BitMove {
    int shift;
    int to;
};

template <std::size_t kBits>
constexpr int move_count(const std::array<BitMove, kBits> &bits) {
    bool seen[64] = {};
    int n = 0;
    for (const BitMove &b : bits) {
        if (!seen[b.shift + 32]) {
            seen[b.shift + 32] = true;
            ++n;
        }
    }
    return n;
}

// `occupied` is every bit that the source word may have set: a move whose shift brings none of
// them outside its destinations needs no mask.
template <int kCount, std::size_t kBits>
constexpr std::array<Move, kCount> group_moves(const std::array<BitMove, kBits> &bits, uint32_t occupied) {
    std::array<Move, kCount> moves{};
    int n = 0;
    for (const BitMove &b : bits) {
        int slot = 0;
        while (slot < n && moves[slot].shift != b.shift) ++slot;
        if (slot == n) moves[n++].shift = b.shift;
        moves[slot].mask |= uint32_t{1} << b.to;
    }
    for (Move &m : moves) {
        const uint32_t arriving = m.shift >= 0 ? occupied << m.shift : occupied >> -m.shift;
        if ((arriving & ~m.mask) == 0) m.mask = 0xFFFFFFFFu;
    }
    return moves;
}

template <int kFirstOutput>
constexpr std::array<BitMove, 24> gathering_bits() {
    const std::array<int, 24> d = pc2_distances<kFirstOutput>();
    std::array<BitMove, 24> bits{};
    for (int i = 0; i < 24; ++i) bits[i] = {d[i], pc2_to(kFirstOutput + i)};
    return bits;
}

// Groups g0 and g1 of one half to bits 29-24 and 21-16 (the half from C) or 13-8 and 5-0 (D).
constexpr std::array<BitMove, 12> combining_bits(int g0, int g1, int top) {
    std::array<BitMove, 12> bits{};
    for (int k = 0; k < 6; ++k) {
        bits[k] = {top - kGroupBit[g0], top + k};
        bits[6 + k] = {top - 8 - kGroupBit[g1], top - 8 + k};
    }
    return bits;
}

// The bits a gathered half may have set: its four groups.
constexpr uint32_t groups_of(int first_group) {
    uint32_t bits = 0;
    for (int g = first_group; g < first_group + 4; ++g) bits |= uint32_t{0x3F} << kGroupBit[g];
    return bits;
}

constexpr auto kBitsC = gathering_bits<0>();   // outputs 1-24 of PC-2 come from C
constexpr auto kBitsD = gathering_bits<24>();  // outputs 25-48 from D
// A turned half has all 32 bits set (bits 31-28 repeat bits 3-0).
constexpr auto kMovesC = group_moves<move_count(kBitsC)>(kBitsC, 0xFFFFFFFFu);
constexpr auto kMovesD = group_moves<move_count(kBitsD)>(kBitsD, 0xFFFFFFFFu);

// First word B2 B4 B6 B8, second word B1 B3 B5 B7, each from X and from Y.
constexpr auto kBitsFirstX = combining_bits(1, 3, 24);
constexpr auto kBitsFirstY = combining_bits(5, 7, 8);
constexpr auto kBitsSecondX = combining_bits(0, 2, 24);
constexpr auto kBitsSecondY = combining_bits(4, 6, 8);
constexpr auto kFirstFromX = group_moves<move_count(kBitsFirstX)>(kBitsFirstX, groups_of(0));
constexpr auto kFirstFromY = group_moves<move_count(kBitsFirstY)>(kBitsFirstY, groups_of(4));
constexpr auto kSecondFromX = group_moves<move_count(kBitsSecondX)>(kBitsSecondX, groups_of(0));
constexpr auto kSecondFromY = group_moves<move_count(kBitsSecondY)>(kBitsSecondY, groups_of(4));

// The helpers from here on also work on four-word vectors (Lanes, below). Only functions of this
// file take or return those, so gcc's note that their calling convention differs without SSE
// (32-bit x86) concerns no caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

template <int kShift, class Word>
constexpr Word shift_by(Word v) {
    if constexpr (kShift >= 0) {
        return v << kShift;
    } else {
        return v >> -kShift;
    }
}

template <const auto &kMoves, class Word, std::size_t... I>
inline void gather(const Word &half, Word &out, std::index_sequence<I...>) {
    out = ((shift_by<kMoves[I].shift>(half) & kMoves[I].mask) | ...);
}

// Rotation of C and D before round n, counted from C0 and D0.
constexpr std::array<int, 16> kTotalShift = [] {
    std::array<int, 16> total{};
    int sum = 0;
    for (int n = 0; n < 16; ++n) total[n] = sum += des_shifts[n];
    return total;
}();
static_assert(kTotalShift[15] == 28, "the halves turn exactly once over the sixteen rounds");

// The sixteen rotations, taken modulo 28, are every sum of one of kLaneTurn and one of
// kStepTurn. So four lanes that start turned by kLaneTurn give all sixteen rounds' halves by
// turning all four lanes alike, three times: one vector of four words per step, and no step
// depends on another. kRoundOf[step][lane] is the round (0 to 15) whose halves that lane holds.
constexpr int kLaneTurn[4] = {0, 2, 4, 6};
constexpr int kStepTurn[4] = {0, 8, 15, 23};
constexpr std::array<std::array<int, 4>, 4> kRoundOf = [] {
    std::array<std::array<int, 4>, 4> round{};
    for (int step = 0; step < 4; ++step) {
        for (int lane = 0; lane < 4; ++lane) {
            const int turn = (kLaneTurn[lane] + kStepTurn[step]) % 28;
            int n = 0;
            while (kTotalShift[n] % 28 != turn) ++n;
            round[step][lane] = n;
        }
    }
    return round;
}();
constexpr bool every_round_once() {
    bool seen[16] = {};
    for (const auto &lanes : kRoundOf) {
        for (int n : lanes) {
            if (seen[n]) return false;
            seen[n] = true;
        }
    }
    return true;
}
static_assert(every_round_once(), "the lanes and steps cover each round exactly once");

// Four words side by side, as the compilers' vector extension has them: one SIMD register where
// the target has them, four plain words where it has not.
typedef uint32_t Lanes __attribute__((vector_size(16)));

// Words 0 and 1 of a and b, and words 2 and 3, taken in turn: (a0 b0 a1 b1) and (a2 b2 a3 b3).
inline Lanes interleave_low(const Lanes &a, const Lanes &b) {
#if defined(__clang__)
    return __builtin_shufflevector(a, b, 0, 4, 1, 5);
#else
    return __builtin_shuffle(a, b, Lanes{0, 4, 1, 5});
#endif
}
inline Lanes interleave_high(const Lanes &a, const Lanes &b) {
#if defined(__clang__)
    return __builtin_shufflevector(a, b, 2, 6, 3, 7);
#else
    return __builtin_shuffle(a, b, Lanes{2, 6, 3, 7});
#endif
}

// A half turned left by r (0 to 28) within 28 bits, in a form that keeps a copy of its bits 3-0
// in bits 31-28: then the bits that leave at the top are already at the bottom of the right
// shift, and a turn is two shifts and an OR, with no mask. The gathering reads bits 27-0 only.
template <class Word>
inline Word turn28(const Word &v, int r) {
    return r == 0 ? v : (v << r) | (v >> (28 - r));
}

// Not inlined, so that whatever of C and D the compiler spills lies in a frame of its own right
// below des_expand_key's, where the scrub that follows it reaches; the function itself keeps
// no array of them.
__attribute__((noinline)) void expand_key(const uint8_t key[8], uint32_t round_keys[32]) {
    uint32_t x = load_be32(key);
    uint32_t y = load_be32(key + 4);

    // PC-1 (the standard's table; the parity bits 8, 16, .., 64 are not in it):
    //   C0: 57 49 41 33 25 17  9   1 58 50 42 34 26 18  10  2 59 51 43 35 27  19 11  3 60 52 44 36
    //   D0: 63 55 47 39 31 23 15   7 62 54 46 38 30 22  14  6 61 53 45 37 29  21 13  5 28 20 12  4
    // Two swap steps bring each key byte's bits to where a nibble of X or Y indexes the spreading
    // tables; eight lookups per half then assemble C0 and D0, the standard's first bit at bit 27.
    swap_step<4, 0x0F0F0F0Fu>(y, x);
    swap_step<0, 0x10101010u>(y, x);
    const uint32_t c0 = (des_pc1_c[(x >> 5) & 15] << 7 | des_pc1_c[(x >> 13) & 15] << 6 |
                         des_pc1_c[(x >> 21) & 15] << 5 | des_pc1_c[(x >> 29) & 15] << 4 |
                         des_pc1_c[x & 15] << 3 | des_pc1_c[(x >> 8) & 15] << 2 |
                         des_pc1_c[(x >> 16) & 15] << 1 | des_pc1_c[(x >> 24) & 15]) &
                        0x0FFFFFFFu;
    const uint32_t d0 = (des_pc1_d[(y >> 4) & 15] << 7 | des_pc1_d[(y >> 12) & 15] << 6 |
                         des_pc1_d[(y >> 20) & 15] << 5 | des_pc1_d[(y >> 28) & 15] << 4 |
                         des_pc1_d[(y >> 1) & 15] << 3 | des_pc1_d[(y >> 9) & 15] << 2 |
                         des_pc1_d[(y >> 17) & 15] << 1 | des_pc1_d[(y >> 25) & 15]) &
                        0x0FFFFFFFu;

    // The four lanes of the first step, then every step from them (see kLaneTurn).
    const uint32_t cx = c0 | c0 << 28;
    const uint32_t dx = d0 | d0 << 28;
    const Lanes c_first = {turn28(cx, kLaneTurn[0]), turn28(cx, kLaneTurn[1]), turn28(cx, kLaneTurn[2]),
                           turn28(cx, kLaneTurn[3])};
    const Lanes d_first = {turn28(dx, kLaneTurn[0]), turn28(dx, kLaneTurn[1]), turn28(dx, kLaneTurn[2]),
                           turn28(dx, kLaneTurn[3])};
    // gcc keeps the four steps unrolled within an 8-byte frame; clang spills them to a frame of
    // 336 bytes, and keeps them in registers when the loop stays a loop.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 4
#elif defined(__clang__)
#pragma clang loop unroll(disable)
#endif
    for (int step = 0; step < 4; ++step) {
        const Lanes c = turn28(c_first, kStepTurn[step]);
        const Lanes d = turn28(d_first, kStepTurn[step]);
        Lanes xw;
        Lanes yw;
        gather<kMovesC>(c, xw, std::make_index_sequence<kMovesC.size()>{});
        gather<kMovesD>(d, yw, std::make_index_sequence<kMovesD.size()>{});
        Lanes first_x, first_y, second_x, second_y;
        gather<kFirstFromX>(xw, first_x, std::make_index_sequence<kFirstFromX.size()>{});
        gather<kFirstFromY>(yw, first_y, std::make_index_sequence<kFirstFromY.size()>{});
        gather<kSecondFromX>(xw, second_x, std::make_index_sequence<kSecondFromX.size()>{});
        gather<kSecondFromY>(yw, second_y, std::make_index_sequence<kSecondFromY.size()>{});
        const Lanes first = first_x | first_y;
        const Lanes second = second_x | second_y;
        // Each lane's pair of words to its round's place: two lanes at a time where their rounds
        // are neighbours, as they are in all but two of the sixteen.
        const Lanes pairs[2] = {interleave_low(first, second), interleave_high(first, second)};
        for (int half = 0; half < 2; ++half) {
            const int n = kRoundOf[step][2 * half];
            const int next = kRoundOf[step][2 * half + 1];
            if (next == n + 1) {
                std::memcpy(round_keys + 2 * n, &pairs[half], 16);
            } else {
                std::memcpy(round_keys + 2 * n, &pairs[half], 8);
                std::memcpy(round_keys + 2 * next, reinterpret_cast<const unsigned char *>(&pairs[half]) + 8, 8);
            }
        }
    }
}

}  // namespace

// How far below its caller's frame expand_key writes, at most, for the build at hand: its frame
// (-fstack-usage at -O1 to -O3: 8 bytes with gcc and clang on x86-64 Linux, 224 to 240 with
// MinGW x86-64, 224 with MinGW i686) and, on x86-64 Linux, the 128-byte red zone below it,
// rounded up. Unoptimised builds keep every value in memory and call their helpers out of line,
// gcc's -Os frame is 128 bytes, AddressSanitizer's frames are larger (224 bytes with gcc -O2),
// and other targets are not measured: all of them take the full depth. The stack-scan test in
// tests/reliability checks the figure of the builds it runs in.
#if defined(__SANITIZE_ADDRESS__)
#define ULC_DES_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ULC_DES_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(__OPTIMIZE__) || defined(__OPTIMIZE_SIZE__) || defined(ULC_DES_ADDRESS_SANITIZER)
constexpr std::size_t kExpansionStackBytes = kStackScrubBytes;
#elif defined(__x86_64__) && !defined(_WIN32)
constexpr std::size_t kExpansionStackBytes = 256;
#elif defined(_WIN32) && defined(__GNUC__) && !defined(__clang__)
constexpr std::size_t kExpansionStackBytes = 512;
#else
constexpr std::size_t kExpansionStackBytes = kStackScrubBytes;
#endif

void des_expand_key(const uint8_t key[8], uint32_t round_keys[32]) {
    expand_key(key, round_keys);
    // Any two of the halves give back the key's 56 bits: none may outlive the expansion. They
    // are nowhere but in expand_key's frame, so that is what is cleared.
    secure_wipe_stack_within<kExpansionStackBytes>();
}

void des_setkey(DesKeySchedule *ks, const uint8_t key[8]) {
    if (ks == nullptr || key == nullptr) return;
    des_expand_key(key, ks->encrypt_keys);
    // A round key's two words at once.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 16
#elif defined(__clang__)
#pragma clang loop unroll(full)
#endif
    for (int n = 0; n < 16; ++n) std::memcpy(ks->decrypt_keys + 2 * n, ks->encrypt_keys + 30 - 2 * n, 8);
}

}  // namespace ulc
