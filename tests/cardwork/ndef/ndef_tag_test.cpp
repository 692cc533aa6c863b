// The card as a Type 2 Tag: the capability container, the TLV walk, and the plans for format,
// write and lock, checked the way a reader would see the card after every single page write.
#include "ndef_tag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cardwork::ndef;

Area area_of(const Bytes &start) {
    Area a{};
    std::copy(start.begin(), start.end(), a.begin());
    return a;
}

// A message of `n` bytes: one MIME record whose payload fills it.
Bytes message_of(size_t n, uint8_t fill) {
    Record r;
    std::string error;
    const std::string type = "a/b";
    EXPECT_TRUE(mime_record(type, Bytes(n - 3 - type.size(), fill), r, error));
    Bytes m = encode_message({r});
    EXPECT_EQ(m.size(), n);
    return m;
}

// What a reader finds: the message bytes, "" for an empty one, "?" for anything else.
std::string seen(const Area &a) {
    const TagMessage m = read_message(kCc, a);
    if (m.result == TagMessage::kEmpty) return "";
    if (m.result != TagMessage::kMessage) return "?" + m.error;
    return std::string(m.message.begin(), m.message.end());
}

TEST(NdefCc, PageThreeAsFormatSeesIt) {
    EXPECT_EQ(cc_state({0, 0, 0, 0}), CcState::kBlank);
    EXPECT_EQ(cc_state(kCc), CcState::kFormatted);
    EXPECT_EQ(cc_state({0xE1, 0x11, 0x06, 0x0F}), CcState::kFormatted);
    EXPECT_EQ(cc_state({0xE1, 0x20, 0x12, 0x00}), CcState::kOther);  // a mapping version of another major
    EXPECT_EQ(cc_state({0x00, 0x00, 0x00, 0x01}), CcState::kOther);
    const Cc c = cc_info({0xE1, 0x10, 0xFF, 0x0F});
    EXPECT_EQ(c.data_area, kDataAreaSize);  // capped at what this card has
    EXPECT_TRUE(c.read_only);
    EXPECT_EQ(kMaxMessage, 142u);
}

