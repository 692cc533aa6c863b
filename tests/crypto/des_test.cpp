// DES and triple-DES: published known answers, the packed round keys, the tables rebuilt the
// slow way, and the behaviour at the edges (weak and parity-only keys, flags, nulls, copies).
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "case_name.h"
#include "crypto/des.h"
#include "crypto/des_internal.h"
#include "crypto/des_standard.h"
#include "crypto/tdes.h"

// The library's internals under test.
using namespace ulc;

namespace {

using Block = std::array<uint8_t, 8>;

Block hex8(const char *hex) {
    Block b{};
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return b;
}

DesKeySchedule schedule_of(const Block &key) {
    DesKeySchedule ks;
    des_setkey(&ks, key.data());
    return ks;
}

bool same_schedule(const DesKeySchedule &a, const DesKeySchedule &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- known answers ----

struct DesVector {
    const char *name;
    const char *key;
    const char *plain;
    const char *cipher;
};

// Each case runs both ways: des_encrypt takes plain to cipher and des_decrypt takes it back.
constexpr DesVector kDesVectors[] = {
    {.name = "worked example of the algorithm", .key = "133457799BBCDFF1", .plain = "0123456789ABCDEF",
     .cipher = "85E813540F0AB405"},
    {.name = "FIPS 81 ECB example, block 1", .key = "0123456789ABCDEF", .plain = "4E6F772069732074",
     .cipher = "3FA40E8A984D4815"},
    {.name = "SP 800-17 variable plaintext, first", .key = "0101010101010101", .plain = "8000000000000000",
     .cipher = "95F8A5E5DD31D900"},
    {.name = "SP 800-17 variable key, first", .key = "8001010101010101", .plain = "0000000000000000",
     .cipher = "95A8D72813DAA94D"},
    {.name = "SP 800-17 permutation operation, first", .key = "1046913489980131", .plain = "0000000000000000",
     .cipher = "88D55E54F54C97B4"},
    {.name = "SP 800-17 substitution tables, first", .key = "7CA110454A1A6E57", .plain = "01A1D6D039776742",
     .cipher = "690F5B0D9A26939B"},
};

void PrintTo(const DesVector &v, std::ostream *os) { *os << v.name; }

class DesKnownAnswer : public ::testing::TestWithParam<DesVector> {};

TEST_P(DesKnownAnswer, EnciphersAndDeciphers) {
    const DesVector &v = GetParam();
    const DesKeySchedule ks = schedule_of(hex8(v.key));
    Block b = hex8(v.plain);
    des_encrypt(&ks, b.data());
    EXPECT_EQ(b, hex8(v.cipher));
    des_decrypt(&ks, b.data());
    EXPECT_EQ(b, hex8(v.plain));
}

INSTANTIATE_TEST_SUITE_P(Published, DesKnownAnswer, ::testing::ValuesIn(kDesVectors), CaseName{});

struct TdesVector {
    const char *name;
    const char *k1;
    const char *k2;
    const char *k3;
    const char *plain;
    const char *cipher;
};

constexpr TdesVector kTdesVectors[] = {
    {.name = "SP 800-67 three keys, block 1", .k1 = "0123456789ABCDEF", .k2 = "23456789ABCDEF01",
     .k3 = "456789ABCDEF0123", .plain = "5468652071756663", .cipher = "A826FD8CE53B855F"},
    {.name = "SP 800-67 three keys, block 2", .k1 = "0123456789ABCDEF", .k2 = "23456789ABCDEF01",
     .k3 = "456789ABCDEF0123", .plain = "6B2062726F776E20", .cipher = "CCE21C8112256FE6"},
    {.name = "SP 800-67 three keys, block 3", .k1 = "0123456789ABCDEF", .k2 = "23456789ABCDEF01",
     .k3 = "456789ABCDEF0123", .plain = "666F78206A756D70", .cipher = "68D5C05DD9B6B900"},
    {.name = "three equal keys are single DES", .k1 = "133457799BBCDFF1", .k2 = "133457799BBCDFF1",
     .k3 = "133457799BBCDFF1", .plain = "0123456789ABCDEF", .cipher = "85E813540F0AB405"},
};

void PrintTo(const TdesVector &v, std::ostream *os) { *os << v.name; }

class TdesKnownAnswer : public ::testing::TestWithParam<TdesVector> {};

TEST_P(TdesKnownAnswer, EnciphersAndDeciphersInPlaceAndByCopy) {
    const TdesVector &v = GetParam();
    const Block k1 = hex8(v.k1), k2 = hex8(v.k2), k3 = hex8(v.k3);
    TdesContext ctx;
    tdes_setkey(&ctx, k1.data(), k2.data(), k3.data());
    Block b = hex8(v.plain);
    tdes_encrypt(&ctx, b.data());
    EXPECT_EQ(b, hex8(v.cipher));
    tdes_decrypt(&ctx, b.data());
    EXPECT_EQ(b, hex8(v.plain));

    const Block plain = hex8(v.plain), cipher = hex8(v.cipher);
    Block out{};
    tdes_encrypt_copy(&ctx, out.data(), plain.data());
    EXPECT_EQ(out, cipher);
    tdes_decrypt_copy(&ctx, out.data(), cipher.data());
    EXPECT_EQ(out, plain);
}

INSTANTIATE_TEST_SUITE_P(Published, TdesKnownAnswer, ::testing::ValuesIn(kTdesVectors), CaseName{});

// ---- the schedule ----

TEST(DesSchedule, PacksRoundKeysOneAndSixteenOfTheWorkedExample) {
    const DesKeySchedule ks = schedule_of(hex8("133457799BBCDFF1"));
    EXPECT_EQ(ks.encrypt_keys[0], 0x302F0732u);
    EXPECT_EQ(ks.encrypt_keys[1], 0x060B3F01u);
    EXPECT_EQ(ks.encrypt_keys[30], 0x330B2135u);
    EXPECT_EQ(ks.encrypt_keys[31], 0x3236031Fu);
    EXPECT_EQ(ks.decrypt_keys[0], 0x330B2135u);
    EXPECT_EQ(ks.decrypt_keys[1], 0x3236031Fu);
    EXPECT_EQ(ks.decrypt_keys[30], 0x302F0732u);
    EXPECT_EQ(ks.decrypt_keys[31], 0x060B3F01u);
}

TEST(DesSchedule, DecryptKeysAreTheRoundKeysInReverseWithWordsInOrder) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 64; ++trial) {
        Block key{};
        for (auto &x : key) x = static_cast<uint8_t>(rng());
        const DesKeySchedule ks = schedule_of(key);
        uint32_t expanded[32];
        des_expand_key(key.data(), expanded);
        for (int n = 0; n < 16; ++n) {
            ASSERT_EQ(ks.encrypt_keys[2 * n], expanded[2 * n]);
            ASSERT_EQ(ks.encrypt_keys[2 * n + 1], expanded[2 * n + 1]);
            ASSERT_EQ(ks.decrypt_keys[2 * n], expanded[30 - 2 * n]);
            ASSERT_EQ(ks.decrypt_keys[2 * n + 1], expanded[31 - 2 * n]);
        }
        // The two bits above each 6-bit group are never set; the rounds rely on it.
        for (uint32_t w : ks.encrypt_keys) ASSERT_EQ(w & 0xC0C0C0C0u, 0u);
    }
}

