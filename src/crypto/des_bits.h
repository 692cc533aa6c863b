// The word helpers that DES's rounds and its key schedule share: blocks and keys as big-endian
// words, and the swap step of which the permutations IP, FP and the first part of PC-1 are made.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace ulc {
namespace des_bits {

// Big-endian words through memcpy and one byte swap: compilers turn this into a load or store
// and a bswap, where the byte-by-byte form of a store became a serial chain of shifts and ORs.
constexpr uint32_t byte_swap(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

inline uint32_t load_be32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = byte_swap(v);
    return v;
}

inline void store_be32(uint32_t v, uint8_t *p) {
    if constexpr (std::endian::native == std::endian::little) v = byte_swap(v);
    std::memcpy(p, &v, 4);
}

// swap(P, Q, s, m): the bits of Q under m trade places with the bits of P under m << s. Written
// as two independent selections rather than through the shared T = ((P >> s) ^ Q) & m, so that
// both results are ready after three steps instead of four and five: the permutations are
// chains of these, on the path of every block.
template <int kShift, uint32_t kMask>
inline void swap_step(uint32_t &p, uint32_t &q) {
    const uint32_t new_q = (q & ~kMask) | ((p >> kShift) & kMask);
    const uint32_t new_p = (p & ~(kMask << kShift)) | ((q & kMask) << kShift);
    p = new_p;
    q = new_q;
}

}  // namespace des_bits
}  // namespace ulc
