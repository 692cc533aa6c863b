// The safe key change against the emulated card, with power lost at each key page.
#include "keychange.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>

#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"
#include "zeltacore_ex_test.h"

namespace {

using cardwork::Key;
using cardwork::KeyState;

Key key_of(const char *hex) {
    Key k;
    EXPECT_TRUE(cardwork::parse_hex(hex, k.data(), 16)) << hex;
    return k;
}

// The four key pages as the card stores `key`: each half byte-reversed.
std::array<uint8_t, 16> stored_form(const Key &key) {
    std::array<uint8_t, 16> pages{};
    for (int i = 0; i < 8; ++i) {
        pages[static_cast<size_t>(i)] = key.data()[7 - i];
        pages[static_cast<size_t>(8 + i)] = key.data()[15 - i];
    }
    return pages;
}

class KeyChange : public ::testing::Test {
protected:
    void SetUp() override {
        char error[256] = "";
        ASSERT_EQ(ZELTAx_A_Open("emu", &reader, error, sizeof error), 0) << error;
    }
    void TearDown() override { ZELTAx_A_Close(reader); }

    std::array<uint8_t, 16> key_pages() {
        std::array<uint8_t, 16> pages{};
        EXPECT_EQ(ZELTAx_T_PeekPages(reader, 0x2C, 4, pages.data()), 0);
        return pages;
    }

    ReaderInstance reader = nullptr;
    const Key old_key = cardwork::factory_key();
    const Key new_key = key_of("00112233445566778899AABBCCDDEEFF");
};

std::array<uint8_t, 16> key_pages_of(ReaderInstance r) {
    std::array<uint8_t, 16> pages{};
    EXPECT_EQ(ZELTAx_T_PeekPages(r, 0x2C, 4, pages.data()), 0);
    return pages;
}

TEST(CandidateKey, TakesTheFirstPagesFromTheNewKeyAsTheCardStoresThem) {
    const Key cur = key_of("000102030405060708090A0B0C0D0E0F");
    const Key nxt = key_of("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
    struct Case {
        KeyState state;
        const char *expected;
    };
    // Page 0x2C holds key bytes 7..4, 0x2D 3..0, 0x2E 15..12, 0x2F 11..8.
    const Case cases[] = {
        {KeyState::kOld, "000102030405060708090A0B0C0D0E0F"},
        {KeyState::kNewPage2C, "00010203F4F5F6F708090A0B0C0D0E0F"},
        {KeyState::kNewK1, "F0F1F2F3F4F5F6F708090A0B0C0D0E0F"},
        {KeyState::kNewK1Page2E, "F0F1F2F3F4F5F6F708090A0BFCFDFEFF"},
        {KeyState::kNew, "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(cardwork::candidate_key(cur, nxt, c.state) == key_of(c.expected)) << static_cast<int>(c.state);
    }
}

TEST_F(KeyChange, WritesChecksAndReportsTheNewKey) {
    const cardwork::KeyChangeResult r = cardwork::safe_change_key(reader, old_key, new_key);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.holds, KeyState::kNew);
    EXPECT_EQ(key_pages(), stored_form(new_key));
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, old_key.data()), ULC_ERR_AUTH_REFUSED);
}

TEST_F(KeyChange, AWrongCurrentKeyWritesNothing) {
    const Key wrong = key_of("0F0E0D0C0B0A09080706050403020100");
    const cardwork::KeyChangeResult r = cardwork::safe_change_key(reader, wrong, new_key);
    EXPECT_EQ(r.auth_status, ULC_ERR_AUTH_REFUSED);
    EXPECT_EQ(r.found, KeyState::kNone);
    EXPECT_EQ(r.holds, KeyState::kUnchecked);
    EXPECT_EQ(key_pages(), stored_form(old_key));
    const cardwork::KeyChangeReport report = cardwork::describe_key_change(r);
    EXPECT_FALSE(report.ok);
    ASSERT_FALSE(report.err.empty());
    EXPECT_NE(report.err[0].find("nothing was written"), std::string::npos) << report.err[0];
}

