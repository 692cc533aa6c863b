// NDEF on the emulated card through the driver: format, write, and the one safe step of
// write-and-protect, with the card pulled at every single exchange (the answer lost, power lost
// after the page was stored, power lost before) and the same step run again afterwards.
#include "ndef_card.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "card_layout.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"
#include "zeltacore_ex_test.h"

namespace {

using namespace cardwork::ndef;
using cardwork::Key;
using cardwork::KeyState;

Bytes message_with(const std::string &uri) {
    Record r;
    std::string error;
    EXPECT_TRUE(uri_record(uri, r, error)) << error;
    return encode_message({r});
}

struct Fault {
    int kind;
    const char *name;
};
constexpr Fault kFaults[] = {
    {ZELTACORE_FAULT_NO_ANSWER, "answer lost"},
    {ZELTACORE_FAULT_POWER_LOST_STORED, "power lost, page stored"},
    {ZELTACORE_FAULT_POWER_LOST_UNSTORED, "power lost, page not stored"},
};

class NdefCard : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override { ZELTAx_A_Close(reader); }
    void open() {
        if (reader != nullptr) ZELTAx_A_Close(reader);
        reader = nullptr;
        char error[256] = "";
        ASSERT_EQ(ZELTAx_A_Open("emu", &reader, error, sizeof error), 0) << error;
    }

    // The card's memory around the radio link, as a reader of the tag would take it.
    TagPages peek() {
        uint8_t m[4 * 0x30];
        EXPECT_EQ(ZELTAx_T_PeekPages(reader, 0, 0x30, m), 0);
        TagPages t;
        std::copy(m + 8, m + 12, t.page2.begin());
        std::copy(m + 12, m + 16, t.cc.begin());
        std::copy(m + 16, m + 16 + kDataAreaSize, t.area.begin());
        std::copy(m + 4 * 0x28, m + 4 * 0x29, t.page28.begin());
        return t;
    }
    // "" for an empty message, the message's bytes, or "?" and what a reader finds wrong.
    std::string message_seen() {
        const TagPages t = peek();
        const TagMessage m = read_message(t.cc, t.area);
        if (m.result == TagMessage::kEmpty) return "";
        if (m.result != TagMessage::kMessage) return "?" + m.error;
        return std::string(m.message.begin(), m.message.end());
    }
    Key key_pages_key() {
        uint8_t m[4 * 0x30];
        EXPECT_EQ(ZELTAx_T_PeekPages(reader, 0, 0x30, m), 0);
        card_layout::Memory mem{};
        std::copy(m, m + mem.size(), mem.begin());
        const auto k = card_layout::key_of(mem);
        Key key;
        std::copy(k.begin(), k.end(), key.data());
        return key;
    }

    void format() {
        TagPages t;
        ASSERT_EQ(read_tag(reader, t).status, ULC_OK);
        std::vector<PageWrite> plan;
        ASSERT_EQ(plan_format(t.cc, t.area, plan), FormatNeed::kWrite);
        ASSERT_EQ(write_pages(reader, plan).status, ULC_OK);
    }

    ReaderInstance reader = nullptr;
    const Key factory = cardwork::factory_key();
    const Key new_key = [] {
        Key k;
        for (size_t i = 0; i < 16; ++i) k.data()[i] = static_cast<uint8_t>(0x10 + 7 * i);
        return k;
    }();
    const Bytes old_message = message_with("https://old.example/a/much/longer/address/than/the/new/one");
    const Bytes new_message = message_with("https://www.new.example/x");
};

TEST_F(NdefCard, FormatThenWriteThenRunAgainWritesNothing) {
    format();
    EXPECT_EQ(peek().cc, kCc);
    EXPECT_EQ(message_seen(), "");
    const MessageWrite w = write_message(reader, new_message);
    ASSERT_EQ(w.stage, MessageWrite::kDone) << w.error;
    EXPECT_EQ(message_seen(), std::string(new_message.begin(), new_message.end()));
    const uint32_t before = ZELTAx_T_ExchangeCount(reader);
    const MessageWrite again = write_message(reader, new_message);
    EXPECT_EQ(again.stage, MessageWrite::kDone);
    EXPECT_EQ(again.planned, 0u);
    // READs of pages 0-3, 4-7 and 8-11 (the message's end and its terminator), no WRITE.
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader) - before, 3u);
}

TEST_F(NdefCard, AnUnformattedOrLockedCardIsNotWritten) {
    EXPECT_EQ(write_message(reader, new_message).stage, MessageWrite::kNotFormatted);
    format();
    const uint8_t read_only[4] = {0xE1, 0x10, 0x12, 0x0F};
    ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, 3, read_only), ULC_OK);
    const TagPages before = peek();
    EXPECT_EQ(write_message(reader, new_message).stage, MessageWrite::kReadOnly);
    EXPECT_EQ(peek().area, before.area);
}

