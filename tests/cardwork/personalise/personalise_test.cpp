// ulc personalise's core: recipes refused by name before any reader, the journal read back and
// never torn, and one card's run on the emulated card, with the card pulled at every exchange
// and finished when it comes back.
#include "journal.h"
#include "personalise.h"
#include "recipe.h"
#include "recipe_ndef.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "card_layout.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"
#include "zeltacore_ex_test.h"

namespace {

using namespace cardwork;

// The recipes' NDEF records go through ulc ndef's builders, as in the tool.
const NdefEncoder fake_ndef = encode_ndef_records;

std::string temp_dir() {
    char tmpl[] = "/tmp/ulc-personalise-XXXXXX";
    const char *d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    return d;
}

void put_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}
std::string get_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}


TEST(Recipe, MalformedRecipesAreRefusedNamingTheField) {
    struct Case {
        const char *recipe;
        const char *error;
    };
    const Case cases[] = {
        {"[1]", "JSON object"},
        {"{", "not JSON"},
        {R"({"new_key": "factory", "key_version": 999999999999e999})", "not JSON"},  // once a crash
        {R"({"new_key": "factory", "key_version": 1, "colour": "red"})", "unknown field \"colour\""},
        {R"({"key_version": 1})", "\"new_key\" is missing"},
        {R"({"new_key": "factory"})", "\"key_version\" is missing"},
        {R"({"new_key": "factory", "key_version": -1})", "\"key_version\""},
        {R"({"new_key": "factory", "key_version": 1.5})", "\"key_version\""},
        {R"({"new_key": "password", "key_version": 1})", "\"new_key\": not a key source"},
        {R"({"new_key": "factory", "key_now": 3, "key_version": 1})", "\"key_now\" must be"},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x26": "0011223"}})", "not 8 hex digits"},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x26": "0011223G"}})", "not 8 hex digits"},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x26": 5}})", "must be a string"},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x30": "00112233"}})", "outside the card"},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"300": "00112233"}})", "outside the card"},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"page": "00112233"}})", "not a page number"},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x01": "00112233"}})", "UID"},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x03": "00112233"}})", "under \"irreversible\""},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x02": "00112233"}})", "under \"irreversible\""},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x28": "00112233"}})", "under \"irreversible\""},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x2A": "00112233"}})", "\"auth0\""},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x2D": "00112233"}})", "\"new_key\""},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x29": "00112233"}})", "counter"},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x26": "00112233", "38": "00112233"}})", "twice"},
        {R"({"new_key": "factory", "key_version": 1, "auth0": "0x04"})", "go together"},
        {R"({"new_key": "factory", "key_version": 1, "auth0": "0x02", "auth1": "write-only"})", "0x03 to 0x30"},
        {R"({"new_key": "factory", "key_version": 1, "auth0": "0x31", "auth1": "write-only"})", "0x03 to 0x30"},
        {R"({"new_key": "factory", "key_version": 1, "auth0": "0x10", "auth1": "writeonly"})", "\"auth1\" must be"},
        {R"({"new_key": "factory", "key_version": 1, "irreversible": {"otp": "01000000"}})", "list of steps"},
        {R"({"new_key": "factory", "key_version": 1, "irreversible": [{"burn": true}]})", "unknown irreversible step \"burn\""},
        {R"({"new_key": "factory", "key_version": 1, "irreversible": [{"otp": "01"}]})", "\"otp\""},
        {R"({"new_key": "factory", "key_version": 1, "irreversible": [{"otp": "01000000"}, {"otp": "02000000"}]})",
         "twice"},
        {R"({"new_key": "factory", "key_version": 1, "irreversible": [{"lock": ["0x10"]}]})", "name the whole range"},
        {R"({"new_key": "factory", "key_version": 1, "irreversible": [{"lock": ["0x00"]}]})", "no lock bit"},
        {R"({"new_key": "factory", "key_version": 1, "irreversible": [{"lock": ["0x08-0x04"]}]})", "ends before"},
        {R"({"new_key": "factory", "key_version": 1, "div_data": "0102"})", "no key is div:"},
        {R"({"new_key": "div:factory", "key_version": 1, "div_data": "010"})", "\"div_data\""},
        {R"({"new_key": "factory", "key_version": 1, "ndef": []})", "non-empty list"},
        {R"({"new_key": "factory", "key_version": 1, "ndef": [{"uri": "https://example.com/t"}],
             "pages": {"0x05": "00112233"}})",
         "page 0x05 is part of the NDEF message"},
        {R"({"new_key": "factory", "key_version": 1, "ndef": [{"uri": "https://example.com/t"}],
             "auth0": "0x05", "auth1": "read-write"})",
         "hides the NDEF message"},
        {R"({"new_key": "factory", "key_version": 1, "ndef": [{"uri": "https://example.com/t"}]})",
         "capability container"},
        {R"({"new_key": "factory", "key_version": 1, "ndef": [{"url": "https://example.com/t"}]})",
         "record 1: unknown field \"url\""},
        {R"({"new_key": "factory", "key_version": 1, "ndef": [{"text": "x".repeat}]})", "not JSON"},
        {R"({"new_key": "factory", "key_version": 1, "ndef": [{"text": "Hallo", "lang": "de"}, {"mime": "a/b", "payload_hex": "0"}]})",
         "record 2: \"payload_hex\""},
        // A field of another kind of record is refused, not left out of the message.
        {R"({"new_key": "factory", "key_version": 1, "ndef": [{"uri": "https://example.com/t", "lang": "de"}]})",
         "record 1: \"lang\" goes with \"text\", not with \"uri\""},
        {R"({"new_key": "factory", "key_version": 1, "ndef": [{"text": "Hallo", "payload_hex": "zz"}]})",
         "record 1: \"payload_hex\" goes with \"mime\", not with \"text\""},
    };
    for (const Case &c : cases) {
        Recipe r;
        std::string error;
        EXPECT_FALSE(parse_recipe(c.recipe, "", fake_ndef, false, r, error)) << c.recipe;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.recipe << "\n  said: " << error;
    }
}

