// The ulc command line, run as a subprocess on emulated card images in a temporary folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "card_layout.h"
#include "hex_text.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ulc_test::quote;
using ulc_test::Result;
using ulc_test::slurp;

// Holds the factory key as upper-case hex text. It lives in a namespace-scope string because
// kFactoryKeyHex below points into its buffer, so it must stay defined before that pointer and
// must not be modified.
const std::string kFactoryKeyText = test_hex::text(card_layout::kFactoryKey);
// Borrowed from kFactoryKeyText, which owns the characters. Objects of one file are initialised in
// the order they are written, so the string is ready when c_str() is called here.
const char *const kFactoryKeyHex = kFactoryKeyText.c_str();
// Exactly 32 upper-case hex digits, 16 bytes. The key file tests take the range from the pointer
// to the pointer + 32, so a shorter text here would make them read past its end.
constexpr const char *kNewKeyHex = "00112233445566778899AABBCCDDEEFF";
// kNewKeyHex as the card's key pages hold it (each half reversed): must never appear either.
constexpr const char *kNewKeyStoredHex = "7766554433221100FFEEDDCCBBAA9988";

// Turns the file's text into unsigned bytes. The conversion from char keeps the bit pattern, so a
// byte such as 0xE1 compares equal to the expected hex even where char is signed.
Bytes read_bytes(const fs::path &p) {
    const std::string s = slurp(p);
    return Bytes(s.begin(), s.end());
}

