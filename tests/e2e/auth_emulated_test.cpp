// Authentication end to end, as an application does it: the shared library, the stand-in driver
// and its emulated card, whose triple-DES is OpenSSL's, so every case also cross-checks ours.
// The same cases run through pcscd and a virtual reader of either kind (ZELTA_E2E_READER).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>

#include "datasheet.h"
#include "emu_reader.h"
#include "split_example.h"
#include "zelta_mifulc_ex.h"
#include "zelta_mifulc_ex_context.h"
#include "zeltacore_ex.h"
#include "zeltacore_ex_test.h"

using datasheet::Block;
using Key = std::array<uint8_t, 16>;
using Page = std::array<uint8_t, 4>;
using Pages = std::array<uint8_t, 16>;

namespace {

constexpr Key kFactoryKey = datasheet::kKey;
using card_layout::kPageAuth0;
using card_layout::kPageAuth1;

class AuthEndToEnd : public e2e::FreshCardReader {
protected:
    Block last_rnd_a() {
        Block b{};
        EXPECT_TRUE(card_rnd_a(b.data())) << "the card has seen no second authentication frame";
        return b;
    }
};

TEST_F(AuthEndToEnd, FactoryKeyAuthenticates) {
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, kFactoryKey.data()), ULC_OK);
    // The card was left needing nothing: a second run on the same card works too.
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, kFactoryKey.data()), ULC_OK);
}

TEST_F(AuthEndToEnd, WrongKeyIsRefusedAndTheRightOneStillWorks) {
    Key wrong = kFactoryKey;
    wrong[15] ^= 0x02;  // a key bit, not a parity bit
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, wrong.data()), ULC_ERR_AUTH_REFUSED);
    // The NAK left the card waiting for a re-select, which Authenticate does itself.
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, kFactoryKey.data()), ULC_OK);
}

TEST_F(AuthEndToEnd, KeysThatDifferOnlyInParityBitsAuthenticateAlike) {
    for (int byte = -1; byte < 16; ++byte) {
        Key key = kFactoryKey;
        if (byte < 0) {
            for (uint8_t &b : key) b ^= 0x01;  // every parity bit at once
        } else {
            key[byte] ^= 0x01;
        }
        SCOPED_TRACE(byte);
        EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, key.data()), ULC_OK);
    }
}

// The README's example, compiled as C: the context helper, Step1 and Step2 with a chosen RndA.
TEST_F(AuthEndToEnd, SplitAuthenticationFromC) {
    const Block rnd_a = datasheet::hex<8>("0123456789ABCDEF");
    EXPECT_EQ(split_authenticate(reader, kFactoryKey.data(), rnd_a.data()), ULC_OK);
    EXPECT_EQ(last_rnd_a(), rnd_a);
    Key wrong = kFactoryKey;
    wrong[0] ^= 0x80;
    EXPECT_EQ(split_authenticate(reader, wrong.data(), rnd_a.data()), ULC_ERR_AUTH_REFUSED);
}

TEST_F(AuthEndToEnd, ProtectedPagesAreServedOnlyAfterAuthentication) {
    // Pages 0x10 on, read and write protected: AUTH0 = 0x10, AUTH1 bit 0 = 0.
    const Page auth0 = {0x10, 0x00, 0x00, 0x00};
    const Page auth1 = {0x00, 0x00, 0x00, 0x00};
    // AUTH1 first: AUTH0 protects at once, its own page and AUTH1's among the rest.
    ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, kPageAuth1, auth1.data()), ULC_OK);
    ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, kPageAuth0, auth0.data()), ULC_OK);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);

    const Page data = {0xDE, 0xC0, 0xDE, 0x10};
    Pages read{};
    read.fill(0x77);
    EXPECT_NE(ZELTAx_MifUlC_Read(reader, 0x10, read.data()), ULC_OK);
    EXPECT_EQ(read[0], 0x77);  // nothing copied on failure
    // A refusal leaves the card to be selected again before it answers anything.
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
    EXPECT_NE(ZELTAx_MifUlC_Write4(reader, 0x10, data.data()), ULC_OK);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
    // Below AUTH0 nothing is protected.
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0x0C, read.data()), ULC_OK);

    ASSERT_EQ(ZELTAx_MifUlC_Authenticate(reader, kFactoryKey.data()), ULC_OK);
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader, 0x10, data.data()), ULC_OK);
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader, 0x10, read.data()), ULC_OK);
    EXPECT_EQ(0, std::memcmp(read.data(), data.data(), 4));

    // Re-selection ends the authenticated state.
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
    EXPECT_NE(ZELTAx_MifUlC_Read(reader, 0x10, read.data()), ULC_OK);
}

TEST_F(AuthEndToEnd, ChangedKeyReplacesTheOldOneAtReselection) {
    const Key new_key = datasheet::hex<16>("00112233445566778899AABBCCDDEEFF");
    ASSERT_EQ(ZELTAx_MifUlC_ChangeKey(reader, new_key.data()), ULC_OK);

    // Until the card is selected again it still answers to the old key (no re-select here).
    UlcAuthContext ctx;
    zelta_ulc_prepare_context(&ctx, kFactoryKey.data());
    Block rnd_b{};
    const Block rnd_a = datasheet::kRndA;
    ASSERT_EQ(ZELTAx_MifUlC_AuthenticateStep1(reader, &ctx, rnd_b.data()), ULC_OK);
    EXPECT_EQ(ZELTAx_MifUlC_AuthenticateStep2(reader, &ctx, rnd_b.data(), rnd_a.data()), ULC_OK);

    // Authenticate re-selects: from now on the new key.
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, new_key.data()), ULC_OK);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, kFactoryKey.data()), ULC_ERR_AUTH_REFUSED);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, new_key.data()), ULC_OK);
}

TEST_F(AuthEndToEnd, AThousandRandomKeysAllAuthenticateWithFreshRndA) {
    std::mt19937_64 rng(20261222);  // reproducible keys; RndA comes from the library's generator
    std::set<Block> seen;
    for (int i = 0; i < 1000; ++i) {
        Key key;
        for (uint8_t &b : key) b = static_cast<uint8_t>(rng());
        ASSERT_EQ(ZELTAx_MifUlC_ChangeKey(reader, key.data()), ULC_OK) << "round " << i;
        ASSERT_EQ(ZELTAx_MifUlC_Authenticate(reader, key.data()), ULC_OK) << "round " << i;
        seen.insert(last_rnd_a());
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