TEST(Recipe, TheIssuesExampleParsesWithKeysFromTheRecipesFolder) {
    const std::string dir = temp_dir();
    put_file(dir + "/master.key", "00112233445566778899AABBCCDDEEFF\n");
    const std::string text = R"({"key_now": "factory", "new_key": "div:file:master.key", "key_version": 1,
        "pages": {"0x26": "00112233"}, "ndef": [{"uri": "https://example.com/t"}, {"text": "Hallo", "lang": "de"}],
        "auth0": "0x03", "auth1": "write-only", "irreversible": [{"otp": "E1101200"}, {"lock": ["0x04", "0x10-0x13"]}]})";
    Recipe r;
    std::string error;
    ASSERT_TRUE(parse_recipe(text, dir, fake_ndef, true, r, error)) << error;
    EXPECT_EQ(r.new_key_source, "div:file:" + dir + "/master.key");
    EXPECT_TRUE(r.new_key.derive);
    Key master;
    ASSERT_TRUE(parse_hex("00112233445566778899AABBCCDDEEFF", master.data(), 16));
    EXPECT_TRUE(r.new_key.key == master);
    EXPECT_TRUE(r.key_now.key == factory_key());
    EXPECT_EQ(r.auth0, 0x03);
    EXPECT_EQ(r.auth1_byte(), card_layout::kAuth1WriteOnly);
    EXPECT_EQ((r.pages.at(0x26)), (PageBytes{0x00, 0x11, 0x22, 0x33}));
    EXPECT_EQ(r.lock_bits, (1u << 4) | (1u << 17));
    EXPECT_GT(r.ndef_end_page(), 0x05);
    // A missing key file is found when the keys are loaded, not by --check's form check alone.
    const std::string missing = R"({"new_key": "div:file:nothere.key", "key_version": 1})";
    EXPECT_TRUE(parse_recipe(missing, dir, fake_ndef, false, r, error)) << error;
    EXPECT_FALSE(parse_recipe(missing, dir, fake_ndef, true, r, error));
    EXPECT_NE(error.find("\"new_key\""), std::string::npos) << error;
}