// As a phone reads the tag: pages 0 to 3, then only the pages the TLV walk needs, so that a tag
// read-protected above its message reads, and one that is not formatted costs one READ.
TEST_F(NdefCard, TheTagIsReadAsAPhoneReadsIt) {
    TagPages t;
    uint32_t before = ZELTAx_T_ExchangeCount(reader);
    ASSERT_EQ(read_tag(reader, t).status, ULC_OK);
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader) - before, 1u);
    EXPECT_EQ(read_message(t.cc, t.area).result, TagMessage::kNotFormatted);
    format();
    ASSERT_EQ(write_message(reader, new_message).stage, MessageWrite::kDone);
    // Reading and writing protected from page 0x10 on (AUTH1 0).
    ASSERT_EQ(cardwork::write_protection(reader, 0x10, 0x00), ULC_OK);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
    before = ZELTAx_T_ExchangeCount(reader);
    const ReadResult r = read_tag(reader, t);
    ASSERT_EQ(r.status, ULC_OK) << "page " << int(r.failed_page);
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader) - before, 3u);  // pages 0-3, 4-7, 8-11
    EXPECT_EQ(read_message(t.cc, t.area).message, new_message);
    // A message that runs into the protected pages is refused at the first of them.
    ASSERT_EQ(ZELTAx_MifUlC_Authenticate(reader, factory.data()), ULC_OK);
    ASSERT_EQ(cardwork::write_protection(reader, 0x30, 0x00), ULC_OK);
    ASSERT_EQ(write_message(reader, old_message).stage, MessageWrite::kDone);
    ASSERT_EQ(cardwork::write_protection(reader, 0x08, 0x00), ULC_OK);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
    const ReadResult cut = read_tag(reader, t);
    EXPECT_EQ(cut.status, ZELTACORE_NAK);
    EXPECT_EQ(cut.failed_page, 0x08);
}

// A page of FF after the message's terminator stays as it is, and the check as a phone reads it
// finds what the plan said the tag holds.
TEST_F(NdefCard, WriteAndProtectKeepsWhatFollowsTheMessage) {
    format();
    const uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, 0x0A, ff), ULC_OK);  // after the new message's terminator
    const ProtectResult p = write_and_protect(reader, factory, new_key, new_message);
    ASSERT_EQ(p.stage, ProtectResult::kDone) << p.check_error;
    EXPECT_EQ(p.message.plan.after[4 * 6], 0xFF);
    EXPECT_EQ(peek().area[4 * 6], 0xFF);
}

struct Pull {
    Fault fault;
    uint32_t at;
};

// A card pulled at exchange `at` of writing the new message over the old one holds the old, an
// empty or the new message; running the write again leaves the new one.
TEST_F(NdefCard, AWritePulledAtAnyExchangeLeavesOldEmptyOrNewAndARerunFinishes) {
    format();
    ASSERT_EQ(write_message(reader, old_message).stage, MessageWrite::kDone);
    const uint32_t start = ZELTAx_T_ExchangeCount(reader);
    ASSERT_EQ(write_message(reader, new_message).stage, MessageWrite::kDone);
    const uint32_t exchanges = ZELTAx_T_ExchangeCount(reader) - start;
    ASSERT_GT(exchanges, 5u);  // READs, then at least length 0, the message, the length
    const std::string old_seen(old_message.begin(), old_message.end()), new_seen(new_message.begin(), new_message.end());
    for (const Fault &f : kFaults) {
        for (uint32_t at = 1; at <= exchanges; ++at) {
            SCOPED_TRACE(std::string(f.name) + " at exchange " + std::to_string(at));
            open();
            format();
            ASSERT_EQ(write_message(reader, old_message).stage, MessageWrite::kDone);
            ASSERT_EQ(ZELTAx_T_InjectFault(reader, f.kind, at, 0), 0);
            const MessageWrite cut = write_message(reader, new_message);
            EXPECT_NE(cut.stage, MessageWrite::kDone);
            const std::string now = message_seen();
            EXPECT_TRUE(now == old_seen || now.empty() || now == new_seen) << now;
            ZELTAx_T_ClearFaults(reader);
            ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);  // the card put back
            EXPECT_EQ(write_message(reader, new_message).stage, MessageWrite::kDone);
            EXPECT_EQ(message_seen(), new_seen);
        }
    }
}