// Replaces the whole file. The stream closes as the function returns, so a ulc run started on the
// next line sees the new contents. Tests use it with read_bytes() to patch a card image: read,
// change bytes, write back.
void write_bytes(const fs::path &p, const Bytes &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes from_hex(const std::string &hex) { return test_hex::bytes(hex); }

// A page is four bytes, so page p starts at offset 4 * p: page 0x2C with count 4 is bytes 176 to
// 191, the end of a 192-byte image. The image must hold at least 4 * (page + count) bytes, which
// is why tests assert a new image's size before they cut pages out of it.
Bytes page_bytes(const Bytes &image, unsigned page, unsigned count = 1) {
    return Bytes(image.begin() + 4 * page, image.begin() + 4 * (page + count));
}

// Counts newline characters, not stretches of text: a last line without its newline is not
// counted. A test that expects 1 therefore also demands that the message ends with a newline.
size_t lines(const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Collects the bare names directly inside dir, dot files included, without entering subfolders. A
// set makes the comparison independent of the order in which the file system returns the entries.
std::set<std::string> listing(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Fixture behind every test here. ulc() runs the tool and the other helpers build on it or on the
// same folder. The scratch files .in and .json share that folder with the card images, so the
// helpers delete them before returning; otherwise the listing() comparisons would find names that
// ulc did not create.
class Cli : public ulc_test::TempFolder {
protected:
    // Runs ulc with `args`, `input` on stdin, `env` ("NAME=value") in its environment and
    // `prefix` (a program that runs it, such as setpriv) in front, killed after a minute.
    Result ulc(const std::vector<std::string> &args, const std::string &input = "",
               const std::vector<std::string> &env = {}, const std::vector<std::string> &prefix = {}) {
        // Standard input comes from a file, written even when input is empty. A command that asks
        // for a key on stdin then meets end of file at once instead of waiting, as the
        // NoKeyOnStdin case needs.
        const fs::path in = dir / ".in";
        {
            // The inner block closes the stream, which flushes the text to disk before the child
            // process opens the file.
            std::ofstream f(in);
            f << input;
        }
        // The command line becomes: prefix, env, NAME=value pairs, ulc, its arguments. env takes
        // the pairs as settings and runs the first word that is not one. A setting such as
        // LD_PRELOAD thus takes effect for ulc itself and not for env or for the program in
        // prefix.
        std::vector<std::string> argv = prefix;
        argv.push_back("env");
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(ULC_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        const Result r = run(argv, in.string());
        // Goes before the result is returned, since tests compare the folder's listing right after
        // a run.
        fs::remove(in);
        return r;
    }

    // A fresh factory card image in the folder; returns its reader name.
    std::string new_card(const std::string &name = "card.bin", const std::vector<std::string> &extra = {}) {
        // The card is made by the tool itself, so a broken 'card new' shows up in nearly every
        // test. Loops that use the same file name again pass --force in extra, because 'card new'
        // refuses to replace an existing file without it.
        std::vector<std::string> args = {"card", "new", (dir / name).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = ulc(args);
        // EXPECT and not ASSERT: a fatal gtest assertion returns without a value and does not
        // compile in a function that returns a string. After a failure the caller still gets the
        // reader name and carries on.
        EXPECT_EQ(r.code, 0) << r.err;
        return "emu:" + (dir / name).string();
    }

    fs::path card_path(const std::string &name = "card.bin") { return dir / name; }

    // Evaluates a Python expression over the JSON text `json` (bound to d) with python3's parser.
    std::string json_eval(const std::string &json, const std::string &expr) {
        // The JSON travels in a file and the expression as an argument of its own, so neither
        // needs shell or Python quoting.
        const fs::path f = dir / ".json";
        {
            std::ofstream o(f);
            o << json;
        }
        // What comes back is the text Python's print gives: True, None, [(4, 5), (8, 8)]. A string
        // on its own prints bare, as 04E15C229A3B80, but gets single quotes inside a tuple or
        // list, which the expected texts must follow. Output that is not valid JSON makes python3
        // exit with an error and fails the check on r.code.
        const Result r = run({PYTHON3, "-c", "import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))",
                              f.string(), expr});
        fs::remove(f);
        EXPECT_EQ(r.code, 0) << r.err;
        // print() ends its output with a newline, which is dropped so that callers can compare
        // with plain text.
        std::string s = r.out;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
};

// ---- card new ---------------------------------------------------------------------------------

TEST_F(Cli, CardNewWritesAFactoryImage) {
    const Result r = ulc({"card", "new", card_path().string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Created"), std::string::npos);
    const Bytes img = read_bytes(card_path());
    // 48 pages of 4 bytes. This is an ASSERT because the page_bytes() calls below would read past
    // the end of a shorter image.
    ASSERT_EQ(img.size(), 192u);
    // UID 04 E1 5C 22 9A 3B 80 with its two check bytes. BCC0 = 88 ^ 04 ^ E1 ^ 5C = 31 closes page
    // 0, and BCC1 = 22 ^ 9A ^ 3B ^ 80 = 03 opens page 2. The last two bytes of page 2 are the lock
    // bytes, both clear.
    EXPECT_EQ(page_bytes(img, 0, 3), from_hex("04E15C31229A3B8003480000"));
    // AUTH0 = 0x30 is one past the last page, 0x2F, so no page of a new card asks for
    // authentication.
    EXPECT_EQ(page_bytes(img, 0x2A), from_hex("30000000"));
    EXPECT_EQ(page_bytes(img, 0x2B), from_hex("00000000"));
    // The factory key pages as the card's documentation lists them: "BREAKMEIFYOUCAN!".
    EXPECT_EQ(page_bytes(img, 0x2C, 4), from_hex("425245414B4D454946594F5543414E21"));
    EXPECT_EQ(listing(dir), std::set<std::string>{"card.bin"});  // no temporary file left behind
}

TEST_F(Cli, CardNewTakesAUidAndAKey) {
    const Result r = ulc({"card", "new", card_path().string(), "--uid", "04112233445566", "--key",
                          std::string("hex:") + kNewKeyHex});
    ASSERT_EQ(r.code, 0) << r.err;
    const Bytes img = read_bytes(card_path());
    // BCC0 = 88 ^ 04 ^ 11 ^ 22, BCC1 = 33 ^ 44 ^ 55 ^ 66.
    EXPECT_EQ(page_bytes(img, 0, 3), from_hex("041122BF3344556644480000"));
    // The key is given in its usual order but kept with each 8-byte half reversed:
    // 0011223344556677 becomes 7766554433221100.
    EXPECT_EQ(page_bytes(img, 0x2C, 4), from_hex(kNewKeyStoredHex));
    EXPECT_EQ(r.out.find(kNewKeyHex), std::string::npos);
    // A round trip through the authentication shows that 'card new' and 'auth' agree on the byte
    // order, which the comparison of stored bytes alone would not.
    EXPECT_EQ(ulc({"auth", "--reader", "emu:" + card_path().string(), "--key", std::string("hex:") + kNewKeyHex}).code, 0);
}

TEST_F(Cli, CardNewReplacesAFileOnlyWithForce) {
    // Four bytes that are no card image: the refusal must rest on the file being there, not on
    // what it holds.
    write_bytes(card_path(), Bytes{'k', 'e', 'e', 'p'});
    const Result refused = ulc({"card", "new", card_path().string()});
    // Exit code 2 marks a request turned down by the tool itself; failures reported by the card
    // give 1. The tests below rely on this difference throughout.
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(read_bytes(card_path()), (Bytes{'k', 'e', 'e', 'p'}));

    const Result forced = ulc({"card", "new", card_path().string(), "--force"});
    EXPECT_EQ(forced.code, 0) << forced.err;
    EXPECT_EQ(read_bytes(card_path()).size(), 192u);
    EXPECT_EQ(listing(dir), std::set<std::string>{"card.bin"});
}

// ---- info -------------------------------------------------------------------------------------

TEST_F(Cli, InfoDescribesAFactoryCard) {
    const std::string reader = new_card();
    const Result r = ulc({"info", "--reader", reader});
    ASSERT_EQ(r.code, 0) << r.err;
    // Each entry is a piece of one output line, spacing included, so a change to the column layout
    // of info must be made here as well. No --key is given, yet info reports on the factory key,
    // so it tries that key of its own accord.
    for (const char *want : {"UID          04 E1 5C 22 9A 3B 80", "BCC0 0x31 correct, BCC1 0x03 correct",
                             "Locked       no page is locked", "OTP          00 00 00 00", "Counter      0",
                             "AUTH0        0x30: no page needs authentication", "Factory key  authenticates"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
}

// A card with lock bits, OTP bits, a counter and protection set, written straight into its image.
class CliConfigured : public Cli {
protected:
    void SetUp() override {
        // The base class goes first because new_card() writes into the folder that the fixture
        // provides.
        Cli::SetUp();
        reader = new_card();
        // Patching the image reaches this state in one step. Written through the card, the order
        // would matter: lock bits make pages read-only, and AUTH0 makes later writes need the key.
        // Byte b of page p is at 4 * p + b, so lock byte 2 is at 160. The tests of this fixture
        // expect exactly these values.
        Bytes img = read_bytes(card_path());
        img[4 * 2 + 2] = 0x30;  // lock byte 0: L4, L5
        img[4 * 2 + 3] = 0x01;  // lock byte 1: L8
        img[4 * 3 + 0] = 0x07;  // OTP: three bits
        img[4 * 0x28 + 0] = 0x03;  // lock byte 2: block-lock 0x10-0x1B, lock 0x10-0x13
        img[4 * 0x28 + 1] = 0x40;  // lock byte 3: the key pages
        img[4 * 0x29 + 0] = 0x34;  // counter 0x1234, low byte first
        img[4 * 0x29 + 1] = 0x12;
        img[4 * 0x2A] = 0x20;      // AUTH0
        img[4 * 0x2B] = 0x01;      // AUTH1: writing only
        write_bytes(card_path(), img);
    }
    // Reader name of the patched card, ready once SetUp() has run.
    std::string reader;
};

TEST_F(CliConfigured, InfoDecodesLocksOtpCounterAndProtection) {
    const Result r = ulc({"info", "--reader", reader});
    ASSERT_EQ(r.code, 0) << r.err;
    // The locked pages come from both pairs of lock bytes and are merged into runs: L4 and L5 give
    // 0x04-0x05, L8 gives 0x08. The counter is 0x12 * 256 + 0x34 = 4660, and the OTP byte 0x07 has
    // three bits set.
    for (const char *want : {"read-only for good: pages 0x04-0x05, 0x08, 0x10-0x13, 0x2C-0x2F",
                             "lock bits can no longer change for pages 0x10-0x1B", "(3 of 32 bits set",
                             "Counter      4660", "AUTH0        0x20: pages 0x20 and up need authentication to write",
                             "AUTH1        0x01: protected pages can be read without authentication"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
}

TEST_F(CliConfigured, InfoJsonParsesBack) {
    const Result r = ulc({"info", "--reader", reader, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json_eval(r.out, "d['uid']"), "04E15C229A3B80");
    EXPECT_EQ(json_eval(r.out, "d['bcc0']['ok'] and d['bcc1']['ok']"), "True");
    // JSON gives page numbers in decimal with both ends included: 0x10-0x13 is (16, 19) and
    // 0x2C-0x2F is (44, 47). A single page has first equal to last.
    EXPECT_EQ(json_eval(r.out, "[(x['first'], x['last']) for x in d['locked_pages']]"),
              "[(4, 5), (8, 8), (16, 19), (44, 47)]");
    EXPECT_EQ(json_eval(r.out, "(d['counter'], d['auth0'], d['auth1'], d['otp'])"), "(4660, 32, 1, '07000000')");
    // AUTH1 = 1 leaves reading free, so nothing is unreadable although AUTH0 is 0x20. info does
    // not count the key pages 44 to 47 here, whereas the JSON of dump lists them.
    EXPECT_EQ(json_eval(r.out, "(d['factory_key']['accepted'], d['unreadable_pages'])"), "(True, [])");
}

// ---- dump -------------------------------------------------------------------------------------

TEST_F(Cli, DumpShowsEveryPageAndWritesAnImage) {
    const std::string reader = new_card();
    // Sixteen printable bytes fill pages 4 to 7, so that the text column of the dump has something
    // to show: page 4 is 48 65 6C 6C, "Hell".
    ASSERT_EQ(ulc({"write", "4", "48656C6C6F2C20636172642120212121", "--reader", reader}).code, 0);
    const Result r = ulc({"dump", "--reader", reader, "--out", (dir / "copy.bin").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines(r.out), 1u + 48u + 1u);  // header, 48 pages, the note on the image
    EXPECT_NE(r.out.find("0x04  48 65 6C 6C  Hell  user"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0x2F  -- -- -- --"), std::string::npos);
    EXPECT_NE(r.out.find("pages left zero: 0x2C 0x2D 0x2E 0x2F"), std::string::npos);
    const Bytes source = read_bytes(card_path()), copy = read_bytes(dir / "copy.bin");
    ASSERT_EQ(copy.size(), 192u);
    // Pages 0x00 to 0x2B, 176 bytes, must be copied exactly. The key pages cannot be read back, so
    // the copy holds 16 zero bytes there and the dump says so; the copy is therefore not a full
    // duplicate of the card.
    EXPECT_EQ(page_bytes(copy, 0, 0x2C), page_bytes(source, 0, 0x2C));
    EXPECT_EQ(page_bytes(copy, 0x2C, 4), Bytes(16, 0));
}

TEST_F(Cli, DumpJsonParsesBack) {
    const std::string reader = new_card();
    const Result r = ulc({"dump", "--reader", reader, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json_eval(r.out, "len(d['pages'])"), "48");
    EXPECT_EQ(json_eval(r.out, "d['pages'][0]['hex'] + ' ' + d['pages'][42]['hex']"), "04E15C31 30000000");
    // A page that could not be read keeps its place in the array with a null hex, which Python
    // prints as None. The index into pages thus stays equal to the page number.
    EXPECT_EQ(json_eval(r.out, "(d['unreadable_pages'], d['pages'][44]['hex'])"), "([44, 45, 46, 47], None)");
}

TEST_F(Cli, DumpOfAReadProtectedCardListsWhatItCouldNotReadUnlessGivenTheKey) {
    const std::string reader = new_card();
    // Without --write-only, protection covers reading too. Page 0x28 is 40, so pages 40 to 43 join
    // the key pages 44 to 47 in the unreadable list.
    ASSERT_EQ(ulc({"protect", "--from", "0x28", "--reader", reader}).code, 0);
    const Result without = ulc({"dump", "--reader", reader, "--json"});
    ASSERT_EQ(without.code, 0) << without.err;
    EXPECT_EQ(json_eval(without.out, "d['unreadable_pages']"), "[40, 41, 42, 43, 44, 45, 46, 47]");
    // Authentication opens pages 40 to 43, and page 42 now shows AUTH0 = 0x28. The key pages stay
    // unreadable even with the right key.
    const Result with = ulc({"dump", "--reader", reader, "--json", "--key", "factory"});
    ASSERT_EQ(with.code, 0) << with.err;
    EXPECT_EQ(json_eval(with.out, "(d['unreadable_pages'], d['pages'][42]['hex'])"), "([44, 45, 46, 47], '28000000')");
}

// An image of a card read without its key is no dump of it: restore refuses it, and dump says so
// when it writes one; with the key it is whole and says nothing.
TEST_F(Cli, DumpOutOfACardReadWithoutItsKeySaysRestoreRefusesTheImage) {
    const std::string reader = new_card();
    ASSERT_EQ(ulc({"protect", "--from", "0x10", "--reader", reader}).code, 0);
    const fs::path image = dir / "copy.bin";
    Result r = ulc({"dump", "--reader", reader, "--out", image.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: pages 0x10-0x2B could not be read without the key and are zero in the image, so "
                         "'ulc restore' refuses it"),
              std::string::npos)
        << r.err;
    EXPECT_NE(ulc({"restore", image.string(), "--reader", reader, "--dry-run"}).code, 0);
    r = ulc({"dump", "--reader", reader, "--out", image.string(), "--force", "--key", "factory"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_EQ(ulc({"restore", image.string(), "--reader", reader, "--dry-run", "--key", "factory"}).code, 0);
}

TEST_F(Cli, InfoOfAReadProtectedCardSaysWhatItCannotSeeUnlessGivenTheKey) {
    const std::string reader = new_card();
    // With protection from 0x10, the second pair of lock bytes (page 0x28), the counter (0x29) and
    // AUTH0 and AUTH1 (0x2A, 0x2B) are all out of reach. info has to call them unknown instead of
    // showing zeros, and it still exits with 0.
    ASSERT_EQ(ulc({"protect", "--from", "0x10", "--reader", reader}).code, 0);
    Result r = ulc({"info", "--reader", reader});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *want : {"none of pages 0x03-0x0F is locked; pages 0x10 and up unknown", "Counter      not readable",
                             "AUTH0/AUTH1  not readable without authentication", "Unreadable   pages 0x10-0x2B"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
    r = ulc({"info", "--reader", reader, "--key", "factory"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("AUTH0        0x10: pages 0x10 and up need authentication to read and to write"),
              std::string::npos)
        << r.out;
    // With the key no page is left to report. The key pages alone do not bring up the "Unreadable"
    // line.
    EXPECT_EQ(r.out.find("Unreadable"), std::string::npos) << r.out;
}

// ---- read, write --------------------------------------------------------------------------------

TEST_F(Cli, WriteOneOrFourPagesThenReadThemBack) {
    const std::string reader = new_card();
    Result r = ulc({"write", "0x10", "DEADBEEF", "--reader", reader});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote page 0x10: DE AD BE EF\n");
    // 32 digits fill four pages, here 5 to 8. Lower-case digits are accepted on input, while the
    // output further down is upper case.
    r = ulc({"write", "5", "000102030405060708090a0b0c0d0e0f", "--reader", reader});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(page_bytes(read_bytes(card_path()), 5, 4), from_hex("000102030405060708090A0B0C0D0E0F"));

    r = ulc({"read", "0x10", "--reader", reader});
    ASSERT_EQ(r.code, 0) << r.err;
    // One read brings back four pages, 0x10 to 0x13. Just the first line is compared, because the
    // test wrote page 0x10 and none of the others.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "0x10  DE AD BE EF  ....");
    r = ulc({"read", "5", "--reader", reader, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json_eval(r.out, "(d['page'], d['hex'], [p['page'] for p in d['pages']])"),
              "(5, '000102030405060708090A0B0C0D0E0F', [5, 6, 7, 8])");
}

TEST_F(Cli, ReadRollsOverAfterTheLastReadablePage) {
    const std::string reader = new_card();
    // A read starting at 0x29 gets pages 0x29, 0x2A and 0x2B. The next page, 0x2C, holds the key,
    // so the card continues at page 0. The fourth entry must be numbered 0 and not 44, or the UID
    // bytes would pass for key bytes.
    const Result r = ulc({"read", "0x29", "--reader", reader, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json_eval(r.out, "[(p['page'], p['hex']) for p in d['pages']]"),
              "[(41, '00000000'), (42, '30000000'), (43, '00000000'), (0, '04E15C31')]");
}

TEST_F(CliConfigured, WriteToALockedPageFailsWithTheCardsStatus) {
    const Bytes before = read_bytes(card_path());
    // Sixteen zero bytes for pages 3 to 6. Zeros set no OTP bit, so the write to page 3 needs no
    // --force and goes through; page 4 is locked by L4 and stops the command.
    const Result r = ulc({"write", "3", "00000000000000000000000000000000", "--reader", reader});
    EXPECT_EQ(r.code, 1);
    // Page 3 (OTP) is free, page 4 locked: the failure names page 4 and what came before.
    EXPECT_NE(r.err.find("writing page 0x04 failed (pages 0x03 to 0x03 were written): -22 ZELTACORE_NAK"),
              std::string::npos)
        << r.err;
    // The writes before the failure are not rolled back, so the check covers the page that was
    // refused and not the whole image.
    EXPECT_EQ(page_bytes(read_bytes(card_path()), 4), page_bytes(before, 4));
}

// Changed on purpose: a page the card does not have was sent and refused by the card (exit 1);
// now it is refused before anything is sent (exit 2). CliExchanges counts that nothing went out.
TEST_F(Cli, ReadOfAPageTheCardDoesNotHaveIsRefusedBeforeSending) {
    const std::string reader = new_card();
    const Result r = ulc({"read", "0x30", "--reader", reader});
    // The page number is checked by the tool, so the exit code is 2 and there is no card status in
    // the message. The whole line is compared, including the pointer to the help.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "ulc read: PAGE 0x30 is out of range: the card's pages are 0x00 to 0x2F (see 'ulc read --help')\n");
}

// ---- auth, protect ------------------------------------------------------------------------------

TEST_F(Cli, AuthAcceptsTheRightKeyWholeAndSplit) {
    const std::string reader = new_card();
    // The first element spells out its type because the type of the list is deduced from it; the
    // other braces then convert to the same vector. An empty list means no --key at all, in which
    // case the factory key is used.
    for (const std::vector<std::string> &extra : {std::vector<std::string>{}, {"--split"}, {"--key", "factory", "--split"},
                                                 {"--key", std::string("hex:") + kFactoryKeyHex}}) {
        std::vector<std::string> args = {"auth", "--reader", reader};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = ulc(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("Authenticated"), std::string::npos);
    }
}

TEST_F(Cli, AuthWithAWrongKeyExplainsTheRefusal) {
    const std::string reader = new_card();
    for (const char *split : {"", "--split"}) {
        std::vector<std::string> args = {"auth", "--reader", reader, "--key", std::string("hex:") + kNewKeyHex};
        // The empty string stands for "no option". Passing it on would hand ulc an empty argument
        // instead of leaving the option out.
        if (split[0] != '\0') args.push_back(split);
        const Result r = ulc(args);
        EXPECT_EQ(r.code, 1);
        // The full text is compared, so both runs must give the same two lines: the refusal, then
        // the advice for a key change that was cut short. Any change of wording in the tool has to
        // be repeated here.
        EXPECT_EQ(r.err, "ulc auth: authentication failed: -4 ULC_ERR_AUTH_REFUSED: the card refused the reader's "
                         "answer; the key is probably wrong\n"
                         "ulc auth: if a 'ulc change-key' on this card was cut short, the card may hold the new key "
                         "or a mix of the old and the new: run that change-key again with the same --key and "
                         "--new-key, which finds the key the card holds and finishes the change\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Cli, ProtectSetsAuth1ThenAuth0AndThenNeedsTheKey) {
    const std::string reader = new_card();
    // --write-only is what sets AUTH1 to 1. The two bytes are then read from the image at 4 * 0x2A
    // and 4 * 0x2B, independently of what the tool reports.
    Result r = ulc({"protect", "--from", "0x10", "--write-only", "--reader", reader});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "AUTH1 = 0x01, AUTH0 = 0x10: pages 0x10 and up need authentication to write (reading is free)\n");
    Bytes img = read_bytes(card_path());
    EXPECT_EQ(img[4 * 0x2A], 0x10);
    EXPECT_EQ(img[4 * 0x2B], 0x01);

    // The same write is tried without and then with the key. The first fails with 1, a refusal by
    // the card, and the second shows that the page is protected and not locked.
    EXPECT_EQ(ulc({"write", "0x10", "01020304", "--reader", reader}).code, 1);
    EXPECT_EQ(ulc({"write", "0x10", "01020304", "--reader", reader, "--key", "factory"}).code, 0);
    // AUTH0 and AUTH1 are now protected themselves.
    r = ulc({"protect", "--from", "0x30", "--reader", reader});
    // Page 0x2A lies above AUTH0 = 0x10, so lifting the protection is itself a protected write and
    // fails without the key.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("does the card need --key?"), std::string::npos) << r.err;
    // --from 0x30 is past the last page and lifts the protection. As --write-only is left out this
    // time, AUTH1 goes back to 0 as well.
    r = ulc({"protect", "--from", "0x30", "--reader", reader, "--key", "factory"});
    ASSERT_EQ(r.code, 0) << r.err;
    img = read_bytes(card_path());
    EXPECT_EQ(img[4 * 0x2A], 0x30);
    EXPECT_EQ(img[4 * 0x2B], 0x00);
}

// ---- change-key ---------------------------------------------------------------------------------

// Each key source, for the new key; the card then accepts only the new key.
TEST_F(Cli, ChangeKeyFromEverySourceAndNeverShowsTheKey) {
    // The two pointers mark out the 32 digits without the terminating zero, so this file has no
    // newline at its end. key.txt holds the same digits with a newline, and key.raw the 16 bytes
    // themselves; all three must give the same key.
    write_bytes(dir / "key.hex", Bytes(kNewKeyHex, kNewKeyHex + 32));
    std::string with_newline = std::string(kNewKeyHex) + "\n";
    write_bytes(dir / "key.txt", Bytes(with_newline.begin(), with_newline.end()));
    write_bytes(dir / "key.raw", from_hex(kNewKeyHex));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> env;
    };
    // Where --key is missing, the current key is the factory key. The last case sends both keys on
    // stdin: the first line answers --key and the second --new-key. With the lines swapped the
    // card would refuse the current key.
    const std::vector<Case> cases = {
        {"hex", {"--new-key", std::string("hex:") + kNewKeyHex}, "", {}},
        {"file of hex", {"--new-key", "file:" + (dir / "key.hex").string()}, "", {}},
        {"file of hex and newline", {"--new-key", "file:" + (dir / "key.txt").string()}, "", {}},
        {"file of raw bytes", {"--new-key", "file:" + (dir / "key.raw").string()}, "", {}},
        {"environment", {"--new-key", "env:ULC_TEST_KEY"}, "", {std::string("ULC_TEST_KEY=") + kNewKeyHex}},
        {"stdin", {"--new-key", "stdin"}, std::string(kNewKeyHex) + "\n", {}},
        {"stdin, both keys", {"--key", "stdin", "--new-key", "stdin"},
         std::string(kFactoryKeyHex) + "\n" + kNewKeyHex + "\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round left the new key on card.bin, so a fresh factory card takes its
        // place. Without it the factory key would be refused from the second case on.
        const std::string reader = new_card("card.bin", {"--force"});
        std::vector<std::string> args = {"change-key", "--reader", reader};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = ulc(args, c.input, c.env);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("The card now holds the new key"), std::string::npos) << r.out;
        // The keys are looked for in both byte orders, and the new key also as the spaced groups a
        // page print would give: "77 66 55 44" is what page 0x2C holds after the change. Both
        // output streams are searched.
        for (const char *secret : {kNewKeyHex, kNewKeyStoredHex, kFactoryKeyHex, "00 11 22 33", "77 66 55 44"}) {
            EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;
        }
        EXPECT_EQ(page_bytes(read_bytes(card_path()), 0x2C, 4), from_hex(kNewKeyStoredHex));
        // Without --key, auth tries the factory key, which must no longer work. The next line
        // shows that the new one does.
        EXPECT_EQ(ulc({"auth", "--reader", reader}).code, 1);
        EXPECT_EQ(ulc({"auth", "--reader", reader, "--key", std::string("hex:") + kNewKeyHex}).code, 0);
    }
}

TEST_F(Cli, ChangeKeyWithAWrongCurrentKeyWritesNothing) {
    const std::string reader = new_card();
    const Bytes before = read_bytes(card_path());
    // A new key other than --key: one equal to it is refused before the card is asked.
    const Result r = ulc({"change-key", "--reader", reader, "--key", std::string("hex:") + kNewKeyHex, "--new-key",
                          "hex:0F1E2D3C4B5A69788796A5B4C3D2E1F0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the card refused the current key (--key); nothing was written: -4 ULC_ERR_AUTH_REFUSED"),
              std::string::npos)
        << r.err;
    // The whole image is compared, so neither the key pages nor any other byte may have changed
    // when the current key is refused.
    EXPECT_EQ(read_bytes(card_path()), before);
}

TEST_F(Cli, ChangeKeyOnACardWithLockedKeyPagesSaysTheOldKeyRemains) {
    const std::string reader = new_card();
    Bytes img = read_bytes(card_path());
    // The lock stops writes to the key pages but not authentication. The factory key is accepted
    // first, then the write of the key gets a NAK, and the tool has to say which key the card is
    // left with.
    img[4 * 0x28 + 1] = 0x40;  // lock byte 3: the key pages are read-only
    write_bytes(card_path(), img);
    const Result r = ulc({"change-key", "--reader", reader, "--new-key", std::string("hex:") + kNewKeyHex});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("writing the key failed: -22 ZELTACORE_NAK"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the card now holds the old key"), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(card_path()), img);
}

// ---- demo and help ------------------------------------------------------------------------------

TEST_F(Cli, DemoTellsTheWholeStoryAndLeavesTheCardAsItWas) {
    const std::string reader = new_card();
    const Bytes before = read_bytes(card_path());
    const Result r = ulc({"demo", "--reader", reader, "--force"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // These pieces come from different stages of the demo: the first dump, a read, a refused page,
    // the two keys and the final comparison. The 44 readable pages are the 48 pages less the four
    // key pages.
    for (const char *want : {"1. The card's memory", "read   48 65 6C 6C 6F", "page 0x10: refused, -22 ZELTACORE_NAK",
                             "factory key: refused, -4 ULC_ERR_AUTH_REFUSED", "new key:     accepted",
                             "All 44 readable pages match step 1"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want;
    }
    // The demo changes pages and the key as it goes, so equality of the full image, key pages
    // included, shows that it put them back.
    EXPECT_EQ(read_bytes(card_path()), before);
    EXPECT_EQ(ulc({"demo"}).code, 0);  // the in-memory card of the README
}

TEST_F(Cli, EveryCommandHasHelp) {
    for (const char *command : {"demo", "info", "dump", "read", "write", "auth", "protect", "change-key", "card"}) {
        const Result r = ulc({command, "--help"});
        EXPECT_EQ(r.code, 0) << command;
        // rfind() with position 0 can match at the start of the text and nowhere else, so a result
        // of 0 means "begins with". Other tests use the same form.
        EXPECT_EQ(r.out.rfind(std::string("usage: ulc ") + command, 0), 0u) << r.out;
    }
    const Result top = ulc({"--help"});
    EXPECT_EQ(top.code, 0);
    EXPECT_NE(top.out.find("change-key"), std::string::npos);
    // No command at all is a usage error, unlike --help.
    EXPECT_EQ(ulc({}).code, 2);
}

// Every command the main help lists (the table's rows, so a new one is covered by itself) has
// help with its examples, each an ulc command line of that command.
TEST_F(Cli, EveryListedCommandsHelpShowsItsExamples) {
    const Result top = ulc({"--help"});
    ASSERT_EQ(top.code, 0);
    // Parsing starts at the usage line, so indented text above it is not taken for commands. If
    // that line is missing, find() returns npos and substr() throws, which fails the test.
    std::istringstream list(top.out.substr(top.out.find("usage: ulc COMMAND")));
    std::vector<std::string> listed;
    for (std::string line; std::getline(list, line);) {
        // A row of the table has exactly two spaces before the name; more deeply indented lines
        // are continuations and are skipped. The name ends at the next space: in "  read PAGE"
        // that space is at 6, and 6 - 2 gives the four letters of "read".
        if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') listed.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    // Guards the loop below: if the layout of the help changed and no rows were found, the test
    // would otherwise pass without checking anything.
    ASSERT_GE(listed.size(), 10u) << top.out;
    for (const std::string &command : listed) {
        SCOPED_TRACE(command);
        for (const std::vector<std::string> &ask : {std::vector<std::string>{command, "--help"}, {"help", command}}) {
            const Result r = ulc(ask);
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out.rfind("usage: ulc " + command, 0), 0u) << r.out;
            const std::string first = "\nExamples:\n  ulc " + command;
            const size_t examples = r.out.find(first);
            ASSERT_NE(examples, std::string::npos) << r.out;
            // The character after the name must end the word, so an example for a longer command
            // that begins with the same letters does not count. If the output stops right there,
            // operator[] at size() gives a zero character and the check fails.
            const char after = r.out[examples + first.size()];
            EXPECT_TRUE(after == ' ' || after == '\n') << r.out;
        }
    }
}

// A command with actions lists them on its page; each action has its own page, with its own
// options and examples ("ulc card new --help", "ulc help card new").
TEST_F(Cli, EveryActionHasItsOwnHelp) {
    const Result top = ulc({"--help"});
    std::istringstream list(top.out.substr(top.out.find("usage: ulc COMMAND")));
    unsigned actions = 0;
    for (std::string line; std::getline(list, line);) {
        if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
        const std::string command = line.substr(2, line.find(' ', 2) - 2);
        const std::string page = ulc({command, "--help"}).out;
        const size_t at = page.find("\nActions");
        if (at == std::string::npos) continue;
        std::istringstream names(page.substr(page.find('\n', at + 1) + 1));
        for (std::string entry; std::getline(names, entry) && entry.rfind("  ", 0) == 0;) {
            const std::string action = entry.substr(2, entry.find(' ', 2) - 2);
            SCOPED_TRACE(command + " " + action);
            ++actions;
            for (const std::vector<std::string> &ask :
                 {std::vector<std::string>{command, action, "--help"}, {"help", command, action}}) {
                const Result r = ulc(ask);
                EXPECT_EQ(r.code, 0);
                EXPECT_EQ(r.out.rfind("usage: ulc " + command + " " + action, 0), 0u) << r.out;
                EXPECT_NE(r.out.find("\nExamples:\n  ulc " + command + " " + action), std::string::npos) << r.out;
            }
        }
    }
    EXPECT_GE(actions, 1u) << "card new, at least";
    EXPECT_NE(ulc({"card", "new", "--help"}).out.find("--uid HEX"), std::string::npos);
    EXPECT_EQ(ulc({"card", "--help"}).out.find("--uid HEX"), std::string::npos) << "--uid is new's";
    const Result none = ulc({"card"});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("no action given (new)"), std::string::npos) << none.err;
    const Result missing = ulc({"card", "new"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.err.find("ulc card new: missing arguments (see 'ulc card new --help')"), std::string::npos)
        << missing.err;
}

// Wherever a reader is named, every kind of reader is: libnfc's beside PC/SC and the image.
TEST_F(Cli, HelpNamesEveryKindOfReader) {
    for (const char *command : {"info", "dump", "read", "write", "auth", "protect", "change-key", "demo"}) {
        const std::string page = ulc({command, "--help"}).out;
        for (const char *kind : {"emu:PATH", "pcsc:NAME", "nfc:CONNSTRING"}) {
            EXPECT_NE(page.find(kind), std::string::npos) << command << " lacks " << kind << ":\n" << page;
        }
    }
    const std::string readers = ulc({"readers", "--help"}).out;
    EXPECT_NE(readers.find("libnfc devices"), std::string::npos) << readers;
    EXPECT_NE(ulc({"--help"}).out.find("nfc:CONNSTRING"), std::string::npos);
}

TEST_F(Cli, VersionPrintsTheVersionAndExitsZero) {
    const Result r = ulc({"--version"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("ulc ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find('.'), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// ---- --json failures: one JSON object on stdout as well as the line on stderr -------------------

TEST_F(Cli, WithJsonAFailureIsAJsonErrorObject) {
    const std::string reader = new_card();
    // Protecting from page 2 leaves info unable to read the UID, and page 0x10 is refused as well.
    // That gives the first two cases their card status. Page 0x2A can be rewritten later, so no
    // --force is needed.
    ASSERT_EQ(ulc({"write", "0x2A", "02000000", "--reader", reader}).code, 0);  // AUTH0 = 2: the UID refused
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int code;
        const char *message;  // a piece of it
        // The card's status if the card refused, empty if the tool turned the request down itself.
        // In the table the first goes with exit code 1 and the second with 2.
        std::optional<int> status;
    };
    const Case cases[] = {
        {"a card that refuses", {"info", "--reader", reader, "--json"}, 1, "cannot read the UID", -22},
        {"a refused READ", {"read", "0x10", "--reader", reader, "--json"}, 1, "reading page 0x10 failed", -22},
        {"a missing image", {"dump", "--reader", "emu:" + (dir / "none.bin").string(), "--json"}, 2, "no card image at",
         std::nullopt},
        {"a page out of range", {"read", "0x30", "--json", "--reader", reader}, 2, "is out of range", std::nullopt},
        {"a missing argument", {"read", "--json", "--reader", reader}, 2, "missing arguments", std::nullopt},
        {"a wrong key", {"info", "--key", "hex:0011", "--reader", reader, "--json"}, 2, "exactly 32 hex digits",
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = ulc(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The JSON error must be a single line, ended by a newline. It is asserted first because
        // json_eval() cannot parse empty output.
        ASSERT_EQ(lines(r.out), 1u) << r.out;
        EXPECT_EQ(json_eval(r.out, "(d['error']['command'], d['error']['exit_code'])"),
                  "('" + c.args[0] + "', " + std::to_string(c.code) + ")");
        // The message piece is placed between single quotes in a Python expression, so a new case
        // must not use a piece that contains a quote or a backslash.
        EXPECT_EQ(json_eval(r.out, "'" + std::string(c.message) + "' in d['error']['message']"), "True");
        // get() gives None when the object has no status, so this also checks that errors without
        // a card status leave the field out or null.
        EXPECT_EQ(json_eval(r.out, "d['error'].get('status')"), c.status ? std::to_string(*c.status) : "None");
    }
    // Without --json stdout stays empty, as before.
    EXPECT_EQ(ulc({"info", "--reader", reader}).out, "");
}

// ---- card images behind a dangling symbolic link -------------------------------------------------

TEST_F(Cli, ADanglingLinkAsImageSaysWhatItIs) {
    // gone.bin is not created at any point, so the link exists while its target does not. A plain
    // existence check follows the link and would report that there is no file.
    const fs::path link = dir / "link.bin";
    fs::create_symlink(dir / "gone.bin", link);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"info", "--reader", "emu:" + link.string()}, {"card", "new", link.string()},
          {"card", "new", link.string(), "--force"}, {"dump", "--out", link.string(), "--force"}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const Result r = ulc(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("a symbolic link to '" + (dir / "gone.bin").string() + "', which does not exist"),
                  std::string::npos)
            << r.err;
        // The usual advice does not fit here: creating an image or adding --force would act
        // through the link. Neither hint may show up, and no command, even with --force, may
        // create the target.
        EXPECT_EQ(r.err.find("create one"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("exists; add --force"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "gone.bin"));
    }
}

// ---- keys: a key file others can read is used, with a warning -------------------------------------

TEST_F(Cli, AKeyFileOthersCanReadIsUsedWithAWarning) {
    const std::string reader = new_card();
    const fs::path key = dir / "factory.key";
    write_bytes(key, Bytes(kFactoryKeyHex, kFactoryKeyHex + 32));
    // A warning is due as soon as the group or the others may read the file: 0640 has the group
    // bit, 0604 the bit for others, and 0600 neither.
    for (const auto &[mode, warned] : {std::pair{0600, false}, std::pair{0640, true}, std::pair{0644, true},
                                       std::pair{0604, true}}) {
        // The trace prints the mode in decimal: 384 stands for 0600 and 416 for 0640.
        SCOPED_TRACE(mode);
        // The mode is set explicitly because the one a new file gets depends on the umask of
        // whoever runs the tests.
        ASSERT_EQ(chmod(key.c_str(), static_cast<mode_t>(mode)), 0);
        for (const std::string &source : {"file:" + key.string(), "div:file:" + key.string()}) {
            const Result r = ulc({"auth", "--reader", reader, "--key", source});
            // With div: in front, the file's key serves to derive another key, which this card
            // refuses, hence exit code 1. The warning is about the file and must appear just the
            // same.
            const bool derived = source.rfind("div:", 0) == 0;
            EXPECT_EQ(r.code, derived ? 1 : 0) << r.err;  // the derived key is not this card's
            // Both sides are booleans, so one check covers a missing warning as well as one given
            // without reason.
            EXPECT_EQ(r.err.find("warning: --key: key file '" + key.string() + "' can be read by other users") !=
                          std::string::npos,
                      warned)
                << r.err;
            EXPECT_EQ(r.err.find(kFactoryKeyHex), std::string::npos);
        }
    }
}

// ---- change-key: the card pulled after the last key page, the new key verified ----------------------

class CliCardPulled : public Cli {
protected:
    // Runs ulc with the exchange shim preloaded; the settings in env tell it which exchange to
    // disturb and with what status. In an AddressSanitizer build the runtime insists on being
    // loaded first and would stop the program because of the preloaded library, so that check is
    // turned off. Other builds ignore the variable.
    Result with_shim(const std::vector<std::string> &args, const std::vector<std::string> &env) {
        std::vector<std::string> all = {"ASAN_OPTIONS=verify_asan_link_order=0", std::string("LD_PRELOAD=") + EXCHANGE_COUNTER};
        all.insert(all.end(), env.begin(), env.end());
        return ulc(args, "", all);
    }
};

TEST_F(CliCardPulled, AfterTheLastKeyPageAVerifiedNewKeyIsSuccess) {
    const std::string reader = new_card();
    // Exchange 1 reads the UID, 2 and 3 authenticate with the factory key, 4 to 7 write the key
    // pages: the seventh reaches the card and its answer is lost, as when the card leaves the
    // field just then.
    const Result r = with_shim({"change-key", "--reader", reader, "--new-key", std::string("hex:") + kNewKeyHex},
                               {"ULC_LOSE_EXCHANGE=7", "ULC_FAIL_STATUS=-114"});
    // The tool cannot tell from the lost answer whether the last page was written. Success here
    // means it found the new key on the card afterwards, and it still mentions the missing answer.
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The card now holds the new key"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("did not answer every write of the key (-114 ZELTACORE_ERR_CARD_REMOVED"), std::string::npos)
        << r.out;
    EXPECT_EQ(page_bytes(read_bytes(card_path()), 0x2C, 4), from_hex(kNewKeyStoredHex));
    // A page before the last one lost stays a failure: the card holds a mix, and says so.
    const std::string other = new_card("other.bin");
    // Exchanges 4 and 5 have written pages 0x2C and 0x2D, the first half of the key. The sixth
    // fails without writing page 0x2E, so the card is left with new K1 and old K2. Unlike
    // ULC_LOSE_EXCHANGE above, this setting keeps the frame's effect from the card.
    const Result mixed = with_shim({"change-key", "--reader", other, "--new-key", std::string("hex:") + kNewKeyHex},
                                   {"ULC_FAIL_EXCHANGE=6", "ULC_FAIL_STATUS=-114"});
    EXPECT_EQ(mixed.code, 1) << mixed.out << mixed.err;
    EXPECT_NE(mixed.err.find("new K1 with old K2"), std::string::npos) << mixed.err;
}

// ---- protection is suggested only where the card refused ---------------------------------------------

TEST_F(CliCardPulled, AGarbledAnswerIsNoHintOfProtection) {
    const std::string reader = new_card();
    // The first READ (pages 0x00-0x03) comes back garbled.
    Result r = with_shim({"info", "--reader", reader}, {"ULC_FAIL_EXCHANGE=1", "ULC_FAIL_STATUS=-102"});
    // info cannot go on without the UID, so this failure ends it with 1. A failure at a later
    // page, as below, is reported in the output and the exit code stays 0.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ulc info: cannot read the UID: -102 ZELTACORE_ERR_CRC: the card's answer was garbled (CRC_A "
                     "wrong); try again\n");
    // The fifth READ (pages 0x10-0x13): the pages from there are not called protected.
    r = with_shim({"info", "--reader", reader}, {"ULC_FAIL_EXCHANGE=5", "ULC_FAIL_STATUS=-102"});
    // Each READ covers four pages, so the fifth starts at 4 * 4 = 0x10. What was read before it is
    // still shown, and the rest is listed with the real status and without a hint at --key.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("protected"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("try --key"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Unreadable   pages 0x10-0x2B (reading failed: -102 ZELTACORE_ERR_CRC"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("AUTH0/AUTH1  not read: -102 ZELTACORE_ERR_CRC"), std::string::npos) << r.out;
    // A refusal still is: the card protects pages 0x10 and up.
    ASSERT_EQ(ulc({"protect", "--from", "0x10", "--reader", reader}).code, 0);
    // Here the card really refuses with a NAK. The same page range is now put down to protection,
    // which shows that the hint depends on the status and not on where reading stopped.
    r = ulc({"info", "--reader", reader});
    EXPECT_NE(r.out.find("Unreadable   pages 0x10-0x2B (protected? try --key)"), std::string::npos) << r.out;
    // protect's own hint, likewise: only for a NAK.
    r = with_shim({"protect", "--from", "0x30", "--reader", reader}, {"ULC_FAIL_EXCHANGE=2", "ULC_FAIL_STATUS=-102"});
    EXPECT_EQ(r.code, 1);
    // The card is protected by now, so a NAK would bring up the hint. The garbled exchange must
    // not, even though a key would in fact be needed here.
    EXPECT_EQ(r.err.find("does the card need --key?"), std::string::npos) << r.err;
}

// ---- global options, ULC_READER ------------------------------------------------------------------

TEST_F(Cli, GlobalOptionsGoBeforeOrAfterTheCommandAndUlcReaderGivesTheDefault) {
    const std::string reader = new_card();
    ASSERT_EQ(ulc({"write", "4", "CAFEF00D", "--reader", reader}).code, 0);
    // Each pair is a command line and the environment it runs in. The rows put the options before
    // the command, split around it and after it, then leave --reader out so that ULC_READER has to
    // supply it.
    for (const auto &[args, env] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
             {{"--reader", reader, "read", "4"}, {}},
             {{"--reader", reader, "--json", "read", "4"}, {}},
             {{"read", "4", "--json", "--reader", reader}, {}},
             {{"read", "4"}, {"ULC_READER=" + reader}},
             {{"--key", "factory", "read", "4"}, {"ULC_READER=" + reader}},
         }) {
        const Result r = ulc(args, "", env);
        EXPECT_EQ(r.code, 0) << r.err;
        // The bytes appear as CAFEF00D in JSON and as CA FE F0 0D in plain text. If the first form
        // is found the expression yields 0, which is not npos; if not, the result of the second
        // search decides.
        EXPECT_NE(r.out.find("CAFEF00D") == std::string::npos ? r.out.find("CA FE F0 0D") : 0, std::string::npos)
            << r.out;
    }
    // --reader wins over ULC_READER: a reader that does not exist shows which one was used.
    const Result r = ulc({"info", "--reader", "emu:" + (dir / "none.bin").string()}, "", {"ULC_READER=" + reader});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("none.bin"), std::string::npos) << r.err;
}

// ---- exchanges: four pages a READ, page by page only around a refusal ---------------------------

struct ExchangeBudget {
    // Becomes part of the gtest test name, so it must be unique in the suite and made of letters
    // and digits.
    const char *name;
    const char *protect_from = nullptr;  // nullptr: a factory card
    // Without --reader, which the test appends once the card exists.
    std::vector<std::string> command;
    unsigned max_exchanges = 0;  // frames sent to the card, the authentication's two included
    // Selections of the card are counted apart from the frames. The budgets allow one where a key
    // is tried and none for a plain dump.
    unsigned max_selections = 0;
};

// gtest looks this function up in the namespace of the type. Without it a failing case would be
// shown as a dump of the struct's bytes instead of its name.
void PrintTo(const ExchangeBudget &b, std::ostream *os) { *os << b.name; }

// Serves plain tests and tests with parameters alike. GetParam() is valid just in the TEST_P
// bodies; a TEST_F has no parameter and gtest stops if it is asked for.
class CliExchanges : public Cli, public ::testing::WithParamInterface<ExchangeBudget> {
protected:
    // Runs ulc with the counting shim preloaded; returns {exchanges, selections}.
    std::pair<unsigned, unsigned> counted(const std::vector<std::string> &args, Result &r,
                                          const std::vector<std::string> &env = {}) {
        // The shim leaves its totals in this file, because the exchanges happen inside the ulc
        // process, where the test cannot see them.
        const fs::path counts = dir / ".counts";
        std::vector<std::string> all = {"ASAN_OPTIONS=verify_asan_link_order=0", std::string("LD_PRELOAD=") + EXCHANGE_COUNTER,
                                        "ULC_COUNT_FILE=" + counts.string()};
        all.insert(all.end(), env.begin(), env.end());
        r = ulc(args, "", all);
        // The text is read as word, number, word, number. If it is empty, the extraction fails at
        // the first word and both counts stay 0, so a test that needs proof of counting must also
        // ask for a count above 0.
        std::istringstream in(slurp(counts));
        std::string word;
        unsigned exchanges = 0, selections = 0;
        in >> word >> exchanges >> word >> selections;
        // Removed so that a later call cannot pick up the figures of this run.
        fs::remove(counts);
        return {exchanges, selections};
    }
};

// Pages the card does not have never reach it.
TEST_F(CliExchanges, PagesPastTheCardAreNotSent) {
    const std::string reader = new_card();
    // 0x30 is the first page past the end, and 255 the highest number a one-byte page address can
    // hold. Both are tried for reading and for writing.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"read", "0x30"}, {"read", "255"}, {"write", "0x30", "00000000"}, {"write", "0xFF", "00000000"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        std::vector<std::string> line = args;
        line.insert(line.end(), {"--reader", reader});
        Result r;
        const auto [exchanges, selections] = counted(line, r);
        EXPECT_EQ(r.code, 2) << r.err;
        // The counts are unsigned, so a sum of 0 means that neither a frame nor a selection took
        // place.
        EXPECT_EQ(exchanges + selections, 0u);
    }
}

TEST_P(CliExchanges, StayWithinTheBudgetAndPrintWhatTheyPrintedBefore) {
    const ExchangeBudget &b = GetParam();
    const std::string reader = new_card();
    if (b.protect_from != nullptr) {
        // Goes through plain ulc(), so the exchanges that set up the protection do not count
        // against the budget.
        ASSERT_EQ(ulc({"protect", "--from", b.protect_from, "--reader", reader}).code, 0);
    }
    std::vector<std::string> args = b.command;
    args.insert(args.end(), {"--reader", reader});
    // The same command runs twice on an unchanged card, without and with the shim. Equal output
    // shows that counting does not alter what the tool does.
    Result plain = ulc(args), shimmed;
    const auto [exchanges, selections] = counted(args, shimmed);
    ASSERT_EQ(shimmed.code, 0) << shimmed.err;
    EXPECT_EQ(shimmed.out, plain.out);
    // Guards against a shim that was not loaded: its counts would be 0 and pass the upper limits
    // below. Those limits are maximums, so a change that needs fewer exchanges still passes.
    EXPECT_GT(exchanges, 0u);
    EXPECT_LE(exchanges, b.max_exchanges);
    EXPECT_LE(selections, b.max_selections);
}

// The budgets follow from four pages a READ. Pages 0x00 to 0x2B are 44, so a full dump takes 11.
// With protection from 0x10, four READs cover 0x00 to 0x0F and the fifth is refused, which makes
// 5. A key adds two frames and one selection: 11 + 2 = 13 for the dump with the key, and 5 + 2 = 7
// for info on the protected card.
INSTANTIATE_TEST_SUITE_P(
    Budgets, CliExchanges,
    ::testing::Values(
        // 11 READs of four pages, then the factory key's two frames (its selection included).
        ExchangeBudget{.name = "InfoOnAFactoryCard", .command = {"info"}, .max_exchanges = 13, .max_selections = 1},
        // Four READs served, the fifth refused: AUTH0 is found, the rest is not asked.
        ExchangeBudget{.name = "InfoReadProtectedFrom0x10", .protect_from = "0x10", .command = {"info"},
                       .max_exchanges = 7, .max_selections = 1},
        ExchangeBudget{.name = "DumpOfAFactoryCard", .command = {"dump"}, .max_exchanges = 11, .max_selections = 0},
        ExchangeBudget{.name = "DumpReadProtectedFrom0x10", .protect_from = "0x10", .command = {"dump"},
                       .max_exchanges = 5, .max_selections = 0},
        ExchangeBudget{.name = "DumpWithTheKey", .protect_from = "0x10", .command = {"dump", "--key", "factory"},
                       .max_exchanges = 13, .max_selections = 1}),
    [](const ::testing::TestParamInfo<ExchangeBudget> &info) { return std::string(info.param.name); });

// A READ that reaches AUTH0 unauthenticated rolls over to page 0x00: such pages are never
// shown as the protected pages'.
TEST_F(Cli, PagesReadAcrossAuth0AreTheirOwn) {
    // Most of these values fall inside a group of four pages. With AUTH0 = 0x0E, a READ from 0x0C
    // returns pages 0x0C, 0x0D, 0x00 and 0x01, and the last two must not be shown as 0x0E and
    // 0x0F. The last three values do the same to the READ from 0x28.
    for (const unsigned from : {0x03u, 0x0Eu, 0x11u, 0x29u, 0x2Au, 0x2Bu}) {
        SCOPED_TRACE(from);
        const std::string reader = new_card("card.bin", {"--force"});
        // Gives pages 0x0C to 0x0F contents of their own, so that a page shown in the wrong place
        // differs from what is expected.
        ASSERT_EQ(ulc({"write", "0x0C", "0C0C0C0C0D0D0D0D0E0E0E0E0F0F0F0F", "--reader", reader}).code, 0);
        Bytes img = read_bytes(card_path());
        // AUTH1 stays 0 as on a factory card, so pages from this one on refuse reading as well as
        // writing.
        img[4 * 0x2A] = static_cast<uint8_t>(from);
        write_bytes(card_path(), img);
        const Result r = ulc({"dump", "--reader", reader, "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        // Builds the list as Python prints it: for 0x2A it is "[42, 43, 44, 45, 46, 47]". The key
        // pages belong to it whatever AUTH0 is.
        std::string want = "[";
        for (unsigned p = from; p < 48; ++p) want += (p == from ? "" : ", ") + std::to_string(p);
        EXPECT_EQ(json_eval(r.out, "d['unreadable_pages']"), want + "]");
        // Pages below AUTH0 must all be shown, and with their own bytes. A tool that gave up the
        // whole group around AUTH0 would fail here.
        for (unsigned p = 0; p < from; ++p) {
            EXPECT_EQ(json_eval(r.out, "d['pages'][" + std::to_string(p) + "]['hex']"), test_hex::text(img.data() + 4 * p, 4))
                << "page " << p;
        }
    }
}

TEST_F(Cli, InfoOnACardThatProtectsItsUidPagesNamesTheRefusal) {
    const std::string reader = new_card();
    ASSERT_EQ(ulc({"write", "0x2A", "02000000", "--reader", reader}).code, 0);  // AUTH0 = 2
    const Result r = ulc({"info", "--reader", reader});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot read the UID (protected from page 0x02? try --key): -22 ZELTACORE_NAK"),
              std::string::npos)
        << r.err;
    // The message has to carry the status of the refused read. A success status in an error line
    // would mean that the result of another exchange was reported.
    EXPECT_EQ(r.err.find("ULC_OK"), std::string::npos) << r.err;
    const Result keyed = ulc({"info", "--reader", reader, "--key", "factory"});
    EXPECT_EQ(keyed.code, 0) << keyed.err;
}

// ---- writes that can never be undone --------------------------------------------------------------

struct ForGood {
    const char *name;
    const char *page;
    const char *hex;
    const char *refusal;  // a piece of the message without --force
};

void PrintTo(const ForGood &f, std::ostream *os) { *os << f.name; }

// Each parameter is one write that sets bits or counts up for good on a fresh card.
class CliForGood : public Cli, public ::testing::WithParamInterface<ForGood> {};

TEST_P(CliForGood, NeedsForceAndIsReadBack) {
    const std::string reader = new_card();
    const Bytes before = read_bytes(card_path());
    // The request is turned down by the tool with exit code 2, the image unchanged and stdout
    // empty. The same command with --force must then succeed on the same card.
    const Result refused = ulc({"write", GetParam().page, GetParam().hex, "--reader", reader});
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(GetParam().refusal), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("can never be undone; add --force"), std::string::npos) << refused.err;
    EXPECT_EQ(read_bytes(card_path()), before);
    const Result forced = ulc({"write", GetParam().page, GetParam().hex, "--reader", reader, "--force"});
    EXPECT_EQ(forced.code, 0) << forced.err;
    // After such a write the tool reads the page back, because the card may hold more than was
    // sent.
    EXPECT_NE(forced.out.find("the card now holds: "), std::string::npos) << forced.out;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, CliForGood,
    ::testing::Values(ForGood{.name = "OtpBits", .page = "3", .hex = "00000080", .refusal = "page 0x03 holds OTP bits"},
                      ForGood{.name = "LockBits", .page = "2", .hex = "00000001", .refusal = "page 0x02 holds lock bits"},
                      ForGood{.name = "BlockLocks", .page = "0x28", .hex = "01000000",
                              .refusal = "page 0x28 holds lock and block-lock bits"},
                      ForGood{.name = "Counter", .page = "0x29", .hex = "01000000", .refusal = "page 0x29 holds the counter"},
                      // Bytes 2-3 of the counter page: the card decides what it keeps.
                      ForGood{.name = "CounterPageLastByte", .page = "0x29", .hex = "00000005",
                              .refusal = "page 0x29 holds the counter"},
                      ForGood{.name = "OtpInFourPages", .page = "3", .hex = "00000001AABBCCDD00000000EEFF0011",
                              .refusal = "page 0x03 holds OTP bits"}),
    [](const ::testing::TestParamInfo<ForGood> &info) { return std::string(info.param.name); });

TEST_F(Cli, AForcedWriteShowsWhatTheCardHoldsNotWhatWasAsked) {
    const std::string reader = new_card();
    ASSERT_EQ(ulc({"write", "0x29", "01000000", "--reader", reader, "--force"}).code, 0);
    Result r = ulc({"write", "0x29", "05000000", "--reader", reader, "--force"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote page 0x29; the card now holds: 06 00 00 00\n");
    r = ulc({"write", "0x29", "00000005", "--reader", reader, "--force"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote page 0x29; the card now holds: 06 00 00 00\n");
    ASSERT_EQ(ulc({"write", "3", "01000000", "--reader", reader, "--force"}).code, 0);
    r = ulc({"write", "3", "06000000", "--reader", reader, "--force"});
    EXPECT_EQ(r.out, "Wrote page 0x03; the card now holds: 07 00 00 00\n");
    // Clear bits set nothing: no --force needed, and the request is what is shown.
    r = ulc({"write", "3", "00000000", "--reader", reader});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote page 0x03: 00 00 00 00\n");
}

// ---- card images that cannot be used ----------------------------------------------------------------

TEST_F(Cli, AnImageThatCannotBeUsedSaysWhy) {
    fs::create_directory(dir / "folder.bin");
    // Opening a FIFO for reading waits until someone writes to it. The tool has to recognise the
    // file type without blocking, or this run would last until ulc() kills it.
    ASSERT_EQ(mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
    fs::create_directory(dir / "locked");
    // The card must be created while the folder can still be entered; the next line takes away all
    // access to it.
    new_card("locked/card.bin");
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    // Root passes any permission: the tool then runs as nobody, who can reach the folder.
    std::vector<std::string> as_user;
    if (geteuid() == 0) {
        // Mode 0711 lets the other user pass through the folder to the paths below without being
        // able to list it.
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
        as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    struct Case {
        const char *image;
        const char *message;
    };
    for (const Case &c : {Case{"folder.bin", "a directory, not a regular file"}, Case{"fifo.bin", "a FIFO, not a regular file"},
                          Case{"locked/card.bin", "Permission denied"}}) {
        SCOPED_TRACE(c.image);
        const Result r = ulc({"info", "--reader", "emu:" + (dir / c.image).string()}, "", {}, as_user);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(std::string("cannot use the card image '") + (dir / c.image).string() + "': " + c.message),
                  std::string::npos)
            << r.err;
        // The advice to create an image belongs to a missing file. Here something is already in
        // that place or cannot be reached.
        EXPECT_EQ(r.err.find("ulc card new"), std::string::npos) << r.err;
    }
    // Access is given back so that the folder and the card inside it can be deleted when the test
    // is over.
    chmod((dir / "locked").c_str(), 0700);
}

// ---- the demo on a card of its own -------------------------------------------------------------------

TEST_F(Cli, DemoRunsOnACardImageOnlyWithForce) {
    const std::string reader = new_card();
    const Bytes before = read_bytes(card_path());
    // Without --force the demo must not touch a card image it was pointed at. The refusal comes
    // before any output, with the image unchanged.
    const Result r = ulc({"demo", "--reader", reader});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("unless --force"), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(card_path()), before);
    // The help has to give the demo's key in the form --key accepts.
    EXPECT_NE(ulc({"demo", "--help"}).out.find("hex:756C632D64656D6F2D6B65792D303031"), std::string::npos);
}

// Builds on CliExchanges for counted(), which both gives the number of exchanges and passes on the
// settings that disturb one of them.
class CliDemoCutShort : public CliExchanges {
protected:
    // SIGTERM is 15, so a demo ended by it is expected to report 143.
    static constexpr int kKilledByTerm = 128 + SIGTERM;  // as the shell reports it
};

// Whichever exchange fails, the card ends as it was; whichever exchange a signal comes at, the
// demo is either stopped before it changed anything or finishes.
TEST_F(CliDemoCutShort, PutsTheCardBackAfterAFailureAndHoldsSignals) {
    const std::string reader = new_card();
    const Bytes before = read_bytes(card_path());
    Result r;
    // An undisturbed run gives the number of exchanges, which is then the range of the loop. This
    // works because the demo leaves the card as it was, so that later runs start from the same
    // state.
    const unsigned total = counted({"demo", "--reader", reader, "--force"}, r).first;
    ASSERT_EQ(r.code, 0) << r.err;
    // Makes sure the loop has a real run to walk through; with a count of 0 it would check nothing
    // and pass.
    ASSERT_GT(total, 30u);
    for (unsigned n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        // The exit code is left unchecked, since it may depend on which exchange fails. What
        // counts is that the image is back to its earlier bytes.
        counted({"demo", "--reader", reader, "--force"}, r, {"ULC_FAIL_EXCHANGE=" + std::to_string(n)});
        EXPECT_EQ(read_bytes(card_path()), before) << r.out << r.err;
        // A card that was not put back would make the remaining rounds start from a wrong state
        // and fail for that reason alone, so the loop stops at the first one.
        if (read_bytes(card_path()) != before) break;
        counted({"demo", "--reader", reader, "--force"}, r, {"ULC_SIGNAL_EXCHANGE=" + std::to_string(n)});
        // Both outcomes are allowed: ended by the signal or run to its normal end. In either case
        // the image has to match.
        EXPECT_TRUE(r.code == 0 || r.code == kKilledByTerm) << r.code << r.err;
        EXPECT_EQ(read_bytes(card_path()), before) << r.out << r.err;
        if (read_bytes(card_path()) != before) break;
    }
    // The demo's own reads come before its first write: a signal there ends it at once.
    counted({"demo", "--reader", reader, "--force"}, r, {"ULC_SIGNAL_EXCHANGE=1"});
    // Nothing has been changed at the first exchange, so there is no reason to hold the signal
    // back. Finishing with 0 would be a failure here, although the loop accepts it.
    EXPECT_EQ(r.code, kKilledByTerm);
}

// ---- bad input: one line, exit 2, nothing sent and nothing written -----------------------------

struct BadInput {
    const char *name;
    // A second placeholder, "{dir}", stands for the path of the test's folder.
    std::vector<std::string> args;  // "{card}" stands for the reader of the test's card image
    const char *message;            // a piece of the one line on stderr
};

void PrintTo(const BadInput &b, std::ostream *os) { *os << b.name; }

// Each parameter is one command line that has to be refused before it has any effect.
class CliBadInput : public Cli, public ::testing::WithParamInterface<BadInput> {};

TEST_P(CliBadInput, IsRefusedBeforeAnythingHappens) {
    const std::string reader = new_card();
    // These files serve the cases that need a file of the wrong size (100 bytes is neither an
    // image nor a key) or a file in the way. They are made before the listing is taken, so the
    // comparison at the end counts them as already there.
    write_bytes(dir / "short.bin", Bytes(100, 0));
    write_bytes(dir / "existing.bin", Bytes{'x'});
    const Bytes card_before = read_bytes(card_path());
    const std::set<std::string> files_before = listing(dir);
    std::vector<std::string> args;
    for (const std::string &a : GetParam().args) {
        std::string s = a;
        // Replaces one placeholder after another, searching from the start each time; 6 and 5 are
        // the lengths of "{card}" and "{dir}". The loops end because the inserted text does not
        // contain the placeholder, so the folder's path must not either.
        for (size_t at; (at = s.find("{card}")) != std::string::npos;) s.replace(at, 6, reader);
        for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir.string());
        args.push_back(s);
    }
    const Result r = ulc(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    // One newline means one message: no usage text after it and no second complaint.
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // Checked for every case, although just some of them put the key on the command line. It
    // covers arguments in the wrong place, where the tool might quote what it did not understand.
    EXPECT_EQ(r.err.find(kNewKeyHex), std::string::npos);
    EXPECT_EQ(read_bytes(card_path()), card_before);
    EXPECT_EQ(read_bytes(dir / "short.bin"), Bytes(100, 0));
    EXPECT_EQ(read_bytes(dir / "existing.bin"), Bytes{'x'});
    // Catches new files of any kind, such as an output or a temporary file created before the
    // request was refused.
    EXPECT_EQ(listing(dir), files_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliBadInput,
    ::testing::Values(
        BadInput{"UnknownCommand", {"frobnicate"}, "unknown command 'frobnicate'"},
        BadInput{"UnknownOption", {"read", "4", "--reader", "{card}", "--verbose"}, "unknown option '--verbose'"},
        BadInput{"OptionOfAnotherCommand", {"write", "4", "00000000", "--reader", "{card}", "--json"},
                 "option --json does not apply to 'write'"},
        BadInput{"MissingValue", {"read", "4", "--reader"}, "option --reader needs a value"},
        BadInput{"MissingArgument", {"write", "4", "--reader", "{card}"}, "missing arguments"},
        BadInput{"ExtraArgument", {"read", "4", "5", "--reader", "{card}"}, "unexpected argument '5'"},
        BadInput{"HexTooShort", {"write", "4", "0011223", "--reader", "{card}"}, "not 7 characters"},
        BadInput{"HexBetweenSizes", {"write", "4", "0011223344", "--reader", "{card}"}, "8 hex digits (one page) or 32"},
        BadInput{"HexStrayCharacter", {"write", "4", "00112G33", "--reader", "{card}"}, "not a hex digit"},
        BadInput{"HexStrayInFourPages", {"write", "4", "00112233445566778899AABBCCDDEE-F", "--reader", "{card}"},
                 "not a hex digit"},
        // Changed on purpose: "is above 255" became "is out of range", as for every page past 0x2F.
        BadInput{"PageAbove255", {"read", "256", "--reader", "{card}"}, "PAGE 256 is out of range"},
        BadInput{"HexPageAbove255", {"write", "0x100", "00000000", "--reader", "{card}"}, "PAGE 0x100 is out of range"},
        BadInput{"PageFarAbove", {"read", "99999", "--reader", "{card}"},
                 "PAGE 99999 is out of range: the card's pages are 0x00 to 0x2F"},
        BadInput{"WritePastTheCard", {"write", "0x30", "00000000", "--reader", "{card}"}, "PAGE 0x30 is out of range"},
        BadInput{"WriteAtTheLastPage", {"write", "0xFF", "00000000", "--reader", "{card}"}, "PAGE 0xFF is out of range"},
        BadInput{"KeyTwice", {"auth", "--reader", "{card}", "--key", "factory", "--key", "factory"},
                 "option --key is given more than once"},
        BadInput{"ReaderTwice", {"info", "--reader", "{card}", "--reader", "{card}"},
                 "option --reader is given more than once"},
        BadInput{"UnknownCommandBeforeAKnownOne", {"frobnicate", "read", "--reader", "{card}"},
                 "unknown command 'frobnicate'"},
        BadInput{"UnknownCommandAfterGlobals", {"--reader", "{card}", "frobnicate", "read", "4"},
                 "unknown command 'frobnicate'"},
        // Arguments that may hold a key are never shown (each case checks kNewKeyHex is absent).
        BadInput{"ForgottenNewKey", {"change-key", "--reader", "{card}", std::string("hex:") + kNewKeyHex},
                 "unexpected argument (not shown: it may hold a key)"},
        BadInput{"BareKeyAsArgument", {"auth", "--reader", "{card}", kNewKeyHex}, "unexpected argument (not shown"},
        BadInput{"KeyAsCommand", {kNewKeyHex, "--reader", "{card}"}, "unknown command (not shown"},
        BadInput{"JsonWithAValue", {"auth", "--reader", "{card}", std::string("--json=hex:") + kNewKeyHex},
                 "option --json takes no such value"},
        BadInput{"PageNotANumber", {"read", "four", "--reader", "{card}"}, "PAGE 'four' is not a number"},
        BadInput{"NegativePage", {"read", "-1", "--reader", "{card}"}, "PAGE '-1' is not a number"},
        BadInput{"KeyPageWrite", {"write", "0x2C", "00000000", "--reader", "{card}"}, "use 'ulc change-key'"},
        BadInput{"FourPagesIntoTheKey", {"write", "0x2A", kNewKeyHex, "--reader", "{card}"}, "page 0x2C is a key page"},
        BadInput{"MissingKeyFile", {"auth", "--reader", "{card}", "--key", "file:{dir}/nokey"}, "cannot be opened"},
        BadInput{"ShortHexKey", {"auth", "--reader", "{card}", "--key", "hex:0011"}, "exactly 32 hex digits"},
        BadInput{"KeyFileOfWrongSize", {"auth", "--reader", "{card}", "--key", "file:{dir}/short.bin"},
                 "16 raw bytes or 32 hex digits"},
        BadInput{"UnsetKeyVariable", {"auth", "--reader", "{card}", "--key", "env:ULC_NO_SUCH_VARIABLE"}, "is not set"},
        BadInput{"KeyWithoutSource", {"auth", "--reader", "{card}", "--key", kNewKeyHex}, "unknown key source"},
        BadInput{"NoKeyOnStdin", {"auth", "--reader", "{card}", "--key", "stdin"}, "no key line on standard input"},
        BadInput{"BadNewKey", {"change-key", "--reader", "{card}", "--new-key", "hex:00"}, "--new-key"},
        BadInput{"NoNewKey", {"change-key", "--reader", "{card}"}, "--new-key KEY is required"},
        BadInput{"ImageOfWrongSize", {"info", "--reader", "emu:{dir}/short.bin"}, "100 bytes"},
        BadInput{"MissingImage", {"info", "--reader", "emu:{dir}/none.bin"}, "ulc card new"},
        BadInput{"UnknownReader", {"info", "--reader", "usb:nothing"}, "unknown reader"},
        BadInput{"ProtectWithoutFrom", {"protect", "--reader", "{card}"}, "--from PAGE is required"},
        BadInput{"ProtectFromTooHigh", {"protect", "--from", "0x31", "--reader", "{card}"}, "0x03 to 0x30"},
        BadInput{"ProtectFromTooLow", {"protect", "--from", "2", "--reader", "{card}"}, "0x03 to 0x30"},
        BadInput{"DumpOverExistingFile", {"dump", "--reader", "{card}", "--out", "{dir}/existing.bin"}, "--force"},
        BadInput{"DumpOverItsOwnImage", {"dump", "--reader", "{card}", "--out", "{dir}/card.bin", "--force"},
                 "the reader's own card image"},
        BadInput{"CardNewOverExisting", {"card", "new", "{dir}/existing.bin"}, "--force"},
        BadInput{"CardNewShortUid", {"card", "new", "{dir}/other.bin", "--uid", "0411"}, "14 hex digits"},
        BadInput{"CardNewCascadeTagUid", {"card", "new", "{dir}/other.bin", "--uid", "88112233445566"}, "cascade tag"},
        BadInput{"CardNewInMissingFolder", {"card", "new", "{dir}/no/such/card.bin"}, "does not exist"},
        BadInput{"DumpIntoMissingFolder", {"dump", "--reader", "{card}", "--out", "{dir}/no/copy.bin"}, "does not exist"},
        BadInput{"CardNewBadKey", {"card", "new", "{dir}/other.bin", "--key", "file:{dir}/nokey"}, "cannot be opened"},
        BadInput{"CardUnknownAction", {"card", "old", "{dir}/other.bin"}, "unknown action 'old'"},
        // An option's own check refused its value: named, not CLI11's class name.
        BadInput{"PersonaliseCountZero", {"personalise", "--recipe", "{dir}/r.json", "--count", "0"},
                 "option --count takes no such value"}),
    [](const ::testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

}  // namespace