TEST(DesSchedule, WeakKeyGivesAZeroScheduleAndEncryptEqualsDecrypt) {
    const DesKeySchedule ks = schedule_of(hex8("0101010101010101"));
    for (uint32_t w : ks.encrypt_keys) EXPECT_EQ(w, 0u);
    for (uint32_t w : ks.decrypt_keys) EXPECT_EQ(w, 0u);
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 256; ++trial) {
        Block e{};
        for (auto &x : e) x = static_cast<uint8_t>(rng());
        Block d = e;
        des_encrypt(&ks, e.data());
        des_decrypt(&ks, d.data());
        ASSERT_EQ(e, d);
    }
}

TEST(DesSchedule, IgnoresParityBitsAndFeelsEveryOtherKeyBit) {
    std::mt19937_64 rng(13);
    for (int trial = 0; trial < 32; ++trial) {
        Block key{};
        for (auto &x : key) x = static_cast<uint8_t>(rng());
        const DesKeySchedule base = schedule_of(key);
        for (int bit = 0; bit < 64; ++bit) {
            Block flipped = key;
            flipped[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            const bool parity_bit = bit % 8 == 7;
            EXPECT_EQ(same_schedule(schedule_of(flipped), base), parity_bit) << "key bit " << bit + 1;
        }
    }
}

// ---- block operation ----

TEST(DesBlock, AnyNonzeroFlagEnciphers) {
    const DesKeySchedule ks = schedule_of(hex8("133457799BBCDFF1"));
    for (int flag : {1, 2, -1, 0x100, INT_MIN, INT_MAX}) {
        Block b = hex8("0123456789ABCDEF");
        des_crypt_block(&ks, b.data(), flag);
        EXPECT_EQ(b, hex8("85E813540F0AB405")) << "flag " << flag;
    }
    Block b = hex8("85E813540F0AB405");
    des_crypt_block(&ks, b.data(), 0);
    EXPECT_EQ(b, hex8("0123456789ABCDEF"));
}

TEST(DesBlock, NullKeyOrScheduleWritesNothing) {
    DesKeySchedule ks;
    std::memset(&ks, 0xA5, sizeof ks);
    DesKeySchedule before = ks;
    des_setkey(&ks, nullptr);
    EXPECT_TRUE(same_schedule(ks, before));
    const Block key = hex8("133457799BBCDFF1");
    des_setkey(nullptr, key.data());  // must simply return
    des_setkey(nullptr, nullptr);
    EXPECT_EQ(key, hex8("133457799BBCDFF1"));
}

TEST(DesBlock, CopyVariantsMatchInPlaceAndLeaveTheInputAlone) {
    const DesKeySchedule ks = schedule_of(hex8("0123456789ABCDEF"));
    const Block plain = hex8("4E6F772069732074");
    const Block cipher = hex8("3FA40E8A984D4815");

    Block out{}, in = plain;
    des_encrypt_copy(&ks, out.data(), in.data());
    EXPECT_EQ(out, cipher);
    EXPECT_EQ(in, plain);
    des_decrypt_copy(&ks, out.data(), (in = cipher).data());
    EXPECT_EQ(out, plain);
    EXPECT_EQ(in, cipher);

    Block same = plain;
    des_encrypt_copy(&ks, same.data(), same.data());
    EXPECT_EQ(same, cipher);
    des_decrypt_copy(&ks, same.data(), same.data());
    EXPECT_EQ(same, plain);
}

TEST(DesBlock, LoadsAndStoresWordsMostSignificantByteFirst) {
    const Block bytes = hex8("0123456789ABCDEF");
    uint32_t first = 0, second = 0;
    des_load_words(bytes.data(), &first, &second);
    EXPECT_EQ(first, 0x01234567u);
    EXPECT_EQ(second, 0x89ABCDEFu);
    Block back{};
    des_store_words(first, second, back.data());
    EXPECT_EQ(back, bytes);
}

// ---- triple-DES context ----

TEST(TdesContext, NullK3AndK3EqualToK1GiveTheSameContextWordForWord) {
    std::mt19937_64 rng(17);
    for (int trial = 0; trial < 32; ++trial) {
        Block k1{}, k2{};
        for (auto &x : k1) x = static_cast<uint8_t>(rng());
        for (auto &x : k2) x = static_cast<uint8_t>(rng());
        TdesContext two, three;
        std::memset(&two, 0x5A, sizeof two);
        std::memset(&three, 0xC3, sizeof three);
        tdes_setkey(&two, k1.data(), k2.data(), nullptr);
        tdes_setkey(&three, k1.data(), k2.data(), k1.data());
        ASSERT_EQ(std::memcmp(&two, &three, sizeof two), 0);
        ASSERT_TRUE(same_schedule(two.ks3, two.ks1));
        Block a{};
        for (auto &x : a) x = static_cast<uint8_t>(rng());
        Block b = a;
        tdes_encrypt(&two, a.data());
        tdes_encrypt(&three, b.data());
        ASSERT_EQ(a, b);
    }
}

TEST(TdesContext, IsEncryptDecryptEncryptOfSingleDes) {
    std::mt19937_64 rng(19);
    for (int trial = 0; trial < 64; ++trial) {
        Block k1{}, k2{}, k3{}, block{};
        for (auto *b : {&k1, &k2, &k3, &block})
            for (auto &x : *b) x = static_cast<uint8_t>(rng());
        TdesContext ctx;
        tdes_setkey(&ctx, k1.data(), k2.data(), k3.data());
        const DesKeySchedule s1 = schedule_of(k1), s2 = schedule_of(k2), s3 = schedule_of(k3);
        Block expect = block;
        des_encrypt(&s1, expect.data());
        des_decrypt(&s2, expect.data());
        des_encrypt(&s3, expect.data());
        Block got = block;
        tdes_encrypt(&ctx, got.data());
        ASSERT_EQ(got, expect);
        tdes_decrypt(&ctx, got.data());
        ASSERT_EQ(got, block);

        Block same = block;
        tdes_encrypt_copy(&ctx, same.data(), same.data());
        ASSERT_EQ(same, expect);
        tdes_decrypt_copy(&ctx, same.data(), same.data());
        ASSERT_EQ(same, block);
    }
}

// ---- the derived tables, rebuilt from the standard's tables one bit at a time ----

// A word as the standard numbers it: bit 1 is the most significant.
uint32_t from_bits(const std::array<int, 33> &bit) {
    uint32_t w = 0;
    for (int i = 1; i <= 32; ++i) w = (w << 1) | static_cast<uint32_t>(bit[i]);
    return w;
}

TEST(DesTables, EverySpEntryIsSboxThenPThenRotation) {
    for (int box = 0; box < 8; ++box) {
        for (int x = 0; x < 64; ++x) {
            // Input bits b1..b6, b1 most significant: row b1 b6, column b2..b5.
            const int row = ((x >> 5) & 1) * 2 + (x & 1);
            const int column = (x >> 1) & 0xF;
            const int value = des_standard::kSbox[box][row][column];
            std::array<int, 33> s{};  // S-box outputs as bits 1..32, S1 in bits 1-4
            for (int j = 0; j < 4; ++j) s[4 * box + 1 + j] = (value >> (3 - j)) & 1;
            std::array<int, 33> p{};
            for (int j = 1; j <= 32; ++j) p[j] = s[des_standard::kP[j - 1]];
            std::array<int, 33> rotated{};  // left by one: bit 1 comes around to bit 32
            for (int j = 1; j <= 32; ++j) rotated[j] = p[j % 32 + 1];
            ASSERT_EQ(des_sp[box][x], from_bits(rotated)) << "SP" << box + 1 << "[" << x << "]";
        }
    }
}

TEST(DesTables, PcOneSpreadTablesAndShifts) {
    for (unsigned i = 0; i < 16; ++i) {
        uint32_t c = 0, d = 0;
        for (unsigned b = 0; b < 4; ++b) {
            if ((i >> b) & 1) {
                c |= 1u << (8 * b);
                d |= 1u << (8 * (3 - b));
            }
        }
        EXPECT_EQ(des_pc1_c[i], c) << i;
        EXPECT_EQ(des_pc1_d[i], d) << i;
    }
    constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
    for (int n = 0; n < 16; ++n) EXPECT_EQ(des_shifts[n], kShifts[n]);
}

// The whole schedule against the standard's key schedule done bit by bit: PC-1, the shifts,
// PC-2, and the packing B2 B4 B6 B8 / B1 B3 B5 B7.
TEST(DesTables, ExpansionMatchesTheStandardsScheduleBitByBit) {
    std::mt19937_64 rng(23);
    for (int trial = 0; trial < 200; ++trial) {
        Block key{};
        for (auto &x : key) x = static_cast<uint8_t>(rng());
        std::array<int, 65> k{};
        for (int i = 1; i <= 64; ++i) k[i] = (key[(i - 1) / 8] >> (7 - (i - 1) % 8)) & 1;
        std::array<int, 57> cd{};
        for (int i = 1; i <= 56; ++i) cd[i] = k[des_standard::kPc1[i - 1]];
        uint32_t words[32];
        des_expand_key(key.data(), words);
        for (int n = 0; n < 16; ++n) {
            for (int s = 0; s < des_standard::kShifts[n]; ++s) {
                const int c1 = cd[1], d1 = cd[29];
                for (int i = 1; i < 28; ++i) {
                    cd[i] = cd[i + 1];
                    cd[28 + i] = cd[29 + i];
                }
                cd[28] = c1;
                cd[56] = d1;
            }
            uint32_t group[8] = {};
            for (int i = 0; i < 48; ++i) group[i / 6] = (group[i / 6] << 1) | static_cast<uint32_t>(cd[des_standard::kPc2[i]]);
            const uint32_t first = group[1] << 24 | group[3] << 16 | group[5] << 8 | group[7];
            const uint32_t second = group[0] << 24 | group[2] << 16 | group[4] << 8 | group[6];
            ASSERT_EQ(words[2 * n], first) << "round " << n + 1;
            ASSERT_EQ(words[2 * n + 1], second) << "round " << n + 1;
        }
    }
}

}  // namespace