TEST_F(KeyChange, RunAgainOnACardThatHoldsTheNewKeyWritesNothingAndSucceeds) {
    ASSERT_TRUE(cardwork::safe_change_key(reader, old_key, new_key).ok());
    const uint32_t before = ZELTAx_T_ExchangeCount(reader);
    const cardwork::KeyChangeResult r = cardwork::safe_change_key(reader, old_key, new_key);
    EXPECT_TRUE(r.already_done());
    EXPECT_EQ(r.holds, KeyState::kNew);
    EXPECT_EQ(key_pages(), stored_form(new_key));
    // Two refused candidates at most before the new key: no WRITE among them.
    EXPECT_LE(ZELTAx_T_ExchangeCount(reader) - before, 6u);
    const cardwork::KeyChangeReport report = cardwork::describe_key_change(r);
    EXPECT_TRUE(report.ok);
    ASSERT_EQ(report.out.size(), 1u);
    EXPECT_NE(report.out[0].find("already holds the new key"), std::string::npos) << report.out[0];
}

// Power lost while writing key page 0x2C + page: stored or not, the card is left holding the
// candidate with `page` (not stored) or `page + 1` (stored) new pages, and the change finds it.
struct PowerCut {
    int page;
    bool stored;
};

void PrintTo(const PowerCut &c, std::ostream *os) {
    *os << "page 0x2" << "CDEF"[c.page] << (c.stored ? " stored" : " not stored");
}

class KeyChangePowerCut : public KeyChange, public ::testing::WithParamInterface<PowerCut> {
protected:
    // Arms the case's power loss on the WRITE of its key page: the current key's authentication
    // takes two exchanges, then one WRITE per key page.
    void arm_cut(const PowerCut &cut) {
        ASSERT_EQ(ZELTAx_T_InjectFault(reader,
                                       cut.stored ? ZELTACORE_FAULT_POWER_LOST_STORED : ZELTACORE_FAULT_POWER_LOST_UNSTORED,
                                       3 + static_cast<uint32_t>(cut.page), 0),
                  0);
    }
};

TEST_P(KeyChangePowerCut, FindsTheKeyTheCardHolds) {
    const PowerCut cut = GetParam();
    ASSERT_NO_FATAL_FAILURE(arm_cut(cut));
    const cardwork::KeyChangeResult r = cardwork::safe_change_key(reader, old_key, new_key);
    const KeyState expected = static_cast<KeyState>(cut.page + (cut.stored ? 1 : 0));

    // Changed on purpose: the last page stored and only its answer lost, the new key that then
    // authenticates is a change done (it used to be reported as a failure, exit 1).
    EXPECT_EQ(r.ok(), expected == KeyState::kNew);
    EXPECT_EQ(cardwork::describe_key_change(r).ok, expected == KeyState::kNew);
    EXPECT_EQ(r.auth_status, ULC_OK);
    EXPECT_EQ(r.write_status, ZELTACORE_ERR_NO_ANSWER);
    EXPECT_EQ(r.holds, expected) << cardwork::describe_key_state(r.holds);
    const Key held = cardwork::candidate_key(old_key, new_key, expected);
    EXPECT_EQ(key_pages(), stored_form(held));
    // An independent look: the reported key authenticates, the whole old and new keys
    // authenticate only when they are the one reported.
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, held.data()), ULC_OK);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, old_key.data()) == ULC_OK, expected == KeyState::kOld);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, new_key.data()) == ULC_OK, expected == KeyState::kNew);
}

// What a cut leaves, the same change run again (as a later run of the tool does) finishes.
TEST_P(KeyChangePowerCut, RunAgainFindsTheKeyAndFinishesTheChange) {
    const PowerCut cut = GetParam();
    ASSERT_NO_FATAL_FAILURE(arm_cut(cut));
    const KeyState left = static_cast<KeyState>(cut.page + (cut.stored ? 1 : 0));
    ASSERT_EQ(cardwork::safe_change_key(reader, old_key, new_key).ok(), left == KeyState::kNew);

    const cardwork::KeyChangeResult r = cardwork::safe_change_key(reader, old_key, new_key);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.found, left) << cardwork::describe_key_state(r.found);
    EXPECT_EQ(r.already_done(), left == KeyState::kNew);
    EXPECT_EQ(key_pages(), stored_form(new_key));
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, new_key.data()), ULC_OK);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, old_key.data()), ULC_ERR_AUTH_REFUSED);

    const cardwork::KeyChangeReport report = cardwork::describe_key_change(r);
    EXPECT_TRUE(report.ok);
    EXPECT_TRUE(report.err.empty());
    const std::string said = report.out.empty() ? "" : report.out.front();
    const bool mixed = left != KeyState::kOld && left != KeyState::kNew;
    EXPECT_EQ(said.find("left by a key change cut short") != std::string::npos, mixed) << said;
}