TEST(NdefTlv, TheWalkSkipsWhatAReaderSkips) {
    struct Case {
        const char *why;
        Bytes start;
        TlvScan::Result result;
        size_t tlv, value, length;
    };
    const Case cases[] = {
        {"format's layout", {0x03, 0x00, 0xFE}, TlvScan::kNdef, 0, 2, 0},
        {"NULL TLVs first", {0x00, 0x00, 0x03, 0x01, 0xD0, 0xFE}, TlvScan::kNdef, 2, 4, 1},
        {"a lock control TLV first", {0x01, 0x03, 0xA0, 0x10, 0x44, 0x03, 0x02, 0xD0, 0x00}, TlvScan::kNdef, 5, 7, 2},
        {"three-byte length", {0x03, 0xFF, 0x00, 0x05}, TlvScan::kNdef, 0, 4, 5},
        {"terminator first", {0xFE, 0x03, 0x00}, TlvScan::kNoNdef, 0, 0, 0},
        {"nothing but NULL", {}, TlvScan::kNoNdef, kDataAreaSize, 0, 0},
        {"length past the area", {0x03, 0x90}, TlvScan::kMalformed, 0, 0, 0},
        {"three-byte length past the area", {0x03, 0xFF, 0x01, 0x00}, TlvScan::kMalformed, 0, 0, 0},
        {"a proprietary TLV past the area", {0xFD, 0xFF, 0xFF, 0xFF}, TlvScan::kMalformed, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const TlvScan s = scan_tlvs(area_of(c.start));
        EXPECT_EQ(s.result, c.result) << c.why << ": " << s.error;
        if (s.result == TlvScan::kMalformed) {
            EXPECT_FALSE(s.error.empty()) << c.why;
            continue;
        }
        EXPECT_EQ(s.tlv, c.tlv) << c.why;
        if (s.result == TlvScan::kNdef) {
            EXPECT_EQ(s.value, c.value) << c.why;
            EXPECT_EQ(s.length, c.length) << c.why;
        }
    }
    Area last{};
    last[kDataAreaSize - 1] = 0x03;  // a tag with no room for its length
    EXPECT_EQ(scan_tlvs(last).result, TlvScan::kMalformed);
    // A container that declares less than the card has: the walk ends there.
    EXPECT_EQ(scan_tlvs(area_of({0x00, 0x00, 0x03, 0x00}), 2).result, TlvScan::kNoNdef);
}

// After every prefix of the plan (each page write lands whole or not at all, whenever the card
// is pulled), a reader sees the old message, an empty one or the new one, never anything else;
// the whole plan leaves the new one; and running it again writes nothing.
TEST(NdefWritePlan, APulledCardHoldsTheOldAnEmptyOrTheNewMessage) {
    struct Case {
        const char *why;
        Bytes start;
        Bytes message;
    };
    Bytes withLock = {0x01, 0x03, 0xA0, 0x10, 0x44, 0x03, 0x00, 0xFE};  // NDEF TLV at byte 5
    Bytes oldAt5 = withLock;
    oldAt5[6] = 20;
    const Bytes old20 = message_of(20, 0x11);
    oldAt5.resize(7);
    oldAt5.insert(oldAt5.end(), old20.begin(), old20.end());
    oldAt5.push_back(0xFE);
    Bytes longOld = {0x03, 100};
    const Bytes old100 = message_of(100, 0x22);
    longOld.insert(longOld.end(), old100.begin(), old100.end());
    Bytes threeByte = {0x03, 0xFF, 0x00, 30};
    const Bytes old30 = message_of(30, 0x33);
    threeByte.insert(threeByte.end(), old30.begin(), old30.end());
    Bytes shortOld = {0x03, 10};
    const Bytes old10 = message_of(10, 0x66);
    shortOld.insert(shortOld.end(), old10.begin(), old10.end());
    shortOld.push_back(0xFE);
    const Case cases[] = {
        {"a formatted card", {0x03, 0x00, 0xFE}, message_of(40, 0x44)},
        {"the largest message", {0x03, 0x00, 0xFE}, message_of(142, 0x45)},
        {"a shorter message over a longer one", longOld, message_of(10, 0x46)},
        {"a longer message over a shorter one", shortOld, message_of(120, 0x47)},
        {"the TLV after a lock control TLV", oldAt5, message_of(30, 0x48)},
        {"the length byte in the next page", withLock, message_of(9, 0x49)},
        {"a terminator only", {0xFE}, message_of(12, 0x4A)},
        {"an old three-byte length", threeByte, message_of(31, 0x4B)},
        {"a message that differs in one byte", longOld, [&] {
             Bytes m = old100;
             m[60] ^= 1;
             return m;
         }()},
    };
    for (const Case &c : cases) {
        const Area before = area_of(c.start);
        const std::string old_seen = seen(before);
        // Every start is a tag a reader takes for one (the terminator-only one has no message).
        ASSERT_TRUE(old_seen.empty() || old_seen[0] != '?' || c.start[0] == 0xFE) << c.why << ": " << old_seen;
        const TlvScan s = scan_tlvs(before);
        std::vector<PageWrite> plan;
        std::string error;
        ASSERT_TRUE(plan_message(before, s.tlv, c.message, plan, error)) << c.why << ": " << error;
        const std::string new_seen(c.message.begin(), c.message.end());
        Area a = before;
        for (size_t i = 0; i < plan.size(); ++i) {
            a = apply_plan(a, {plan[i]});
            const std::string now = seen(a);
            const bool allowed = now == new_seen ? i + 1 == plan.size() : (now.empty() || now == old_seen);
            EXPECT_TRUE(allowed) << c.why << ": after write " << i + 1 << " of " << plan.size() << " (page "
                                 << int(plan[i].page) << ") a reader sees " << now.size() << " bytes: " << now;
        }
        EXPECT_EQ(seen(a), new_seen) << c.why;
        // Only pages that change, each at most twice (the length page: emptied, then the length).
        for (size_t i = 0; i < plan.size(); ++i) {
            int times = 0;
            for (const PageWrite &w : plan) times += w.page == plan[i].page;
            EXPECT_LE(times, 2) << c.why;
        }
        std::vector<PageWrite> again;
        ASSERT_TRUE(plan_message(a, scan_tlvs(a).tlv, c.message, again, error));
        EXPECT_TRUE(again.empty()) << c.why << ": a rerun writes " << again.size() << " pages";
    }
}

TEST(NdefWritePlan, TheFirstWriteEmptiesAndTheLastSetsTheLength) {
    const Area before = area_of({0x03, 0x05, 0xD0, 0, 0, 0, 0, 0xFE});
    std::vector<PageWrite> plan;
    std::string error;
    const Bytes m = message_of(20, 0x55);
    ASSERT_TRUE(plan_message(before, 0, m, plan, error));
    ASSERT_GE(plan.size(), 3u);
    EXPECT_EQ(plan.front(), (PageWrite{4, {0x03, 0x00, m[0], m[1]}}));
    EXPECT_EQ(plan.back(), (PageWrite{4, {0x03, 20, m[0], m[1]}}));
    // Page 9 holds the terminator after the 22 bytes of TLV; pages past it stay as they are.
    EXPECT_EQ(plan[plan.size() - 2].page, 9);
}

TEST(NdefWritePlan, AMessageThatDoesNotFitIsRefusedWithBothSizes) {
    const Area formatted = area_of({0x03, 0x00, 0xFE});
    std::vector<PageWrite> plan;
    std::string error;
    EXPECT_FALSE(plan_message(formatted, 0, message_of(143, 1), plan, error));
    EXPECT_NE(error.find("143"), std::string::npos) << error;
    EXPECT_NE(error.find("142"), std::string::npos) << error;
    // 142 fills the area: no terminator; 141 leaves room for one.
    ASSERT_TRUE(plan_message(formatted, 0, message_of(142, 1), plan, error));
    EXPECT_EQ(apply_plan(formatted, plan)[kDataAreaSize - 1], message_of(142, 1).back());
    ASSERT_TRUE(plan_message(formatted, 0, message_of(141, 1), plan, error));
    EXPECT_EQ(apply_plan(formatted, plan)[kDataAreaSize - 1], kTlvTerminator);
    EXPECT_FALSE(plan_message(formatted, 5, message_of(142, 1), plan, error));
    EXPECT_NE(error.find("137"), std::string::npos) << error;
}

// The plan from page 3 and the area as read: room and placement from the declared area.
TEST(NdefWritePlan, RoomAndPlaceComeFromTheCapabilityContainer) {
    const Page cc144 = kCc, cc48 = {0xE1, 0x10, 0x06, 0x00}, cc16 = {0xE1, 0x10, 0x02, 0x00};
    const struct {
        const char *why;
        Page cc;
        Bytes area;
        size_t message;
        MessagePlan::Result result;
        size_t tlv;
        const char *says;  // in the error
    } cases[] = {
        {"all 144 bytes", cc144, {0x03, 0x00, 0xFE}, 142, MessagePlan::kPlanned, 0, ""},
        {"one byte too many", cc144, {0x03, 0x00, 0xFE}, 143, MessagePlan::kTooBig, 0, "143 bytes; the tag holds at most 142"},
        {"48 declared", cc48, {0x03, 0x00, 0xFE}, 97, MessagePlan::kTooBig, 0, "at most 46 (its capability container declares a data area of 48"},
        {"48 declared, 46 fit", cc48, {0x03, 0x00, 0xFE}, 46, MessagePlan::kPlanned, 0, ""},
        {"16 declared, no TLV in them", cc16, {}, 8, MessagePlan::kTooBig, 16, "no room left"},
        {"16 declared, the terminator last", cc16, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFE},
         8, MessagePlan::kTooBig, 15, "no room left"},
        {"a lock control TLV first", cc16, {0x01, 0x03, 0xA0, 0x10, 0x44, 0x03, 0x00, 0xFE}, 10, MessagePlan::kTooBig, 5,
         "byte 5"},
        {"read-only", {0xE1, 0x10, 0x12, 0x0F}, {0x03, 0x00, 0xFE}, 8, MessagePlan::kReadOnly, 0, "refuses writing"},
        {"not formatted", {0, 0, 0, 0}, {}, 8, MessagePlan::kNotFormatted, 0, "not formatted"},
        {"a TLV past the declared area", cc16, {0x03, 0x20}, 8, MessagePlan::kMalformed, 0, "more than the data area"},
    };
    for (const auto &c : cases) {
        const MessagePlan p = plan_message(c.cc, area_of(c.area), message_of(c.message, 7));
        EXPECT_EQ(p.result, c.result) << c.why << ": " << p.error;
        EXPECT_EQ(p.tlv, c.tlv) << c.why;
        EXPECT_NE(p.error.find(c.says), std::string::npos) << c.why << ": " << p.error;
        if (p.result != MessagePlan::kPlanned) {
            EXPECT_TRUE(p.writes.empty()) << c.why;
            continue;
        }
        // Nothing written past the declared area, and the pages after are the plan's.
        for (const PageWrite &w : p.writes) EXPECT_LT((w.page - kFirstDataPage) * 4u, p.area_size) << c.why;
        EXPECT_EQ(apply_plan(area_of(c.area), p.writes), p.after) << c.why;
        EXPECT_EQ(read_message(c.cc, p.after).message, message_of(c.message, 7)) << c.why;
    }
}