// A new key that anyone can authenticate with protects nothing: refused once the keys are loaded.
TEST(Recipe, ANewKeyThatProtectsNothingIsRefused) {
    struct Case {
        const char *name;
        const char *keys;  // the recipe's key fields
        const char *error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"the default key_now", R"("new_key": "factory")", "is key_now"},
        {"equal up to parity", R"("key_now": "hex:00112233445566778899AABBCCDDEEFF",
                                   "new_key": "hex:01102332455467768998ABBACDDCEFFE")", "is key_now"},
        {"both derived alike", R"("key_now": "div:hex:00112233445566778899AABBCCDDEEFF",
                                  "new_key": "div:hex:00112233445566778899AABBCCDDEEFF")", "is key_now"},
        {"the factory key", R"("key_now": "hex:0F112233445566778899AABBCCDDEEFF", "new_key": "factory")",
         "a published key"},
        {"a published key", R"("new_key": "hex:00112233445566778899AABBCCDDEEFF")", "a published key"},
        {"a master key", R"("new_key": "div:factory")", nullptr},
        {"a derived key of its own", R"("new_key": "div:hex:00112233445566778899AABBCCDDEEFF")", nullptr},
        {"derived from the old key", R"("key_now": "hex:00112233445566778899AABBCCDDEEFF",
                                        "new_key": "div:hex:00112233445566778899AABBCCDDEEFF")", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recipe r;
        std::string error;
        const std::string text = std::string("{") + c.keys + R"(, "key_version": 1})";
        EXPECT_EQ(parse_recipe(text, "", fake_ndef, true, r, error), c.error == nullptr) << error;
        if (c.error != nullptr) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        EXPECT_EQ(error.find("00112233"), std::string::npos) << "a key in the message: " << error;
    }
}

// Keys in the recipe never reach a message or the steps --check prints.
TEST(Recipe, InlineKeysAreNeverShown) {
    Recipe r;
    std::string error;
    for (const char *text : {
             R"({"new_key": "00112233445566778899AABBCCDDEEFF", "key_version": 1})",       // no "hex:"
             R"({"new_key": "hex:00112233445566778899AABBCCDDEEFF" "key_version": 1})",   // no comma after it
             R"({"new_key": "factory", "00112233445566778899AABBCCDDEEFF": 1})",          // a key for a field name
             R"({"new_key": "factory", "key_version": 1, "pages": {"00112233445566778899AABBCCDDEEFF": "0"}})",
         }) {
        EXPECT_FALSE(parse_recipe(text, "", fake_ndef, true, r, error)) << text;
        EXPECT_EQ(error.find("00112233"), std::string::npos) << error;
    }
    ASSERT_TRUE(parse_recipe(R"({"key_now": "hex:8899AABBCCDDEEFF0011223344556677",
        "new_key": "div:hex:00112233445566778899AABBCCDDEEFF", "key_version": 1})", "", fake_ndef, true, r, error))
        << error;
    for (const PlannedStep &s : plan(r)) {
        EXPECT_EQ(s.what.find("00112233"), std::string::npos) << s.what;
        EXPECT_EQ(s.what.find("8899AABB"), std::string::npos) << s.what;
    }
    EXPECT_EQ(shown_key_source("div:hex:00112233445566778899AABBCCDDEEFF"), "div:hex: (a key in the recipe, not shown)");
    EXPECT_EQ(shown_key_source("div:file:/k/master.key"), "div:file:/k/master.key");
}

TEST(Recipe, AbsoluteAndOtherSourcesStayAsWritten) {
    EXPECT_EQ(key_source_in("file:/k", "/r"), "file:/k");
    EXPECT_EQ(key_source_in("div:env:K", "/r"), "div:env:K");
    EXPECT_EQ(key_source_in("div:file:a/k", "/r"), "div:file:/r/a/k");
}

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = temp_dir();
        path = dir + "/journal.jsonl";
    }
    std::string dir, path;
};

JournalEntry entry(const char *uid, const char *result) {
    JournalEntry e;
    e.time = 1798151405;  // 2026-12-24T22:30:05Z
    e.uid = uid;
    e.key_version = 3;
    e.result = result;
    return e;
}