INSTANTIATE_TEST_SUITE_P(EachKeyPage, KeyChangePowerCut,
                         ::testing::Values(PowerCut{0, false}, PowerCut{0, true}, PowerCut{1, false}, PowerCut{1, true},
                                           PowerCut{2, false}, PowerCut{2, true}, PowerCut{3, false},
                                           PowerCut{3, true}),
                         [](const ::testing::TestParamInfo<PowerCut> &info) {
                             return "Page2" + std::string(1, "CDEF"[info.param.page]) +
                                    (info.param.stored ? "Stored" : "NotStored");
                         });

TEST_F(KeyChange, ACheckThatFailsInPassingIsRetriedAndFindsTheNewKey) {
    // Exchange 7 is the first of the check's authentication: the card seems not to answer.
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_NO_ANSWER, 7, 0), 0);
    const cardwork::KeyChangeResult r = cardwork::safe_change_key(reader, old_key, new_key);
    EXPECT_EQ(r.write_status, ULC_OK);
    EXPECT_EQ(r.verify_status, ZELTACORE_ERR_NO_ANSWER);
    EXPECT_EQ(r.holds, KeyState::kNew);
}

TEST_F(KeyChange, ACardThatAcceptsNoCandidateIsReportedAsSuch) {
    // Every exchange from the check on finds no card.
    for (uint32_t n = 7; n < 7 + 2 * 6; ++n) ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_NO_ANSWER, n, 0), 0);
    const cardwork::KeyChangeResult r = cardwork::safe_change_key(reader, old_key, new_key);
    EXPECT_EQ(r.holds, KeyState::kNone);
    EXPECT_FALSE(r.ok());
}

// The card leaves the field (a PC/SC reader's "card removed") at a key page's WRITE, before the
// page reaches it, and is back at once: the change stops there, waits for the card, and says
// which key it holds.
TEST_F(KeyChange, ACardRemovedMidwayIsWaitedForAndAskedWhatItHolds) {
    for (uint32_t page = 0; page < 4; ++page) {
        SCOPED_TRACE("removed at key page " + std::to_string(page));
        ReaderInstance r = nullptr;
        ASSERT_EQ(ZELTAx_A_Open("emu", &r, nullptr, 0), 0);
        ASSERT_EQ(ZELTAx_T_InjectFault(r, ZELTACORE_FAULT_STATUS, 3 + page, ZELTACORE_ERR_CARD_REMOVED), 0);
        const cardwork::KeyChangeResult result = cardwork::safe_change_key(r, old_key, new_key);
        EXPECT_EQ(result.write_status, ZELTACORE_ERR_CARD_REMOVED);
        EXPECT_TRUE(result.card_left);
        EXPECT_FALSE(result.card_away);
        EXPECT_EQ(result.holds, static_cast<KeyState>(page)) << cardwork::describe_key_state(result.holds);
        const cardwork::KeyChangeReport report = cardwork::describe_key_change(result);
        EXPECT_FALSE(report.ok);
        std::string all;
        for (const std::string &line : report.err) all += line + "\n";
        EXPECT_NE(all.find("ZELTACORE_ERR_CARD_REMOVED"), std::string::npos) << all;
        EXPECT_NE(all.find("came back"), std::string::npos) << all;
        EXPECT_NE(all.find(cardwork::describe_key_state(result.holds)), std::string::npos) << all;
        // The same change again finishes it.
        EXPECT_TRUE(cardwork::safe_change_key(r, old_key, new_key).ok());
        ZELTAx_A_Close(r);
    }
}