// What the tag holds after the write, which every check compares with: the bytes after the
// terminator stay as they were (a page of FF after the message is not cleared).
TEST(NdefWritePlan, ThePagesAfterTheWriteKeepWhatFollowsTheTerminator) {
    Area area = area_of({0x03, 0x00, 0xFE, 0x00});
    for (size_t i = 8; i < 16; ++i) area[i] = 0xFF;
    const Bytes m = message_of(8, 1);
    const MessagePlan p = plan_message(kCc, area, m);
    ASSERT_EQ(p.result, MessagePlan::kPlanned) << p.error;
    EXPECT_EQ(p.end, 11u);  // 03 08, eight bytes, FE
    EXPECT_EQ(p.after[10], kTlvTerminator);
    EXPECT_EQ(p.after[11], 0xFF);
    for (size_t i = 12; i < 16; ++i) EXPECT_EQ(p.after[i], 0xFF) << i;
    // The older form plans the same writes for the full area.
    std::vector<PageWrite> old;
    std::string error;
    ASSERT_TRUE(plan_message(area, 0, m, old, error));
    EXPECT_EQ(old, p.writes);
    // On the card as written, the plan is nothing, and the pages after are those it holds.
    const MessagePlan again = plan_message(kCc, p.after, m);
    EXPECT_TRUE(again.writes.empty());
    EXPECT_EQ(again.after, p.after);
}