TEST_F(JournalTest, LinesAreWholeJsonAndReadBackAsIssued) {
    std::string error;
    {
        Journal j;
        ASSERT_TRUE(j.open(path, error)) << error;
        ASSERT_EQ(j.append(entry("04E15C229A3B80", "issued"), error), Kept::kStored) << error;
        JournalEntry f = entry("04AABBCCDDEEFF", "failed");
        f.step = "key";
        f.status = ZELTACORE_ERR_CARD_REMOVED;
        f.reason = "pulled";
        ASSERT_EQ(j.append(f, error), Kept::kStored) << error;
        EXPECT_TRUE(j.issued("04E15C229A3B80"));
        // The same journal twice at once would interleave two runs: refused.
        Journal second;
        EXPECT_FALSE(second.open(path, error));
        EXPECT_NE(error.find("in use"), std::string::npos) << error;
    }
    EXPECT_EQ(get_file(path),
              "{\"time\":\"2026-12-24T22:30:05Z\",\"uid\":\"04E15C229A3B80\",\"key_version\":3,\"result\":\"issued\"}\n"
              "{\"time\":\"2026-12-24T22:30:05Z\",\"uid\":\"04AABBCCDDEEFF\",\"key_version\":3,\"result\":\"failed\","
              "\"step\":\"key\",\"status\":-114,\"status_name\":\"ZELTACORE_ERR_CARD_REMOVED\",\"reason\":\"pulled\"}\n");
    Journal again;
    ASSERT_TRUE(again.open(path, error)) << error;
    EXPECT_TRUE(again.issued("04E15C229A3B80"));
    EXPECT_FALSE(again.issued("04AABBCCDDEEFF"));  // failed is not issued
    EXPECT_EQ(again.lines_read(), 2u);
}

TEST_F(JournalTest, ALineCutShortIsLeftOutAndTheNextStartsOnItsOwnLine) {
    put_file(path, "{\"uid\":\"04E15C229A3B80\",\"result\":\"issued\"}\n{\"uid\":\"04AABB");
    std::string error;
    Journal j;
    ASSERT_TRUE(j.open(path, error)) << error;
    EXPECT_EQ(j.lines_read(), 1u);
    ASSERT_EQ(j.append(entry("04AABBCCDDEEFF", "issued"), error), Kept::kStored) << error;
    const std::string text = get_file(path);
    EXPECT_NE(text.find("{\"uid\":\"04AABB\n{\"time\""), std::string::npos) << text;
}

TEST_F(JournalTest, AFileThatIsNotAJournalIsNotAppendedTo) {
    for (const char *text : {"hello\n", "{\"uid\":\"04E15C\",\"result\":\"issued\"}\n", "{\"uid\":\"04E15C229A3B80\"}\n"}) {
        put_file(path, text);
        Journal j;
        std::string error;
        EXPECT_FALSE(j.open(path, error)) << text;
        EXPECT_NE(error.find("line 1"), std::string::npos) << error;
        EXPECT_EQ(get_file(path), text);
    }
}