// The card leaves and "another card" comes back: the emulated card keeps its UID, so the change
// is given another UID as the one it started on. The UID is read again before any retry, and
// nothing more is written; the report names both UIDs and what the first card may hold.
TEST_F(KeyChange, AnotherCardAfterARemovalStopsTheChangeBeforeAnyRetry) {
    const uint8_t started_on[7] = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    struct Case {
        uint32_t removed_at;  // exchange: 1 = the first authentication's first frame, 4 = key page 0x2D
        bool write_tried;
        int pages_written;
        const char *says;
    };
    for (const Case c : {Case{1, false, 0, "it keeps its key"}, Case{4, true, 1, "is not known"}}) {
        SCOPED_TRACE("removed at exchange " + std::to_string(c.removed_at));
        ReaderInstance r = nullptr;
        ASSERT_EQ(ZELTAx_A_Open("emu", &r, nullptr, 0), 0);
        ASSERT_EQ(ZELTAx_T_InjectFault(r, ZELTACORE_FAULT_STATUS, c.removed_at, ZELTACORE_ERR_CARD_REMOVED), 0);
        const uint32_t before = ZELTAx_T_ExchangeCount(r);
        const cardwork::KeyChangeResult result = cardwork::safe_change_key(r, old_key, new_key, started_on);
        EXPECT_TRUE(result.other_card);
        ASSERT_TRUE(result.other_uid_known);
        EXPECT_EQ(0, std::memcmp(result.other_uid, "\x04\xE1\x5C\x22\x9A\x3B\x80", 7));
        EXPECT_EQ(result.write_tried, c.write_tried);
        // Up to the removal, then one READ of the UID, and nothing after it.
        EXPECT_EQ(ZELTAx_T_ExchangeCount(r) - before, c.removed_at + 1);
        std::array<uint8_t, 16> expected = stored_form(old_key);
        const std::array<uint8_t, 16> fresh = stored_form(new_key);
        std::memcpy(expected.data(), fresh.data(), 4 * static_cast<size_t>(c.pages_written));
        EXPECT_EQ(key_pages_of(r), expected);
        const cardwork::KeyChangeReport report = cardwork::describe_key_change(result);
        EXPECT_FALSE(report.ok);
        std::string all;
        for (const std::string &line : report.err) all += line + "\n";
        EXPECT_NE(all.find("another card (UID 04 E1 5C 22 9A 3B 80) came back instead of the card this change-key "
                           "started on (UID 04 11 22 33 44 55 66)"),
                  std::string::npos) << all;
        EXPECT_NE(all.find(c.says), std::string::npos) << all;
        EXPECT_TRUE(report.out.empty());
        ZELTAx_A_Close(r);
    }
}

// The failed run's own messages: each says which key the card holds, and the way on that they
// name is the same command, which works from every state.
TEST_P(KeyChangePowerCut, TheFailureSaysWhatTheCardHoldsAndHowToFinish) {
    const PowerCut cut = GetParam();
    ASSERT_NO_FATAL_FAILURE(arm_cut(cut));
    const cardwork::KeyChangeResult r = cardwork::safe_change_key(reader, old_key, new_key);
    const cardwork::KeyChangeReport report = cardwork::describe_key_change(r);
    // Changed on purpose: the last page stored, the new key authenticates: done, with a note.
    if (r.holds == KeyState::kNew) {
        EXPECT_TRUE(report.ok);
        EXPECT_TRUE(report.err.empty());
        ASSERT_EQ(report.out.size(), 2u);
        EXPECT_NE(report.out[0].find("did not answer every write of the key"), std::string::npos) << report.out[0];
        return;
    }
    EXPECT_FALSE(report.ok);
    ASSERT_EQ(report.err.size(), 2u);
    EXPECT_NE(report.err[1].find(cardwork::describe_key_state(r.holds)), std::string::npos) << report.err[1];
    EXPECT_EQ(report.err[1].find("as --key"), std::string::npos) << report.err[1];
    if (r.holds != KeyState::kNew) {
        EXPECT_NE(report.err[1].find("run the same change-key again (the same --key and --new-key)"), std::string::npos)
            << report.err[1];
    }
}

