// The derivation against the values that implementations of AN10922 publish, and against
// OpenSSL: its CMAC where the note and a plain CMAC agree (D of exactly 16 bytes), and its
// triple-DES, padded and masked as the note says, where they differ (shorter D, UID alone).
#include <gtest/gtest.h>

#include "openssl_tdes.h"  // first: it allows the deprecated DES calls for all of OpenSSL's headers

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card_layout.h"
#include "case_name.h"
#include "diversify.h"
#include "hex_text.h"

// The library's internals under test.
using namespace ulc;

namespace {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;

Bytes hex(const std::string &s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

Key key_of(const std::string &s) {
    const Bytes b = hex(s);
    Key k{};
    std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
    return k;
}

// Plain CMAC (SP 800-38B) of msg under 2-key triple-DES, by OpenSSL.
oracle::Block openssl_cmac(const Key &key, const Bytes &msg) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char cipher[] = "DES-EDE-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
    oracle::Block tag{};
    size_t length = 0;
    const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 &&
                    EVP_MAC_final(ctx, tag.data(), &length, tag.size()) == 1 && length == tag.size();
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    EXPECT_TRUE(ok) << "OpenSSL's CMAC with DES-EDE-CBC";
    return tag;
}

oracle::Block doubled(const oracle::Block &in) {
    oracle::Block out{};
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(in[i] << 1 | (i + 1 < 8 ? in[i + 1] >> 7 : 0));
    if (in[0] & 0x80) out[7] ^= 0x1B;
    return out;
}

// The note's MAC of D (at most 16 bytes), from OpenSSL's triple-DES: two blocks always, K1
// when D fills them, else 80 00 .. and K2, CBC from zero.
oracle::Block note_mac(const Key &key, const Bytes &d) {
    const oracle::Tdes tdes(key.data());
    const oracle::Block k1 = doubled(tdes.encrypt(oracle::Block{}));
    const oracle::Block k2 = doubled(k1);
    std::array<uint8_t, 16> padded{};
    std::copy_n(d.begin(), std::min(d.size(), padded.size()), padded.begin());
    if (d.size() < 16) padded[d.size()] = 0x80;
    oracle::Block first{}, last{};
    std::copy(padded.begin(), padded.begin() + 8, first.begin());
    std::copy(padded.begin() + 8, padded.end(), last.begin());
    last = oracle::xor_blocks(last, d.size() == 16 ? k1 : k2);
    return tdes.encrypt(oracle::xor_blocks(tdes.encrypt(first), last));
}

enum class Oracle {
    kPublished,      // `expected` as published
    kPublishedParity,  // `expected` as published by others, equal up to the parity bits
    kOpenSslCmac,    // OpenSSL's CMAC of 0x21 || M and 0x22 || M (D of 16 bytes)
    kNotePadding,    // OpenSSL's triple-DES padded and masked as the note says (D under 16 bytes)
    kRefused,        // nothing derived, nothing written
};

struct Case {
    const char *name;
    const char *master;
    const char *uid;
    const char *data;  // diversification data after the UID
    Oracle oracle;
    const char *expected = "";  // the key, for the published cases
    const char *subkeys = "";   // K1 || K2, where published
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

constexpr const char *kNoteMaster = "00112233445566778899AABBCCDDEEFF";
// The factory key as a master: what an issuer who kept it would derive from.
const std::string kFactoryMaster = test_hex::text(card_layout::kFactoryKey);
constexpr const char *kNoteUid = "04782E21801D80";
constexpr const char *kNoteData = "3042F54E58502041";  // 30 42 F5 and "NXP A"

class Diversify : public ::testing::TestWithParam<Case> {};

TEST_P(Diversify, KeyAsTheOracleGivesIt) {
    const Case &c = GetParam();
    const Key master = key_of(c.master);
    const Bytes uid = hex(c.uid);
    const Bytes data = hex(c.data);
    ASSERT_EQ(uid.size(), 7u);
    Bytes m = uid;
    m.insert(m.end(), data.begin(), data.end());

    Key out;
    out.fill(0xEE);
    const bool derived = ulc_diversify_2tdea(master.data(), uid.data(), data.empty() ? nullptr : data.data(),
                                             data.size(), out.data());
    if (c.oracle == Oracle::kRefused) {
        EXPECT_FALSE(derived);
        EXPECT_EQ(out, key_of("EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE")) << "a refused input writes nothing";
        return;
    }
    ASSERT_TRUE(derived);

    if (*c.subkeys != '\0') {
        std::array<uint8_t, 16> both{};
        ulc_cmac_subkeys_2tdea(master.data(), both.data(), both.data() + 8);
        EXPECT_EQ(Bytes(both.begin(), both.end()), hex(c.subkeys)) << "CMAC subkeys K1 || K2";
    }

    Bytes d1 = {0x21}, d2 = {0x22};
    d1.insert(d1.end(), m.begin(), m.end());
    d2.insert(d2.end(), m.begin(), m.end());
    Bytes want;
    switch (c.oracle) {
    case Oracle::kPublished:
    case Oracle::kPublishedParity: want = hex(c.expected); break;
    case Oracle::kOpenSslCmac:
    case Oracle::kNotePadding: {
        ASSERT_EQ(d1.size() == 16, c.oracle == Oracle::kOpenSslCmac) << "the oracle fits this length of D";
        const auto mac = c.oracle == Oracle::kOpenSslCmac ? openssl_cmac : note_mac;
        const oracle::Block a = mac(master, d1), b = mac(master, d2);
        want.assign(a.begin(), a.end());
        want.insert(want.end(), b.begin(), b.end());
        break;
    }
    case Oracle::kRefused: break;
    }
    Bytes got(out.begin(), out.end());
    if (c.oracle == Oracle::kPublishedParity) {
        for (auto &x : got) x &= 0xFE;
        for (auto &x : want) x &= 0xFE;
    }
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    An10922, Diversify,
    ::testing::Values(
        Case{.name = "NoteVector", .master = kNoteMaster, .uid = kNoteUid, .data = kNoteData,
             .oracle = Oracle::kPublished, .expected = "16F8597C9E8910C86B9648D006107DD7",
             .subkeys = "F612EB32E46035F3EC25D665C8C06BFD"},
        Case{.name = "NoteVectorOddParity", .master = kNoteMaster, .uid = kNoteUid, .data = kNoteData,
             .oracle = Oracle::kPublishedParity, .expected = "16F9587D9E8910C96B9648D006107DD7"},
        Case{.name = "NoteVectorOtherParity", .master = kNoteMaster, .uid = kNoteUid, .data = kNoteData,
             .oracle = Oracle::kPublishedParity, .expected = "16F9587D9E8910C96B9649D007107DD6"},
        Case{.name = "NoteVectorByOpenSslCmac", .master = kNoteMaster, .uid = kNoteUid, .data = kNoteData,
             .oracle = Oracle::kOpenSslCmac},
        Case{.name = "FactoryKeyMasterEightBytesOfDataByOpenSslCmac", .master = kFactoryMaster.c_str(),
             .uid = "04A1B2C3D4E5F6", .data = "0102030405060708", .oracle = Oracle::kOpenSslCmac},
        Case{.name = "HighBitMasterByOpenSslCmac", .master = "FEDCBA9876543210F0E1D2C3B4A59687",
             .uid = "0411223344556F", .data = "FFFFFFFFFFFFFFFF", .oracle = Oracle::kOpenSslCmac},
        Case{.name = "UidOnly", .master = kNoteMaster, .uid = kNoteUid, .data = "", .oracle = Oracle::kNotePadding},
        Case{.name = "UidOnlyFactoryKeyMaster", .master = kFactoryMaster.c_str(),
             .uid = "04A1B2C3D4E5F6", .data = "", .oracle = Oracle::kNotePadding},
        Case{.name = "UidAndOneByte", .master = kNoteMaster, .uid = kNoteUid, .data = "30",
             .oracle = Oracle::kNotePadding},
        Case{.name = "FourteenBytesOfInput", .master = kNoteMaster, .uid = kNoteUid, .data = "3042F54E585020",
             .oracle = Oracle::kNotePadding},
        Case{.name = "SixteenBytesOfInputRefused", .master = kNoteMaster, .uid = kNoteUid,
             .data = "3042F54E58502041FF", .oracle = Oracle::kRefused}),
    CaseName{});

// What the table cannot say: a null pointer is refused and writes nothing.
TEST(DiversifyArguments, NullPointersRefused) {
    const Key master = key_of(kNoteMaster);
    const Bytes uid = hex(kNoteUid);
    Key out;
    out.fill(0xEE);
    const Key untouched = out;
    EXPECT_FALSE(ulc_diversify_2tdea(nullptr, uid.data(), nullptr, 0, out.data()));
    EXPECT_FALSE(ulc_diversify_2tdea(master.data(), nullptr, nullptr, 0, out.data()));
    EXPECT_FALSE(ulc_diversify_2tdea(master.data(), uid.data(), nullptr, 3, out.data()));
    EXPECT_FALSE(ulc_diversify_2tdea(master.data(), uid.data(), nullptr, 0, nullptr));
    EXPECT_EQ(out, untouched);
}

}  // namespace
