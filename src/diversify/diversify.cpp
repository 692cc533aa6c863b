// AN10922, 2TDEA: D = tag || M padded to exactly two blocks, the last one masked by a CMAC
// subkey, and CBC-MAC'd from a zero IV; tags 0x21 and 0x22 give the key's two halves.
#include "diversify.h"

#include <cstring>

#include "../crypto/block.h"
#include "../crypto/tdes.h"
#include "../crypto/wipe.h"

namespace ulc {

namespace {

constexpr std::size_t kBlock = 8;
constexpr std::size_t kUid = 7;
constexpr std::size_t kTwoBlocks = 16;
constexpr uint8_t kRb = 0x1B;  // the reduction constant of the 64-bit block doubling
constexpr uint8_t kTagFirstHalf = 0x21;
constexpr uint8_t kTagSecondHalf = 0x22;

// out = in * x in GF(2^64): shift left one bit, and fold the bit shifted out back in as Rb.
void double_block(uint8_t out[kBlock], const uint8_t in[kBlock]) {
    const uint8_t carry = static_cast<uint8_t>(in[0] >> 7);
    for (std::size_t i = 0; i + 1 < kBlock; ++i) out[i] = static_cast<uint8_t>(in[i] << 1 | in[i + 1] >> 7);
    out[kBlock - 1] = static_cast<uint8_t>(in[kBlock - 1] << 1);
    // Without a branch on the carry: the subkeys are secrets.
    out[kBlock - 1] ^= static_cast<uint8_t>(kRb & (0u - carry));
}

void subkeys(const TdesContext *ctx, uint8_t k1[kBlock], uint8_t k2[kBlock]) {
    uint8_t l[kBlock] = {};
    tdes_encrypt(ctx, l);
    double_block(k1, l);
    double_block(k2, k1);
    secure_wipe(l, sizeof l);
}

// The 8-byte MAC of tag || m (1 + m_len <= 16 bytes) as the note pads it.
void mac_half(const TdesContext *ctx, const uint8_t k1[kBlock], const uint8_t k2[kBlock], uint8_t tag,
              const uint8_t *m, std::size_t m_len, uint8_t out[kBlock]) {
    uint8_t d[kTwoBlocks] = {};
    d[0] = tag;
    std::memcpy(d + 1, m, m_len);
    const std::size_t length = 1 + m_len;
    const uint8_t *mask = k1;
    if (length < kTwoBlocks) {
        d[length] = 0x80;  // the rest is already zero
        mask = k2;
    }
    ulc::block_xor(d + kBlock, d + kBlock, mask);
    std::memcpy(out, d, kBlock);
    tdes_encrypt(ctx, out);
    ulc::block_xor(out, out, d + kBlock);
    tdes_encrypt(ctx, out);
    secure_wipe(d, sizeof d);
}

void prepare(TdesContext *ctx, const uint8_t master[16]) { tdes_setkey(ctx, master, master + kBlock, master); }

}  // namespace

void ulc_cmac_subkeys_2tdea(const uint8_t master[16], uint8_t k1[8], uint8_t k2[8]) {
    TdesContext ctx;
    prepare(&ctx, master);
    subkeys(&ctx, k1, k2);
    secure_wipe(&ctx, sizeof ctx);
    secure_wipe_stack_below();
}

bool ulc_diversify_2tdea(const uint8_t master[16], const uint8_t uid[7], const uint8_t *data, std::size_t data_len,
                         uint8_t out[16]) {
    if (master == nullptr || uid == nullptr || out == nullptr || (data == nullptr && data_len != 0)) return false;
    if (data_len > kDiversifyMaxInput - kUid) return false;
    uint8_t m[kDiversifyMaxInput];
    std::memcpy(m, uid, kUid);
    if (data_len != 0) std::memcpy(m + kUid, data, data_len);
    const std::size_t m_len = kUid + data_len;

    TdesContext ctx;
    uint8_t k1[kBlock], k2[kBlock];
    prepare(&ctx, master);
    subkeys(&ctx, k1, k2);
    // Both halves are computed before out is touched, so out may alias master.
    uint8_t key[2 * kBlock];
    mac_half(&ctx, k1, k2, kTagFirstHalf, m, m_len, key);
    mac_half(&ctx, k1, k2, kTagSecondHalf, m, m_len, key + kBlock);
    std::memcpy(out, key, sizeof key);

    secure_wipe(key, sizeof key);
    secure_wipe(k1, sizeof k1);
    secure_wipe(k2, sizeof k2);
    secure_wipe(&ctx, sizeof ctx);
    secure_wipe(m, sizeof m);
    secure_wipe_stack_below();
    return true;
}

}  // namespace ulc