// A journal decides which cards are left alone: one that someone else could have written (or
// that leads into someone else's file) is not read, let alone appended to.
TEST_F(JournalTest, AJournalOthersCouldWriteOrThatIsNoJournalIsRefused) {
    const std::string issued_line = "{\"time\":\"2026-12-24T22:30:05Z\",\"uid\":\"04E15C229A3B80\",\"result\":\"issued\"}\n";
    const std::string target = dir + "/target.txt";
    struct Case {
        const char *name;
        std::function<void()> make;  // lays out `path`
        const char *error;
        bool needs_root;
    };
    constexpr uid_t kNobody = 65534;
    const Case cases[] = {
        {"writable by others", [&] { put_file(path, issued_line); chmod(path.c_str(), 0666); }, "can be written by others", false},
        {"writable by the group", [&] { put_file(path, issued_line); chmod(path.c_str(), 0664); }, "can be written by others", false},
        {"another user's", [&] { put_file(path, issued_line); ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0); },
         "belongs to another user", true},
        {"a link another user planted",
         [&] {
             put_file(target, "");
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
             ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
         },
         "symbolic link that another user owns", true},
        {"a dangling link", [&] { ASSERT_EQ(symlink((dir + "/nothing").c_str(), path.c_str()), 0); },
         "symbolic link to nothing", false},
        {"a raw key file, no newline", [&] { put_file(path, std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x10\x32\x54\x76\x98\xBA\xDC\xFE", 16)); },
         "not a journal entry", false},
        {"a hex key file", [&] { put_file(path, "00112233445566778899AABBCCDDEEFF"); }, "not a journal entry", false},
    };
    for (const Case &c : cases) {
        if (c.needs_root && geteuid() != 0) continue;  // chown needs it; CI runs as root
        unlink(path.c_str());
        unlink(target.c_str());
        c.make();
        const std::string before = get_file(path);
        Journal j;
        std::string error;
        EXPECT_FALSE(j.open(path, error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(get_file(path), before) << c.name;
        EXPECT_FALSE(j.issued("04E15C229A3B80")) << c.name;
    }
    EXPECT_FALSE(std::ifstream(dir + "/nothing").good());  // nothing created at a dangling link's end
}

TEST_F(JournalTest, ALineTornByACrashNeverStopsALaterRun) {
    // Run 1 crashed in its write; run 2 ended the torn line with a newline and appended.
    put_file(path, "{\"time\":\"2026-12-24T22:30:05Z\",\"uid\":\"04E15C229A3B80\",\"result\":\"issued\"}\n"
                   "{\"time\":\"2026-12-24T22:31:00Z\",\"uid\":\"04AA");
    std::string error;
    {
        Journal j;
        ASSERT_TRUE(j.open(path, error)) << error;
        EXPECT_NE(j.notice().find("line 2"), std::string::npos) << j.notice();
        ASSERT_EQ(j.append(entry("04AABBCCDDEEFF", "issued"), error), Kept::kStored) << error;
    }
    {
        // Run 3 finds the torn line in the middle now: told, left out, and the run goes on.
        Journal j;
        ASSERT_TRUE(j.open(path, error)) << error;
        EXPECT_NE(j.notice().find("line 2 was cut short"), std::string::npos) << j.notice();
        EXPECT_TRUE(j.issued("04E15C229A3B80"));
        EXPECT_TRUE(j.issued("04AABBCCDDEEFF"));
        EXPECT_EQ(j.lines_read(), 2u);
    }
    // What is not a torn entry still stops a run, wherever it is.
    put_file(path, get_file(path) + "not a journal line\n{\"time\":\"2026-12-24T22:32:00Z\",\"uid\":\"04BBCCDDEEFF00\",\"result\":\"issued\"}\n");
    Journal k;
    EXPECT_FALSE(k.open(path, error));
    EXPECT_NE(error.find("line 4 is not a journal entry"), std::string::npos) << error;
}

TEST_F(JournalTest, ALineTheDiskTookOnlyPartOfIsTakenBackAndTheJournalStaysReadable) {
    std::string error;
    {
        Journal j;
        ASSERT_TRUE(j.open(path, error)) << error;
        ASSERT_EQ(j.append(entry("04E15C229A3B80", "issued"), error), Kept::kStored) << error;
        const std::string before = get_file(path);
        // A full disk, as the file size limit gives it: the write takes 10 bytes, then EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        small.rlim_cur = before.size() + 10;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const Kept kept = j.append(entry("04AABBCCDDEEFF", "issued"), error);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        EXPECT_EQ(kept, Kept::kLost);
        EXPECT_NE(error.find("only part of the line"), std::string::npos) << error;
        EXPECT_FALSE(j.issued("04AABBCCDDEEFF"));
        EXPECT_EQ(get_file(path), before);  // the part taken back
        ASSERT_EQ(j.append(entry("04BBCCDDEEFF00", "issued"), error), Kept::kStored) << error;
    }
    Journal again;
    ASSERT_TRUE(again.open(path, error)) << error;
    EXPECT_EQ(again.lines_read(), 2u);
}

// --- One card on the emulated card ---

const char *kFullRecipe = R"({"new_key": "div:hex:00112233445566778899AABBCCDDEEFF", "key_version": 7,
    "pages": {"0x26": "00112233", "0x10": "CAFEF00D"}, "ndef": [{"uri": "https://example.com/t"}],
    "auth0": "0x10", "auth1": "write-only", "irreversible": [{"otp": "E1101200"}, {"lock": ["0x04", "0x24-0x27"]}]})";

class OneCard : public ::testing::Test {
protected:
    void SetUp() override {
        open_card();
        std::string error;
        ASSERT_TRUE(parse_recipe(kFullRecipe, "", fake_ndef, true, recipe, error)) << error;
    }
    void TearDown() override {
        if (reader) ZELTAx_A_Close(reader);
    }
    void open_card() {
        char error[256] = "";
        ASSERT_EQ(ZELTAx_A_Open("emu", &reader, error, sizeof error), 0) << error;
    }
    // Without a journal, or with one that records the card as issued or not.
    CardResult run() { return personalise_card(reader, recipe, {}); }
    CardResult run(bool journal_says_issued) {
        return personalise_card(reader, recipe, [&](const std::string &) { return journal_says_issued; });
    }
    card_layout::Memory peek() {
        card_layout::Memory m{};
        EXPECT_EQ(ZELTAx_T_PeekPages(reader, 0, card_layout::kPageCount, m.data()), 0);
        return m;
    }
    // The card holds what the recipe makes, its own derived key included.
    void expect_personalised() {
        const card_layout::Memory m = peek();
        const uint8_t uid[7] = {m[0], m[1], m[2], m[4], m[5], m[6], m[7]};
        for (const auto &[page, bytes] : target_pages(recipe))
            EXPECT_EQ(0, std::memcmp(&m[card_layout::at(page)], bytes.data(), 4)) << "page " << int(page);
        EXPECT_EQ(m[card_layout::at(card_layout::kPageAuth0)], 0x10);
        EXPECT_EQ(m[card_layout::at(card_layout::kPageAuth1)] & 1, 1);
        EXPECT_EQ(0, std::memcmp(&m[card_layout::at(card_layout::kPageOtp)], "\xE1\x10\x12\x00", 4));
        EXPECT_EQ(card_layout::lock_word(m), (1u << 4) | (1u << 23));
        const Key key = recipe.new_key.for_card(uid);
        const auto held = card_layout::key_of(m);
        EXPECT_EQ(0, std::memcmp(held.data(), key.data(), 16));
        EXPECT_FALSE(key == recipe.new_key.key);  // derived, not the master
    }
    // Everything written, the key included.
    bool complete() {
        const card_layout::Memory m = peek();
        PagesRead pages;
        for (size_t p = 0; p <= card_layout::kLastReadable; ++p) {
            std::memcpy(pages.pages[p].data(), &m[card_layout::at(uint8_t(p))], 4);
            pages.readable[p] = true;
        }
        const uint8_t uid[7] = {m[0], m[1], m[2], m[4], m[5], m[6], m[7]};
        const auto held = card_layout::key_of(m);
        return assess(recipe, pages).state == CardState::kIssued &&
               std::memcmp(held.data(), recipe.new_key.for_card(uid).data(), 16) == 0;
    }
    ReaderInstance reader = nullptr;
    Recipe recipe;
};

TEST_F(OneCard, ABlankIsIssuedAndThenRecognisedWithoutTheJournal) {
    const uint32_t before = ZELTAx_T_ExchangeCount(reader);
    const CardResult r = run();
    const uint32_t exchanges = ZELTAx_T_ExchangeCount(reader) - before;
    ASSERT_EQ(r.result, "issued") << r.step << ": " << r.reason;
    EXPECT_EQ(r.uid, "04E15C229A3B80");
    EXPECT_FALSE(r.resumed);
    expect_personalised();
    // The plan's count is the run's at the least (an authentication is two exchanges; the
    // phone's re-selection is not one).
    const Exchanges planned = total(plan(recipe));
    EXPECT_EQ(exchanges, 2 * planned.auth + planned.read + planned.write);

    const CardResult again = run();
    EXPECT_EQ(again.result, "already issued");
    EXPECT_TRUE(again.recognised);
    expect_personalised();

    const uint32_t before_journal = ZELTAx_T_ExchangeCount(reader);
    const CardResult journal = run(true);
    EXPECT_EQ(journal.result, "already issued");
    EXPECT_FALSE(journal.recognised);
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader) - before_journal, 1u);  // the UID, nothing written
}

