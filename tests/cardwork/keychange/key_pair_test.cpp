// The two-keys setup of a key change: the same-key refusal before and after the UID, on the
// emulated card (factory UID), with div: keys checked against the derivation itself.
#include "key_pair.h"

#include <gtest/gtest.h>

#include <cstring>

#include "card_layout.h"
#include "zeltacore_ex.h"

namespace {

using cardwork::GivenKey;
using cardwork::Key;
using cardwork::KeyPair;
using cardwork::KeyPairResult;

GivenKey plain(const char *hex) {
    GivenKey g;
    EXPECT_TRUE(cardwork::parse_hex(hex, g.key.data(), 16)) << hex;
    return g;
}

KeyPair pair(const GivenKey &current, const GivenKey &next) {
    KeyPair keys;
    keys.current_given = current;
    keys.next_given = next;
    return keys;
}

GivenKey derived(const char *master_hex, uint8_t data) {
    GivenKey g = plain(master_hex);
    g.derive = true;
    g.data[0] = data;
    g.data_len = 1;
    return g;
}

constexpr const char *kKeyA = "00112233445566778899AABBCCDDEEFF";
constexpr const char *kKeyAParity = "01102332455467768998ABBACDDCEFFE";  // kKeyA with every lowest bit flipped
constexpr const char *kMaster = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";

TEST(KeyPair, TheSameKeyIsKnownBeforeTheUidWhereItCanBe) {
    const struct {
        const char *name;
        GivenKey current, next;
        bool same;
    } cases[] = {
        {"two plain keys equal up to parity", plain(kKeyA), plain(kKeyAParity), true},
        {"two plain keys that differ", plain(kKeyA), plain(kMaster), false},
        {"one master, the same data", derived(kMaster, 1), derived(kMaster, 1), true},
        {"one master, other data", derived(kMaster, 1), derived(kMaster, 2), false},
        {"a plain key and a derived one: not known yet", plain(kKeyA), derived(kMaster, 1), false},
    };
    for (const auto &c : cases) {
        KeyPair keys = pair(c.current, c.next);
        EXPECT_EQ(cardwork::same_key_given(keys), c.same) << c.name;
    }
}

class KeyPairOnACard : public ::testing::Test {
protected:
    void SetUp() override {
        char error[256] = "";
        ASSERT_EQ(ZELTAx_A_Open("emu", &reader, error, sizeof error), 0) << error;
    }
    void TearDown() override { ZELTAx_A_Close(reader); }
    ReaderInstance reader = nullptr;
};

TEST_F(KeyPairOnACard, BothKeysComeFromTheOneUid) {
    KeyPair keys = pair(plain(kKeyA), derived(kMaster, 1));
    Status s = -1;
    ASSERT_EQ(cardwork::resolve_key_pair(reader, keys, s), KeyPairResult::kReady);
    EXPECT_EQ(s, ULC_OK);
    EXPECT_EQ(std::memcmp(keys.uid, card_layout::kFactoryUid.data(), 7), 0);
    EXPECT_TRUE(keys.current == plain(kKeyA).key);
    EXPECT_TRUE(keys.next == keys.next_given.for_card(card_layout::kFactoryUid.data()));
}

TEST_F(KeyPairOnACard, ADerivedKeyThatIsTheCurrentOneIsRefusedOnceTheUidIsRead) {
    // The plain key given is this card's derived key, with a parity bit changed.
    GivenKey next = derived(kMaster, 1);
    Key same = next.for_card(card_layout::kFactoryUid.data());
    same.data()[0] ^= 1;
    GivenKey current;
    current.key = same;
    KeyPair keys = pair(current, next);
    ASSERT_FALSE(cardwork::same_key_given(keys));
    Status s = -1;
    EXPECT_EQ(cardwork::resolve_key_pair(reader, keys, s), KeyPairResult::kSameKey);
}

TEST_F(KeyPairOnACard, AFailedReadOfTheUidStopsBeforeAnyKeyIsDerived) {
    uint8_t pages[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader, 0x30, pages), ZELTACORE_NAK);  // past the last page: the card falls silent
    KeyPair keys = pair(plain(kKeyA), derived(kMaster, 1));
    Status s = ULC_OK;
    EXPECT_EQ(cardwork::resolve_key_pair(reader, keys, s), KeyPairResult::kUidRead);
    EXPECT_NE(s, ULC_OK);
}

}  // namespace