// What every finished write-and-protect leaves: the message readable and parsable without a
// key, every page from 3 up refusing a write without the key, the key the new one, the
// capability container's access byte untouched.
void expect_protected_tag(NdefCard *t, ReaderInstance reader, const Bytes &message, const Key &key) {
    (void)t;
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
    TagPages seen;
    ASSERT_EQ(read_tag(reader, seen).status, ULC_OK);
    const TagMessage m = read_message(seen.cc, seen.area);
    ASSERT_EQ(m.result, TagMessage::kMessage) << m.error;
    EXPECT_EQ(m.message, message);
    EXPECT_EQ(seen.cc, kCc);
    for (uint8_t page : {uint8_t{3}, uint8_t{4}, uint8_t{0x27}, uint8_t{0x2A}, uint8_t{0x2B}, uint8_t{0x2C}}) {
        ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
        const uint8_t data[4] = {0, 0, 0, 0};
        EXPECT_NE(ZELTAx_MifUlC_Write4(reader, page, data), ULC_OK) << "page " << int(page) << " written without a key";
    }
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, key.data()), ULC_OK);
}

TEST_F(NdefCard, WriteAndProtectMakesATagPhonesReadAndOnlyTheKeyChanges) {
    format();
    const ProtectResult p = write_and_protect(reader, factory, new_key, new_message);
    ASSERT_EQ(p.stage, ProtectResult::kDone) << p.check_error;
    EXPECT_EQ(p.opened_with, KeyState::kOld);
    EXPECT_TRUE(p.protection_written);
    EXPECT_EQ(p.auth0, 0x03);
    EXPECT_EQ(p.auth1, 0x01);
    EXPECT_TRUE(key_pages_key() == new_key);
    expect_protected_tag(this, reader, new_message, new_key);
    // Run again: the card opens with the new key, and nothing is written.
    const ProtectResult again = write_and_protect(reader, factory, new_key, new_message);
    EXPECT_EQ(again.stage, ProtectResult::kDone);
    EXPECT_EQ(again.opened_with, KeyState::kNew);
    EXPECT_EQ(again.message.planned, 0u);
    EXPECT_FALSE(again.protection_written);
    EXPECT_TRUE(again.key.already_done());
}

TEST_F(NdefCard, WriteAndProtectWithAWrongKeyWritesNothing) {
    format();
    const TagPages before = peek();
    Key wrong = new_key;
    wrong.data()[0] ^= 0xFF;
    const ProtectResult p = write_and_protect(reader, wrong, new_key, new_message);
    EXPECT_EQ(p.stage, ProtectResult::kAuth);
    EXPECT_EQ(p.opened_with, KeyState::kNone);
    EXPECT_EQ(peek().area, before.area);
    EXPECT_TRUE(key_pages_key() == factory);
}

// The card pulled at each exchange of the whole step, with each kind of fault: the message is
// the old, an empty or the new one at every moment, and running the step again finishes it.
TEST_F(NdefCard, WriteAndProtectPulledAtAnyExchangeFinishesWhenRunAgain) {
    format();
    ASSERT_EQ(write_message(reader, old_message).stage, MessageWrite::kDone);
    const uint32_t start = ZELTAx_T_ExchangeCount(reader);
    ASSERT_EQ(write_and_protect(reader, factory, new_key, new_message).stage, ProtectResult::kDone);
    const uint32_t exchanges = ZELTAx_T_ExchangeCount(reader) - start;
    // Authentications, the tag read twice, message, AUTH1, AUTH0, four key pages.
    ASSERT_GT(exchanges, 20u);
    const std::string old_seen(old_message.begin(), old_message.end()), new_seen(new_message.begin(), new_message.end());
    for (const Fault &f : kFaults) {
        for (uint32_t at = 1; at <= exchanges; ++at) {
            SCOPED_TRACE(std::string(f.name) + " at exchange " + std::to_string(at) + " of " + std::to_string(exchanges));
            open();
            format();
            ASSERT_EQ(write_message(reader, old_message).stage, MessageWrite::kDone);
            ASSERT_EQ(ZELTAx_T_InjectFault(reader, f.kind, at, 0), 0);
            const ProtectResult cut = write_and_protect(reader, factory, new_key, new_message);
            const std::string now = message_seen();
            EXPECT_TRUE(now == old_seen || now.empty() || now == new_seen) << now;
            ZELTAx_T_ClearFaults(reader);
            ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
            const ProtectResult again = write_and_protect(reader, factory, new_key, new_message);
            ASSERT_EQ(again.stage, ProtectResult::kDone) << "stopped at stage " << again.stage << " (cut run: "
                                                         << cut.stage << "): " << again.check_error;
            EXPECT_TRUE(key_pages_key() == new_key);
            expect_protected_tag(this, reader, new_message, new_key);
            if (HasFailure()) return;
        }
    }
}

}  // namespace