TEST_F(OneCard, ACardNotOfTheBatchIsRefusedAndLeftAsItWas) {
    struct Case {
        const char *name;
        uint8_t page;
        PageBytes bytes;
        const char *reason;
    };
    const Case cases[] = {
        {"other data", 0x26, {1, 2, 3, 4}, "page 0x26 holds 01020304"},
        {"protected", card_layout::kPageAuth0, {0x20, 0, 0, 0}, "protected from page 0x20"},
        {"OTP", card_layout::kPageOtp, {0x02, 0, 0, 0}, "OTP"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZELTAx_A_Close(reader);
        open_card();
        ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, c.page, c.bytes.data()), ULC_OK);
        const card_layout::Memory before = peek();
        const CardResult r = run();
        EXPECT_EQ(r.result, "refused");
        EXPECT_EQ(r.step, kStepCheck);
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_EQ(peek(), before);
    }
    // Another key: not a blank of this batch.
    ZELTAx_A_Close(reader);
    open_card();
    uint8_t other[16] = {1};
    ASSERT_EQ(ZELTAx_MifUlC_ChangeKey(reader, other), ULC_OK);
    const CardResult r = run();
    EXPECT_EQ(r.result, "refused");
    EXPECT_NE(r.reason.find("neither"), std::string::npos) << r.reason;
}

