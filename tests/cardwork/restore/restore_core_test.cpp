// The dumps that restore reads, and its plan, as pure functions.
#include "dump_formats.h"
#include "restore_plan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using card_layout::at;
using card_layout::Memory;
using cardwork::Dump;
using cardwork::DumpFormat;
using cardwork::PlanStepKind;

std::string slurp(const std::string &name) {
    std::ifstream in(std::string(DUMPS_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Memory sample_state() {
    const std::string bytes = slurp("restored_state.bin");
    Memory m{};
    EXPECT_EQ(bytes.size(), m.size());
    std::copy(bytes.begin(), bytes.end(), m.begin());
    return m;
}

TEST(DumpFormats, EachSampleReadsAsTheSameStateWithoutItsKeyPages) {
    const struct {
        const char *file;
        DumpFormat format;
    } cases[] = {{"restored_state.bin", DumpFormat::kImage},
                 {"restored_state.nfc", DumpFormat::kFlipper},
                 {"restored_state.json", DumpFormat::kProxmarkJson}};
    for (const auto &c : cases) {
        Dump d;
        std::string error;
        ASSERT_TRUE(cardwork::parse_dump(slurp(c.file), d, error)) << c.file << ": " << error;
        EXPECT_EQ(d.format, c.format) << c.file;
        EXPECT_EQ(d.memory, sample_state()) << c.file;
    }
}

// A Flipper file of the sample state with one change made to its text.
std::string flipper_with(const std::string &from, const std::string &to) {
    std::string text = slurp("restored_state.nfc");
    const size_t at_pos = text.find(from);
    EXPECT_NE(at_pos, std::string::npos) << from;
    return text.replace(at_pos, from.size(), to);
}

std::string json_with(const std::string &from, const std::string &to) {
    std::string text = slurp("restored_state.json");
    const size_t at_pos = text.find(from);
    EXPECT_NE(at_pos, std::string::npos) << from;
    return text.replace(at_pos, from.size(), to);
}

std::string image_with(size_t offset, uint8_t value) {
    std::string bytes = slurp("restored_state.bin");
    bytes[offset] = static_cast<char>(value);
    return bytes;
}

TEST(DumpFormats, RefusesWhatIsNotAnUltralightCDumpAndSaysWhy) {
    const struct {
        const char *name;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"Flipper file of an NTAG215", flipper_with("Mifare Ultralight C", "NTAG215"), "another card: NTAG215"},
        {"Flipper file of a Classic card", flipper_with("Device type: NTAG/Ultralight", "Device type: Mifare Classic"),
         "another card: Mifare Classic"},
        {"Flipper file of another size", flipper_with("Pages total: 48", "Pages total: 45"), "has 45 pages"},
        {"Flipper page missing", flipper_with("Page 17: 00 00 00 00\n", ""), "page 17 (0x11) is missing"},
        {"Flipper page not read", flipper_with("Page 42: 10 00 00 00", "Page 42: ?? ?? ?? ??"), "was not read"},
        {"Flipper page of three bytes", flipper_with("Page 5: 72 65 73 74", "Page 5: 72 65 73"), "not four hex bytes"},
        {"Flipper page twice", flipper_with("Page 6:", "Page 5: 00 00 00 00\nPage 6:"), "given twice"},
        {"Flipper page past the end", flipper_with("Failed", "Page 48: 00 00 00 00\nFailed"), "past the card's end"},
        {"Flipper UID line of another card", flipper_with("UID: 04 E1", "UID: 04 E2"), "UID line does not match"},
        {"Flipper file of another kind", "Filetype: Flipper RFID key\nVersion: 1\n", "not of an NFC card"},
        {"Proxmark3 dump of a Classic card", json_with("\"mfu\"", "\"mfc v2\""), "FileType \"mfc v2\""},
        {"Proxmark3 dump of an EV1", json_with("\"0000000000000000\"", "\"0004030101000B03\""), "GET_VERSION"},
        {"Proxmark3 dump of 20 pages", "{\"FileType\": \"mfu\", \"blocks\": {" + [] {
             std::string b;
             for (int i = 0; i < 20; ++i) b += (i ? "," : "") + std::string("\"") + std::to_string(i) + "\": \"00000000\"";
             return b;
         }() + "}}", "has 20 pages"},
        {"Proxmark3 block of odd length", json_with("\"756C6320\"", "\"756C632\""), "block 4 is not 8 hex digits"},
        {"Proxmark3 blocks with a gap", json_with("\"9\": \"00000000\",\n", ""), "without a gap"},
        {"Proxmark3 without FileType", json_with("\"FileType\"", "\"Type\""), "no \"FileType\""},
        {"broken JSON", "{\"FileType\": \"mfu\", \"blocks\": ", "not well-formed"},
        {"an Ultralight image (64 bytes)", std::string(64, '\0'), "64 bytes"},
        {"an image with a wrong BCC0", image_with(3, 0x00), "check bytes"},
        {"an image taken without the key", image_with(at(card_layout::kPageAuth0), 0x00), "AUTH0 (page 0x2A) is 0x00"},
    };
    for (const auto &c : cases) {
        Dump d;
        std::string error;
        EXPECT_FALSE(cardwork::parse_dump(c.bytes, d, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        // Key pages are never quoted, whatever the reason.
        EXPECT_EQ(error.find("A0 A1"), std::string::npos) << c.name;
    }
}

// A field given twice would have one of its values win silently: each is refused, naming it
// and the line it is repeated on.
TEST(DumpFormats, AFieldGivenTwiceIsRefusedNamingItAndItsLine) {
    const struct {
        const char *name;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"Proxmark3 block 5 twice", json_with("\"5\": \"72657374\",", "\"5\": \"72657374\",\n    \"5\": \"00000000\","),
         "\"5\" in \"blocks\" is given twice (line 24)"},
        {"Proxmark3 blocks 5 and 05", json_with("\"5\": \"72657374\",", "\"5\": \"72657374\", \"05\": \"00000000\","),
         "\"05\" in \"blocks\" is given twice (line 23; the same field as \"5\")"},
        {"Proxmark3 FileType twice", json_with("\"FileType\": \"mfu\",", "\"FileType\": \"mfu\", \"FileType\": \"mfu\","),
         "\"FileType\" is given twice (line 3)"},
        {"Proxmark3 Card.UID twice", json_with("\"UID\": \"04E15C229A3B80\",", "\"UID\": \"04E15C229A3B80\",\n\"UID\": \"04E15C229A3B81\","),
         "\"UID\" in \"Card\" is given twice (line 6)"},
        {"Flipper Device type twice", flipper_with("UID: 04 E1", "Device type: Mifare Ultralight C\nUID: 04 E1"),
         "line 6: \"Device type\" is given twice (first on line 4)"},
        {"Flipper Pages total twice", flipper_with("Page 5:", "Pages total: 48\nPage 5:"),
         "\"Pages total\" is given twice"},
        {"Flipper page 5 twice", flipper_with("Page 6:", "Page 5: 00 00 00 00\nPage 6:"),
         "line 29: page 5 is given twice (first on line 28)"},
    };
    for (const auto &c : cases) {
        Dump d;
        std::string error;
        EXPECT_FALSE(cardwork::parse_dump(c.bytes, d, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
}

// --- The plan ---

cardwork::PlanInput onto_factory(const Memory &dump) {
    cardwork::PlanInput in;
    in.card = card_layout::factory_memory();
    for (size_t i = at(card_layout::kPageKey); i < in.card.size(); ++i) in.card[i] = 0;  // never read
    in.dump = dump;
    in.authenticated = true;
    return in;
}

TEST(RestorePlan, DataThenAuth1AndAuth0ThenTheKeyThenCounterOtpAndLocksLast) {
    cardwork::PlanInput in = onto_factory(sample_state());
    in.change_key = true;
    const cardwork::RestorePlan plan = cardwork::make_restore_plan(in);
    EXPECT_TRUE(plan.cannot.empty()) << plan.cannot[0];
    EXPECT_TRUE(plan.blocked.empty());
    std::vector<uint8_t> pages;
    for (const auto &s : plan.steps) pages.push_back(s.page);
    const std::vector<uint8_t> expected = {0x04, 0x05, 0x06, 0x07, 0x10, 0x27, 0x2B, 0x2A, 0x2C, 0x29, 0x03, 0x28, 0x02};
    EXPECT_EQ(pages, expected);
    EXPECT_TRUE(plan.irreversible());
    for (const auto &s : plan.steps) {
        const bool for_good = s.kind == PlanStepKind::kCounter || s.kind == PlanStepKind::kOtp || s.kind == PlanStepKind::kLock;
        EXPECT_EQ(!s.irreversible.empty(), for_good) << s.what;
    }
    EXPECT_EQ(cardwork::plan_writes(plan), expected.size() + 3);  // the key is four pages
    // The lock page keeps the card's BCC1 and internal byte and ORs in L4.
    EXPECT_EQ(plan.steps.back().data, (std::array<uint8_t, 4>{0x03, 0x48, 0x10, 0x00}));
    EXPECT_NE(plan.steps.back().irreversible.find("0x04"), std::string::npos) << plan.steps.back().irreversible;
}

TEST(RestorePlan, ACardInTheDumpsStateNeedsNoWrite) {
    cardwork::PlanInput in = onto_factory(sample_state());
    in.card = sample_state();
    const cardwork::RestorePlan plan = cardwork::make_restore_plan(in);
    EXPECT_TRUE(plan.empty());
    EXPECT_TRUE(plan.cannot.empty());
}

TEST(RestorePlan, WhatNoWriteCanDoIsListedAndTheRestPlanned) {
    Memory card = card_layout::factory_memory();
    const uint8_t other_uid[7] = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    Memory dump = card_layout::factory_memory(other_uid, card_layout::kFactoryKey.data());
    card[at(card_layout::kPageCounter)] = 9;                              // above the dump's
    card[at(card_layout::kPageOtp)] = 0x80;                               // a bit the dump lacks
    card[at(card_layout::kPageLock) + 3] = 0x01;                          // L8: page 0x08 locked
    card[at(card_layout::kPageLock) + 2] = 0x04;                          // BL 15-10: L10..L15 frozen clear
    dump[at(0x08)] = 0x55;                                                // a locked page that differs
    dump[at(card_layout::kPageLock) + 3] = 0x08;                          // L11: held clear by BL 15-10
    dump[at(0x05)] = 0x66;                                                // this one can be written
    cardwork::PlanInput in;
    in.card = card;
    in.dump = dump;
    in.authenticated = true;
    const cardwork::RestorePlan plan = cardwork::make_restore_plan(in);
    const char *expected[] = {"UID 04 E1 5C 22 9A 3B 80", "page 0x08 differs but is locked", "the counter: the card's is 9",
                              "OTP bits that the card has set", "pages 0x08 stay read-only", "keep clear for good: pages 0x0B"};
    std::string all;
    for (const std::string &c : plan.cannot) all += c + "\n";
    for (const char *e : expected) EXPECT_NE(all.find(e), std::string::npos) << e << " in:\n" << all;
    ASSERT_EQ(plan.steps.size(), 1u);
    EXPECT_EQ(plan.steps[0].page, 0x05);
}

TEST(RestorePlan, TheCounterIsSetOnceThenRaisedFifteenAtATime) {
    Memory dump = card_layout::factory_memory();
    dump[at(card_layout::kPageCounter)] = 40;
    cardwork::PlanInput in = onto_factory(dump);
    cardwork::RestorePlan plan = cardwork::make_restore_plan(in);
    ASSERT_EQ(plan.steps.size(), 1u);
    EXPECT_EQ(plan.steps[0].data[0], 40);
    in.card[at(card_layout::kPageCounter)] = 3;
    plan = cardwork::make_restore_plan(in);
    std::vector<uint8_t> adds;
    for (const auto &s : plan.steps) adds.push_back(s.data[0]);
    EXPECT_EQ(adds, (std::vector<uint8_t>{15, 15, 7}));
}

TEST(RestorePlan, WithoutTheKeyAPageThatAuth0CoversWhenItsTurnComesBlocksThePlan) {
    cardwork::PlanInput in = onto_factory(sample_state());
    in.authenticated = false;
    // AUTH0 becomes 0x10 before the counter (page 0x29) and the lock page 0x28 are written.
    cardwork::RestorePlan plan = cardwork::make_restore_plan(in);
    ASSERT_EQ(plan.blocked.size(), 1u);
    EXPECT_NE(plan.blocked[0].find("page 0x29"), std::string::npos) << plan.blocked[0];
    // Data alone below AUTH0 needs no key.
    Memory dump = card_layout::factory_memory();
    dump[at(0x06)] = 0x42;
    in.dump = dump;
    plan = cardwork::make_restore_plan(in);
    EXPECT_TRUE(plan.blocked.empty());
    in.change_key = true;
    plan = cardwork::make_restore_plan(in);
    ASSERT_EQ(plan.blocked.size(), 1u);
    EXPECT_NE(plan.blocked[0].find("--key"), std::string::npos) << plan.blocked[0];
}

TEST(RestorePlan, ANewKeyOnACardWhoseKeyPagesAreLockedIsBlocked) {
    cardwork::PlanInput in = onto_factory(card_layout::factory_memory());
    in.card[at(card_layout::kPageDynLock) + 1] = 0x40;  // lock bit of pages 0x2C-0x2F
    in.dump[at(card_layout::kPageDynLock) + 1] = 0x40;
    in.change_key = true;
    const cardwork::RestorePlan plan = cardwork::make_restore_plan(in);
    ASSERT_EQ(plan.blocked.size(), 1u);
    EXPECT_NE(plan.blocked[0].find("locked"), std::string::npos);
}

}  // namespace