// A run that finishes a cut-short change may itself be cut short, at any exchange: whatever it
// leaves is again one of the candidates, and one more run finishes the change.
TEST(KeyChangeCutTwice, AThirdRunFinishesFromEveryState) {
    const Key old_key = cardwork::factory_key();
    const Key new_key = key_of("00112233445566778899AABBCCDDEEFF");
    int second_cuts_that_failed = 0;
    for (int first = 0; first < 4; ++first) {
        for (uint32_t nth = 1; nth <= 24; ++nth) {
            for (const int fault : {ZELTACORE_FAULT_POWER_LOST_STORED, ZELTACORE_FAULT_POWER_LOST_UNSTORED}) {
                SCOPED_TRACE("first cut at page " + std::to_string(first) + ", second at exchange " +
                             std::to_string(nth) + (fault == ZELTACORE_FAULT_POWER_LOST_STORED ? " stored" : " not stored"));
                ReaderInstance reader = nullptr;
                ASSERT_EQ(ZELTAx_A_Open("emu", &reader, nullptr, 0), 0);
                ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_POWER_LOST_STORED, 3 + static_cast<uint32_t>(first), 0), 0);
                cardwork::safe_change_key(reader, old_key, new_key);
                ASSERT_EQ(ZELTAx_T_InjectFault(reader, fault, nth, 0), 0);
                const cardwork::KeyChangeResult second = cardwork::safe_change_key(reader, old_key, new_key);
                if (!second.ok()) ++second_cuts_that_failed;
                // Whatever the second run left, it said which candidate it is, and it is on the card.
                if (second.holds != KeyState::kNone && second.holds != KeyState::kUnchecked) {
                    std::array<uint8_t, 16> pages{};
                    ASSERT_EQ(ZELTAx_T_PeekPages(reader, 0x2C, 4, pages.data()), 0);
                    EXPECT_EQ(pages, stored_form(cardwork::candidate_key(old_key, new_key, second.holds)));
                }
                ZELTAx_T_ClearFaults(reader);
                const cardwork::KeyChangeResult third = cardwork::safe_change_key(reader, old_key, new_key);
                EXPECT_TRUE(third.ok());
                std::array<uint8_t, 16> pages{};
                ASSERT_EQ(ZELTAx_T_PeekPages(reader, 0x2C, 4, pages.data()), 0);
                EXPECT_EQ(pages, stored_form(new_key));
                ZELTAx_A_Close(reader);
            }
        }
    }
    // The cuts did land in the second run's writes, not only after it.
    EXPECT_GT(second_cuts_that_failed, 0);
}

// A save that fails (ZELTACORE_ERR_IO) undoes only the page being written: the pages before it
// stay new, so the message must not say the card was left unchanged, and running again finishes.
TEST_F(KeyChange, AFailedSaveMidwayIsReportedAsAPartialChangeAndRunAgainFinishes) {
    // Exchange 5 is the WRITE of page 0x2E; the driver answers as when the image cannot be saved.
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_STATUS, 5, ZELTACORE_ERR_IO), 0);
    const cardwork::KeyChangeResult r = cardwork::safe_change_key(reader, old_key, new_key);
    EXPECT_EQ(r.write_status, ZELTACORE_ERR_IO);
    EXPECT_EQ(r.holds, KeyState::kNewK1);
    EXPECT_EQ(key_pages(), stored_form(cardwork::candidate_key(old_key, new_key, KeyState::kNewK1)));
    const cardwork::KeyChangeReport report = cardwork::describe_key_change(r);
    std::string all;
    for (const std::string &line : report.err) all += line + "\n";
    EXPECT_NE(all.find("ZELTACORE_ERR_IO"), std::string::npos) << all;
    EXPECT_EQ(all.find("unchanged"), std::string::npos) << all;
    EXPECT_NE(all.find("new K1 with old K2"), std::string::npos) << all;
    EXPECT_NE(all.find("run the same change-key again"), std::string::npos) << all;

    const cardwork::KeyChangeResult again = cardwork::safe_change_key(reader, old_key, new_key);
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(again.found, KeyState::kNewK1);
    EXPECT_EQ(key_pages(), stored_form(new_key));
}

}  // namespace