// The card pulled (or its power cut, the page stored or not) at every exchange of the run, then
// presented again to a run with the journal: it ends issued, with everything, whatever step the
// pull hit, and that run says "issued" also when the first run's last write had finished it
// unseen, so that the journal holds its line. A run that stopped before its irreversible step
// left nothing irreversible on the card.
TEST_F(OneCard, APullAtEveryExchangeIsFinishedWhenTheCardComesBack) {
    const uint32_t before = ZELTAx_T_ExchangeCount(reader);
    ASSERT_EQ(run().result, "issued");
    const uint32_t exchanges = ZELTAx_T_ExchangeCount(reader) - before;
    struct Fault {
        int kind;
        const char *name;
    };
    const Fault faults[] = {{ZELTACORE_FAULT_STATUS, "pulled"},
                            {ZELTACORE_FAULT_POWER_LOST_STORED, "power lost, page stored"},
                            {ZELTACORE_FAULT_POWER_LOST_UNSTORED, "power lost, page not stored"}};
    std::set<std::string> steps_hit;
    unsigned finished_unseen = 0;
    for (const Fault &f : faults) {
        for (uint32_t n = 1; n <= exchanges; ++n) {
            SCOPED_TRACE(std::string(f.name) + " at exchange " + std::to_string(n));
            ZELTAx_A_Close(reader);
            open_card();
            ASSERT_EQ(ZELTAx_T_InjectFault(reader, f.kind, n, ZELTACORE_ERR_CARD_REMOVED), 0);
            const CardResult first = run(false);
            ZELTAx_T_ClearFaults(reader);
            if (first.result == "failed") steps_hit.insert(first.step);
            else EXPECT_EQ(first.result, "issued") << first.step << ": " << first.reason;
            if (first.result == "failed" && first.step != kStepIrreversible) {
                const card_layout::Memory m = peek();
                EXPECT_EQ(0, std::memcmp(&m[card_layout::at(card_layout::kPageOtp)], "\0\0\0\0", 4))
                    << "OTP written, then failed at step " << first.step;
                EXPECT_EQ(card_layout::lock_word(m), 0u) << "locked, then failed at step " << first.step;
            }
            // Back in the field (selected afresh, as a card coming back is).
            ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
            const bool was_complete = complete();
            const CardResult second = run(false);
            EXPECT_EQ(second.result, "issued") << second.step << ": " << second.reason;
            // Finished by the first run (or not pulled at all): recognised from the card.
            EXPECT_EQ(second.recognised, was_complete);
            if (was_complete && first.result == "failed") ++finished_unseen;
            expect_personalised();
        }
    }
    EXPECT_GT(finished_unseen, 0u) << "no pull hit the last write after it was stored";
    // A READ that fails once is asked again by the session's reader (authenticated after a
    // re-selection), so a single pull does not stop the read back with the key.
    for (const char *s : {kStepUid, kStepCheck, kStepData, kStepNdef, kStepProtection, kStepKey, kStepPhone,
                          kStepIrreversible})
        EXPECT_TRUE(steps_hit.contains(s)) << "no pull hit step " << s;
}

// The NDEF writer keeps the bytes after the terminator in its page: the read back holds the card
// to the same plan, so a card whose page there held FFFFFFFF is personalised and verified.
TEST_F(OneCard, BytesAfterTheMessagesTerminatorAreKeptAndTheCardIsIssued) {
    const uint8_t last = static_cast<uint8_t>(recipe.ndef_end_page() - 1);
    const uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, last, ff), ULC_OK);
    const CardResult r = run();
    ASSERT_EQ(r.result, "issued") << r.step << ": " << r.reason;
    const card_layout::Memory m = peek();
    const size_t end = 2 + recipe.ndef_area[1] + 1;  // the TLV and its terminator, from page 4
    for (size_t i = 0; i < end; ++i)
        EXPECT_EQ(m[card_layout::at(card_layout::kFirstUserPage) + i], recipe.ndef_area[i]) << "byte " << i;
    for (size_t i = end; i < 4u * (last + 1 - card_layout::kFirstUserPage); ++i)
        EXPECT_EQ(m[card_layout::at(card_layout::kFirstUserPage) + i], 0xFF) << "byte " << i << " was kept";
    const CardResult again = run();
    EXPECT_EQ(again.result, "already issued");
    EXPECT_TRUE(again.recognised);
}