TEST(NdefFormatPlan, TheTlvGoesBeforeTheContainerAndOtherBitsAreRefused) {
    std::vector<PageWrite> plan;
    Area user{};
    user.fill(0x5A);
    EXPECT_EQ(plan_format({0, 0, 0, 0}, user, plan), FormatNeed::kWrite);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0], (PageWrite{4, kEmptyNdefPage}));
    EXPECT_EQ(plan[1], (PageWrite{3, kCc}));
    EXPECT_EQ(seen(apply_plan(user, plan)), "");
    // Pulled after the TLV: page 3 is still blank, so the rerun writes both.
    EXPECT_EQ(plan_format(kCc, area_of({0x03, 0x00, 0xFE}), plan), FormatNeed::kAlready);
    EXPECT_TRUE(plan.empty());
    EXPECT_EQ(plan_format(kCc, area_of({0x03, 0x90}), plan), FormatNeed::kWrite);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].page, 4);
    for (const Page &other : {Page{0xE1, 0x10, 0x06, 0x00}, Page{0xE1, 0x10, 0x12, 0x0F}, Page{0, 0, 0x80, 0}}) {
        EXPECT_EQ(plan_format(other, user, plan), FormatNeed::kRefuse);
        EXPECT_TRUE(plan.empty());
    }
}

TEST(NdefLockPlan, ContainerFirstThenTheDataAreaLockBits) {
    const Page page2 = {0x31, 0x48, 0x00, 0x00};
    const std::vector<PageWrite> plan = plan_lock(page2, kCc, {0, 0, 0, 0});
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0], (PageWrite{3, {0xE1, 0x10, 0x12, 0x0F}}));
    EXPECT_EQ(plan[1], (PageWrite{0x28, {0xFF, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(plan[2], (PageWrite{0x02, {0x31, 0x48, 0xFF, 0xFF}}));
    EXPECT_TRUE(plan_lock({0x31, 0x48, 0xFF, 0xFF}, {0xE1, 0x10, 0x12, 0x0F}, {0xFF, 0x00, 0, 0}).empty());
    // Half done: what is left, in the same order.
    const std::vector<PageWrite> rest = plan_lock(page2, {0xE1, 0x10, 0x12, 0x0F}, {0xFF, 0, 0, 0});
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].page, 0x02);
}

TEST(NdefRead, EachKindOfTagSaysWhatItIs) {
    struct Case {
        const char *why;
        Page cc;
        Bytes start;
        TagMessage::Result result;
    };
    const Case cases[] = {
        {"blank", {0, 0, 0, 0}, {}, TagMessage::kNotFormatted},
        {"other bits", {0x00, 0x01, 0, 0}, {}, TagMessage::kNotFormatted},
        {"read access proprietary", {0xE1, 0x10, 0x12, 0x80}, {0x03, 0x00}, TagMessage::kReadProtected},
        {"empty", kCc, {0x03, 0x00, 0xFE}, TagMessage::kEmpty},
        {"no NDEF TLV", kCc, {0xFE}, TagMessage::kMalformedTlv},
        {"TLV past the area", kCc, {0x03, 0xF0}, TagMessage::kMalformedTlv},
        {"malformed message", kCc, {0x03, 0x03, 0xD1, 0x01, 0x05}, TagMessage::kMalformedMessage},
        {"a message", kCc, {0x03, 0x05, 0xD1, 0x01, 0x01, 0x55, 0x00}, TagMessage::kMessage},
        {"read-only tags read", {0xE1, 0x10, 0x12, 0x0F}, {0x03, 0x05, 0xD1, 0x01, 0x01, 0x55, 0x00},
         TagMessage::kMessage},
    };
    for (const Case &c : cases) {
        const TagMessage m = read_message(c.cc, area_of(c.start));
        EXPECT_EQ(m.result, c.result) << c.why << ": " << m.error;
        EXPECT_EQ(m.result == TagMessage::kMessage, m.error.empty()) << c.why;
        EXPECT_EQ(m.result == TagMessage::kMessage, !m.records.empty()) << c.why;
    }
}

}  // namespace