// The journal lacks the card, the card holds everything: the run says issued, recognised.
TEST_F(OneCard, AFinishedCardTheJournalLacksGetsItsIssuedLine) {
    ASSERT_EQ(run().result, "issued");
    const CardResult r = run(false);
    EXPECT_EQ(r.result, "issued");
    EXPECT_TRUE(r.recognised);
    EXPECT_EQ(run(true).result, "already issued");
}

// The recipe of docs/readers.md (two data pages, protection, a div: key) on a blank: the card
// frames (an authentication is two) stay within 25, with only the pages the recipe and the checks
// need read, and are what the plan says.
TEST(Frames, TheReadersRecipeTakesAtMost25) {
    Recipe r;
    std::string error;
    ASSERT_TRUE(parse_recipe(R"({"key_now": "factory", "new_key": "div:hex:00112233445566778899AABBCCDDEEFF",
        "key_version": 1, "pages": {"0x26": "00112233", "0x05": "CAFEF00D"}, "auth0": "0x10", "auth1": "write-only"})",
                             "", fake_ndef, true, r, error))
        << error;
    ReaderInstance reader = nullptr;
    ASSERT_EQ(ZELTAx_A_Open("emu", &reader, nullptr, 0), 0);
    const uint32_t before = ZELTAx_T_ExchangeCount(reader);
    const CardResult res = personalise_card(reader, r, {});
    const uint32_t frames = ZELTAx_T_ExchangeCount(reader) - before;
    ZELTAx_A_Close(reader);
    EXPECT_EQ(res.result, "issued") << res.step << ": " << res.reason;
    EXPECT_LE(frames, 25u);
    const Exchanges e = total(plan(r));
    EXPECT_EQ(frames, 2 * e.auth + e.read + e.write);
}

TEST(Plan, CheckPrintsEveryStepInOrderWithTheirCost) {
    Recipe r;
    std::string error;
    ASSERT_TRUE(parse_recipe(kFullRecipe, "", fake_ndef, false, r, error)) << error;
    std::vector<std::string> names;
    for (const PlannedStep &s : plan(r)) names.push_back(s.name);
    // Everything that can be undone, and its checks, before what cannot.
    EXPECT_EQ(names, (std::vector<std::string>{kStepUid, kStepCheck, kStepData, kStepNdef, kStepProtection, kStepKey,
                                               kStepVerify, kStepPhone, kStepIrreversible}));
    Recipe bare;
    ASSERT_TRUE(parse_recipe(R"({"new_key": "div:factory", "key_version": 0})", "", fake_ndef, false, bare, error));
    names.clear();
    for (const PlannedStep &s : plan(bare)) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{kStepUid, kStepCheck, kStepKey, kStepVerify}));
    const Exchanges e = total(plan(bare));
    // The UID, the configuration pages in the check and in the read back.
    EXPECT_EQ(e.auth, 3u);
    EXPECT_EQ(e.read, 3u);
    EXPECT_EQ(e.write, 4u);
}

// A field given twice is refused, wherever it is: with the last one winning, a second "auth0"
// would issue unprotected cards and a second "otp" burn other bits.
TEST(Recipe, AFieldGivenTwiceIsRefusedNamingItAndItsLine) {
    const struct {
        const char *recipe;
        const char *error;
    } cases[] = {
        {"{\"new_key\": \"factory\", \"key_version\": 1,\n \"auth0\": \"0x04\", \"auth1\": \"read-write\",\n \"auth0\": \"0x30\"}",
         "\"auth0\" is given twice (line 3)"},
        {R"({"new_key": "factory", "key_version": 1, "irreversible": [{"otp": "00000001", "otp": "FFFFFFFF"}]})",
         "\"otp\" in \"irreversible\" is given twice (line 1)"},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x26": "00112233", "0x26": "FFFFFFFF"}})",
         "\"0x26\" in \"pages\" is given twice"},
        {R"({"new_key": "factory", "new_key": "hex:00112233445566778899AABBCCDDEEFF", "key_version": 1})",
         "\"new_key\" is given twice"},
    };
    for (const auto &c : cases) {
        Recipe r;
        std::string error;
        EXPECT_FALSE(parse_recipe(c.recipe, "", fake_ndef, false, r, error)) << c.recipe;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.recipe << "\n  said: " << error;
    }
}

}  // namespace
