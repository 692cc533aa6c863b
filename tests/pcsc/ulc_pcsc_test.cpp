// ulc as a user runs it on a real reader: a subprocess through a real pcscd, with zelta_vreader
// playing either kind of reader in front of the emulated card. Every command over "pcsc" and
// "pcsc:NAME", the listing of `ulc readers`, the exchange counts, and cards pulled mid-change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"
#include "ulc_harness.h"
#include "vreader_fixture.h"
#include "zeltacore_ex.h"

namespace {

using namespace std::chrono_literals;
using ulc_test::fs::path;
using ulc_test::Result;
using zelta_pcsc_test::kPortFirst;
using zelta_pcsc_test::kPortSecond;
using zelta_pcsc_test::VReader;

constexpr const char *kReader0 = "Virtual PCD 00 00";
constexpr const char *kNewKey = "hex:00112233445566778899AABBCCDDEEFF";
constexpr const char *kUid = "04E15C229A3B80";  // the factory card's
// 16 bytes, which fill exactly the four pages 0x04 to 0x07.
constexpr const char *kData = "48656C6C6F2C20636172642120212121";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Shared by the tests below: insert() puts a card behind a virtual reader, ulc() runs the program
// as a child process, and TearDown() undoes both readers and any connection the test itself holds.
class UlcPcsc : public zelta_pcsc_test::UlcHarness {
protected:
    // The order matters: the test's own connection is closed while its reader still runs, then the
    // readers stop, and the base class releases the context last because the readers were started
    // with it.
    void TearDown() override {
        if (held_ != nullptr) ZELTAx_A_Close(held_);
        second_.stop();
        first_.stop();
        UlcHarness::TearDown();
    }

    // A card in "Virtual PCD 00 00" (or 00 01) behind a reader of this kind, with these options.
    void insert(const std::string &kind, std::vector<std::string> options = {}, int port = kPortFirst) {
        // Put in front, so the caller's options follow the kind on the command line.
        options.insert(options.begin(), {"--kind", kind});
        VReader &v = port == kPortFirst ? first_ : second_;
        const std::string problem = v.start(context_, options, port);
        // A fatal failure here leaves insert() but not the test that called it, which goes on to
        // its next line.
        ASSERT_TRUE(problem.empty()) << problem;
    }

    // Runs through env, so the NAME=VALUE entries apply to this one child and not to the test
    // process. With no entries, env just starts ulc.
    Result ulc(std::vector<std::string> args, const std::vector<std::string> &env = {}) {
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(ULC_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, "", 60);
    }

    // Runs ulc with the counting shim preloaded; returns exchanges + re-selections (and the
    // WRITEs among the exchanges in `writes`).
    unsigned counted(const std::vector<std::string> &args, Result &r, unsigned *writes = nullptr) {
        const path counts = dir / ".counts";
        // AddressSanitizer normally refuses to start when another library is loaded ahead of its
        // runtime, as LD_PRELOAD does here, so that check is turned off.
        r = ulc(args, {"ASAN_OPTIONS=verify_asan_link_order=0", std::string("LD_PRELOAD=") + EXCHANGE_COUNTER,
                       "ULC_COUNT_FILE=" + counts.string()});
        // The file holds pairs of a word and a number: exchanges, then re-selections, then WRITEs.
        // If it is empty, both counts stay 0 and `writes` keeps the caller's value, so callers
        // must guard against a count that was never taken.
        std::istringstream in(ulc_test::slurp(counts));
        std::string word;
        unsigned exchanges = 0, selections = 0;
        in >> word >> exchanges >> word >> selections;
        if (writes != nullptr) in >> word >> *writes;
        return exchanges + selections;
    }

    // Runs ulc until it succeeds, at most `bound`: for a card that is on its way back.
    Result ulc_until_ok(const std::vector<std::string> &args, std::chrono::milliseconds bound = 6000ms) {
        // The first run happens before the deadline is looked at, and the check falls between
        // runs, so one begun in time may end after it. The last result is returned even if it
        // failed, for the caller to assert on.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        Result r = ulc(args);
        while (r.code != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            r = ulc(args);
        }
        return r;
    }

    VReader first_, second_;
    // A connection opened by the test process itself, which makes the reader busy for ulc. Null
    // when the test opened none.
    ReaderInstance held_ = nullptr;
};

// ---- Every command, on both kinds of reader, by each form of the name ----

struct Way {
    // `name` becomes the test's suffix, `kind` goes to insert(), and `reader` is passed to
    // --reader as it stands.
    const char *name;
    const char *kind;
    const char *reader;
};
void PrintTo(const Way &w, std::ostream *os) { *os << w.name; }

class UlcEveryCommand : public UlcPcsc, public ::testing::WithParamInterface<Way> {
protected:
    // Appends the reader of the current case, so one test body serves each form of the name.
    Result on_card(std::vector<std::string> args) {
        args.insert(args.end(), {"--reader", GetParam().reader});
        return ulc(args);
    }
};

// The steps share one card, so the read and the dump must show what the write stored.
TEST_P(UlcEveryCommand, InfoDumpReadWriteAuth) {
    insert(GetParam().kind);
    Result r = on_card({"info"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "UID          04 E1 5C 22 9A 3B 80")) << r.out;
    EXPECT_TRUE(contains(r.out, "Factory key  authenticates")) << r.out;

    r = on_card({"write", "4", kData});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Wrote pages 0x04 to 0x07")) << r.out;
    r = on_card({"read", "4", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["hex"], kData) << r.out;
    r = on_card({"dump"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The dump shows the first four bytes of kData as hex and as text, on the line for page 4.
    EXPECT_TRUE(contains(r.out, "0x04  48 65 6C 6C  Hell")) << r.out;

    // With no --key, ulc uses the factory key. This succeeds while the card still has it and is
    // refused after the key change in the next test.
    EXPECT_EQ(on_card({"auth"}).code, 0);
    r = on_card({"auth", "--split"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "in two steps")) << r.out;
}

// Ends with the factory key and open pages again, so that both directions of each change are
// exercised. Each step relies on the one before it.
TEST_P(UlcEveryCommand, ProtectAndChangeKeyAndBack) {
    insert(GetParam().kind);
    Result r = on_card({"protect", "--from", "0x10"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Page 0x10 is now the first page that needs authentication, so a plain READ gets a NAK, and
    // the same READ with the key must work.
    r = on_card({"read", "0x10"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "ZELTACORE_NAK")) << r.err;
    EXPECT_EQ(on_card({"read", "0x10", "--key", "factory"}).code, 0);

    r = on_card({"change-key", "--new-key", kNewKey});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "The card now holds the new key")) << r.out;
    r = on_card({"auth"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "ULC_ERR_AUTH_REFUSED")) << r.err;
    EXPECT_EQ(on_card({"auth", "--key", kNewKey}).code, 0);
    // AUTH0 lies in page 0x2A, itself behind the protection from page 0x10 on, so info can report
    // it only with the card's current key. It must have survived the key change.
    r = on_card({"info", "--key", kNewKey, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["auth0"], 0x10) << r.out;

    r = on_card({"change-key", "--key", kNewKey, "--new-key", "factory"});
    ASSERT_EQ(r.code, 0) << r.err;
    // 0x30 is one past the last page 0x2F, so no page is protected any more and the keyless READ
    // below succeeds.
    r = on_card({"protect", "--from", "0x30", "--key", "factory"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(on_card({"read", "0x10"}).code, 0);
}

// Each kind is reached twice: by plain "pcsc", which takes the first reader with a card, and by a
// name, once in full and once as a fragment.
INSTANTIATE_TEST_SUITE_P(
    Pcsc, UlcEveryCommand,
    ::testing::Values(Way{.name = "Acr122FirstWithCard", .kind = "acr122", .reader = "pcsc"},
                      Way{.name = "Acr122ByName", .kind = "acr122", .reader = "pcsc:Virtual PCD 00 00"},
                      Way{.name = "Part3FirstWithCard", .kind = "part3", .reader = "pcsc"},
                      Way{.name = "Part3ByPartOfTheName", .kind = "part3", .reader = "pcsc:PCD 00 00"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Reader names that do not open, and what ulc says ----

struct BadName {
    // `code` is the exit code expected from ulc and `says` a piece of its error text.
    const char *name;
    const char *reader;
    int code;
    const char *says;
};
void PrintTo(const BadName &b, std::ostream *os) { *os << b.name; }

class UlcReaderNames : public UlcPcsc, public ::testing::WithParamInterface<BadName> {};

// Only the first slot gets a card, so "00 01" names a reader that exists but is empty. Standard
// output must stay empty in each case.
TEST_P(UlcReaderNames, SayWhyAndSendNothing) {
    const BadName &b = GetParam();
    insert("part3");
    const Result r = ulc({"info", "--reader", b.reader});
    EXPECT_EQ(r.code, b.code) << r.err;
    EXPECT_TRUE(contains(r.err, b.says)) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// Exit code 2 goes with an argument that has to be changed: "Virtual" fits both slots, and "#usb"
// is no known kind. Exit code 1 goes with a clear name behind which no reader or no card is found.
INSTANTIATE_TEST_SUITE_P(
    Pcsc, UlcReaderNames,
    ::testing::Values(BadName{.name = "SeveralMatch", .reader = "pcsc:Virtual", .code = 2, .says = "several"},
                      BadName{.name = "NoSuchReader", .reader = "pcsc:Nowhere", .code = 1, .says = "no PC/SC reader named"},
                      BadName{.name = "NoCardInIt", .reader = "pcsc:00 01", .code = 1, .says = "no card"},
                      BadName{.name = "UnknownKind", .reader = "pcsc:00 00#usb", .code = 2, .says = "#acr122"}),
    [](const auto &info) { return std::string(info.param.name); });

// The emulated card itself is the usual one. Only the card name in its ATR is 0001, neither 0003
// nor 003A, so the refusal must come from the ATR.
TEST_F(UlcPcsc, ACardThatIsNoUltralightIsRefused) {
    insert("part3", {"--card-name", "0001"});
    const Result r = ulc({"info", "--reader", "pcsc:00 00"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "not a MIFARE Ultralight")) << r.err;
}

TEST_F(UlcPcsc, AReaderHeldByAnotherProgramIsInUse) {
    insert("acr122");
    char error[256] = {};
    // Opened in this process, so ulc, a separate process, meets a reader that is already taken.
    // TearDown() closes it.
    ASSERT_EQ(ZELTAx_A_Open("pcsc:00 00", &held_, error, sizeof error), 0) << error;
    const auto start = std::chrono::steady_clock::now();
    const Result r = ulc({"auth", "--reader", "pcsc:00 00"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "in use by another program")) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // a bound, not a speed figure
}

// ---- ulc readers ----

TEST_F(UlcPcsc, ReadersListsBothKindsWithTheirCards) {
    // The two readers differ in kind and UID, so a field attached to the wrong entry shows up as a
    // mismatch.
    insert("part3");
    insert("acr122", {"--uid", "04112233445566"}, kPortSecond);
    Result r = ulc({"readers", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["readers"].size(), 2u) << r.out;
    // References into `j`, which must not be reassigned while they are used.
    const nlohmann::json &part3 = j["readers"][0], &acr122 = j["readers"][1];
    EXPECT_EQ(part3["name"], "Virtual PCD 00 00");
    EXPECT_EQ(part3["state"], "card");
    EXPECT_EQ(part3["card"], "ultralight_c");
    // The literal is split before the bytes that vary: 03, the card name 003A, four zero bytes and
    // the check byte. That byte is the XOR from 8F on: 6B up to the name, and 6B ^ 3A = 51. For
    // the name 0003 it is 6B ^ 03 = 68, as in the other reader's ATR.
    EXPECT_EQ(part3["atr"], "3B8F8001804F0CA000000306" "03003A0000000051");
    EXPECT_EQ(part3["uid"], kUid);
    EXPECT_EQ(part3["kind"], "part3");
    EXPECT_EQ(part3["status"], 0);
    EXPECT_EQ(acr122["name"], "Virtual PCD 00 01");
    EXPECT_EQ(acr122["card"], "ultralight");  // these readers name an Ultralight C so
    EXPECT_EQ(acr122["atr"], "3B8F8001804F0CA000000306" "0300030000000068");
    EXPECT_EQ(acr122["uid"], "04112233445566");
    EXPECT_EQ(acr122["kind"], "acr122");

    r = ulc({"readers"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "2 PC/SC readers:")) << r.out;
    // The newline in the searched text ties the card line to this reader, since the other reader
    // prints a card line too.
    EXPECT_TRUE(contains(r.out, "Virtual PCD 00 00\n  Card     MIFARE Ultralight C\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  UID      04 11 22 33 44 55 66\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  Reader   PC/SC part 3 (the transparent exchange)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  Reader   ACR122U-class (a PN532 behind pseudo-APDUs)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  Use      --reader 'pcsc:Virtual PCD 00 01'\n")) << r.out;

    // Listing left both readers as they were: each card still works.
    EXPECT_EQ(ulc({"auth", "--reader", "pcsc:00 00"}).code, 0);
    EXPECT_EQ(ulc({"auth", "--reader", "pcsc:00 01"}).code, 0);
}

// Two rounds in one test: first a foreign card name beside an empty slot, then a reader held by
// this process.
TEST_F(UlcPcsc, ReadersShowsAnEmptyReaderAnInUseOneAndAnotherCard) {
    insert("acr122", {"--card-name", "0001"});
    Result r = ulc({"readers", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["readers"].size(), 2u) << r.out;
    EXPECT_EQ(j["readers"][0]["card"], "other");
    // The reader's kind is reported even though the card in it is not an Ultralight. The empty
    // slot below has null for both.
    EXPECT_EQ(j["readers"][0]["kind"], "acr122");
    EXPECT_EQ(j["readers"][1]["state"], "empty");
    EXPECT_EQ(j["readers"][1]["card"], nullptr);
    EXPECT_EQ(j["readers"][1]["kind"], nullptr);
    r = ulc({"readers"});
    EXPECT_TRUE(contains(r.out, "  Card     not a MIFARE Ultralight")) << r.out;
    EXPECT_TRUE(contains(r.out, "Virtual PCD 00 01\n  Card     none in the field\n")) << r.out;
    // The next insert() uses the same slot and the same VReader object, so this one has to end
    // first.
    first_.stop();

    insert("part3");
    char error[256] = {};
    ASSERT_EQ(ZELTAx_A_Open("pcsc:00 00", &held_, error, sizeof error), 0) << error;
    const auto start = std::chrono::steady_clock::now();
    r = ulc({"readers", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["readers"][0]["state"], "in_use") << r.out;
    EXPECT_EQ(j["readers"][0]["card"], "ultralight_c") << r.out;  // from the ATR: nothing was sent
    EXPECT_EQ(j["readers"][0]["uid"], nullptr) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // listed, not waited for
    // The text output is checked while held_ is still open, so it must report the same state as
    // the JSON.
    r = ulc({"readers"});
    EXPECT_TRUE(contains(r.out, "in use by another program")) << r.out;
    // The holder's card was not disturbed.
    uint8_t data[16];
    // A READ over the connection opened before the listings. It fails if either listing reset the
    // card or took the reader away.
    EXPECT_EQ(ZELTAx_MifUlC_Read(held_, 0x00, data), 0);
}

// The driver's call itself: more readers than room is said, not dropped in silence.
TEST_F(UlcPcsc, ListReadersSaysWhenThereIsNoRoomForAll) {
    // One card and one empty slot make two readers, against an array with room for one.
    insert("part3");
    ZeltacoreReaderInfo one[1];
    uint32_t count = 0;
    char error[256] = {};
    EXPECT_EQ(ZELTAx_A_ListReaders(one, 1, &count, error, sizeof error), ZELTACORE_ERR_OVERFLOW);
    // On overflow, count holds how many readers there are and not how many were stored. The entry
    // that fits is filled in all the same.
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(one[0].name, kReader0);
    EXPECT_EQ(one[0].slot, ZELTACORE_SLOT_CARD);
    EXPECT_NE(std::string(error).find("room for 1"), std::string::npos) << error;
    // A null array with room 0 asks for the count alone, so a caller can size its array and call
    // again.
    EXPECT_EQ(ZELTAx_A_ListReaders(nullptr, 0, &count, error, sizeof error), ZELTACORE_ERR_OVERFLOW);
    EXPECT_EQ(count, 2u);
}

// ---- Exchanges: as few over PC/SC as on the emulated card, and the same output ----

struct Budget {
    // One command on one kind of reader, with the most card traffic it may cause. A null
    // `protect_from` leaves the card in its factory state.
    const char *name;
    const char *kind;
    std::vector<std::string> command;
    const char *protect_from = nullptr;
    unsigned max_exchanges = 0;  // frames and re-selections
};
void PrintTo(const Budget &b, std::ostream *os) { *os << b.name; }

class UlcExchanges : public UlcPcsc, public ::testing::WithParamInterface<Budget> {};

TEST_P(UlcExchanges, StayWithinTheBudgetAndMatchTheEmulatedCard) {
    const Budget &b = GetParam();
    insert(b.kind);
    const std::string image = (dir / "card.bin").string();
    ASSERT_EQ(ulc({"card", "new", image, "--uid", "04E15C229A3B80"}).code, 0);  // the virtual reader's card
    if (b.protect_from != nullptr) {
        ASSERT_EQ(ulc({"protect", "--from", b.protect_from, "--reader", "pcsc"}).code, 0);
        ASSERT_EQ(ulc({"protect", "--from", b.protect_from, "--reader", "emu:" + image}).code, 0);
    }
    std::vector<std::string> args = b.command;
    args.insert(args.end(), {"--reader", "pcsc"});
    Result r;
    const unsigned exchanges = counted(args, r);
    ASSERT_EQ(r.code, 0) << r.err;
    std::printf("%s: %u exchanges and re-selections (budget %u)\n", b.name, exchanges, b.max_exchanges);
    EXPECT_GT(exchanges, 0u);
    EXPECT_LE(exchanges, b.max_exchanges);
    // The same card as an image gives the same output, the reader's name aside.
    args.back() = "emu:" + image;
    const Result emu = ulc(args);
    ASSERT_EQ(emu.code, 0) << emu.err;
    const auto strip = [](std::string s) {
        const size_t at = s.find("Reader       ");
        if (at != std::string::npos) s.erase(at, s.find('\n', at) - at);
        return s;
    };
    EXPECT_EQ(strip(r.out), strip(emu.out));
}

// Eleven READs of four pages cover 44 pages, 0x00 to 0x2B, which is all that can be read, since
// the key pages after them never can. dump needs just these 11. info adds two authentication
// frames and one re-selection: 11 + 2 + 1 = 14.
INSTANTIATE_TEST_SUITE_P(
    Pcsc, UlcExchanges,
    ::testing::Values(
        // 11 READs of four pages, the factory key's two frames and its re-selection.
        Budget{.name = "InfoAcr122", .kind = "acr122", .command = {"info"}, .max_exchanges = 14},
        Budget{.name = "InfoPart3", .kind = "part3", .command = {"info"}, .max_exchanges = 14},
        Budget{.name = "InfoProtectedFrom0x10Part3", .kind = "part3", .command = {"info"}, .protect_from = "0x10",
               .max_exchanges = 8},
        Budget{.name = "DumpAcr122", .kind = "acr122", .command = {"dump"}, .max_exchanges = 11},
        Budget{.name = "DumpPart3", .kind = "part3", .command = {"dump"}, .max_exchanges = 11}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The card pulled mid-command ----

class UlcCardPulled : public UlcPcsc, public ::testing::WithParamInterface<const char *> {};

// Each page is one WRITE frame, so a drop after two frames leaves pages 0x04 and 0x05 written and
// makes 0x06 the one that fails.
TEST_P(UlcCardPulled, MidWriteTheCommandSaysWhichPagesWereWritten) {
    insert(GetParam(), {"--drop-after", "2", "--return-after-ms", "600"});
    Result r = ulc({"write", "4", kData, "--reader", "pcsc:00 00"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "writing page 0x06 failed (pages 0x04 to 0x05 were written)")) << r.err;
    EXPECT_TRUE(contains(r.err, "ZELTACORE_ERR_CARD_REMOVED")) << r.err;
    // The card may still be out of the field for part of the 600 ms, so the read is repeated until
    // it works.
    r = ulc_until_ok({"read", "4", "--json", "--reader", "pcsc:00 00"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Two pages are 8 bytes, or 16 hex digits. Only that much of kData reached the card.
    EXPECT_EQ(nlohmann::json::parse(r.out)["hex"].get<std::string>().substr(0, 16), std::string(kData).substr(0, 16));
}

TEST_P(UlcCardPulled, MidChangeKeyTheCardIsAskedOnceBackAndRunAgainFinishes) {
    // The UID's READ, two frames authenticate, then key pages 0x2C and 0x2D are written before
    // the card leaves.
    insert(GetParam(), {"--drop-after", "5", "--return-after-ms", "800"});
    // Pages 0x2C and 0x2D hold the first half of the key, so after five frames the card has the
    // new K1 and still the old K2, a key that neither the old nor the new one opens.
    Result r = ulc({"change-key", "--new-key", kNewKey, "--reader", "pcsc:00 00"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "writing the key failed: -114 ZELTACORE_ERR_CARD_REMOVED")) << r.err;
    EXPECT_TRUE(contains(r.err, "came back")) << r.err;
    EXPECT_TRUE(contains(r.err, "the card now holds a mixed key: new K1 with old K2")) << r.err;
    // The same command, with no hint about the mixed key. It has to recognise that state by itself
    // and write what is left.
    r = ulc({"change-key", "--new-key", kNewKey, "--reader", "pcsc:00 00"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "finishing the change")) << r.out;
    EXPECT_EQ(ulc({"auth", "--key", kNewKey, "--reader", "pcsc:00 00"}).code, 0);
}

TEST_P(UlcCardPulled, MidChangeKeyACardThatStaysAwayIsWaitedForWithABound) {
    // Without --return-after-ms the card stays away for the rest of the test, so ulc must give up
    // waiting on its own.
    insert(GetParam(), {"--drop-after", "4"});  // the UID's READ, the authentication, key page 0x2C
    const auto start = std::chrono::steady_clock::now();
    const Result r = ulc({"change-key", "--new-key", kNewKey, "--reader", "pcsc:00 00"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "did not come back within 5 s")) << r.err;
    EXPECT_TRUE(contains(r.err, "once the card is back, run the same change-key again")) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // a bound, not a speed figure
}

// A READ lost with the card is no refusal: info does not show the rest as protected.
TEST_P(UlcCardPulled, MidInfoTheCommandStopsAndShowsNothingAsTheCards) {
    // Five READs of four pages cover 0x00 to 0x13, so the sixth, at page 0x14, meets the empty
    // field.
    insert(GetParam(), {"--drop-after", "5"});
    const Result r = ulc({"info", "--reader", "pcsc:00 00"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "reading page 0x14 failed: -114 ZELTACORE_ERR_CARD_REMOVED")) << r.err;
    EXPECT_FALSE(contains(r.out, "Unreadable")) << r.out;
}

// Card A pulled mid-change and card B, another UID, put back: nothing is written to B, ulc says
// what it found and what A may hold, and exits 1.
TEST_P(UlcCardPulled, MidChangeKeyAnotherCardComesBackAndIsNotWritten) {
    // One way of losing card A, with what it must then hold and what ulc must say about its key.
    struct Case {
        const char *name;
        std::vector<std::string> new_key;
        const char *drop_after;  // card frames: the UID's READ, then the authentication, then key pages
        int pages_written;       // on card A
        const char *says;
    };
    const std::string master = (dir / "master.key").string();
    {
        // The inner block closes the stream, so the key is on disk before ulc reads it.
        std::ofstream out(master, std::ios::binary);
        out.write("\x10\x21\x32\x43\x54\x65\x76\x87\x98\xA9\xBA\xCB\xDC\xED\xFE\x0F", 16);
    }
    ASSERT_EQ(::chmod(master.c_str(), 0600), 0);
    // Two frames are the UID's READ and the first half of the authentication, so no key page was
    // written and the old key surely holds. Five frames include two WRITEs, after which ulc cannot
    // say what key card A has.
    const Case cases[] = {
        {"pulled during the first authentication", {"--new-key", "div:file:" + master}, "2", 0,
         "it keeps its key"},
        {"pulled after two key pages", {"--new-key", kNewKey}, "5", 2, "is not known"},
    };
    // The key pages as the card stores a key: each half byte-reversed.
    const std::string factory_pages = "BREAKMEIFYOUCAN!";
    // kNewKey with each 8-byte half reversed: 00 11 .. 77 becomes 77 .. 11 00. The length is given
    // because the eighth byte is zero, where a plain C string would end. The first case uses
    // another key but writes no page, so these bytes do not matter there.
    const std::string new_pages("\x77\x66\x55\x44\x33\x22\x11\x00\xFF\xEE\xDD\xCC\xBB\xAA\x99\x88", 16);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string state_a = (dir / "a.state").string(), state_b = (dir / "b.state").string();
        // The card that returns after 600 ms has the second UID. Each card's memory goes to a
        // state file of its own, so the test can look at the key pages, which no READ returns.
        insert(GetParam(), {"--drop-after", c.drop_after, "--return-after-ms", "600", "--second-uid", "04112233445566",
                            "--state", state_a, "--second-state", state_b});
        std::vector<std::string> args = {"change-key"};
        args.insert(args.end(), c.new_key.begin(), c.new_key.end());
        args.insert(args.end(), {"--reader", "pcsc:00 00"});
        const Result r = ulc(args);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        // ulc must not claim that the key change succeeded.
        EXPECT_FALSE(contains(r.out, "now holds")) << r.out;
        EXPECT_TRUE(contains(r.err, "another card")) << r.err;
        EXPECT_TRUE(contains(r.err, "nothing was written to the other card")) << r.err;
        EXPECT_TRUE(contains(r.err, "the card this change-key started on (UID 04 E1 5C 22 9A 3B 80)")) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        // Stopped before its state files are read, and before the next case starts a reader in the
        // same slot.
        first_.stop();
        // Card B: its factory key pages untouched. Card A: the pages written before it left.
        const std::string a = ulc_test::slurp(state_a), b = ulc_test::slurp(state_b);
        // 48 pages of 4 bytes. The key pages are the last 16 of these bytes, from 0x2C * 4 = 176
        // on, so a shorter image would not contain them in full.
        ASSERT_GE(a.size(), 192u);
        ASSERT_GE(b.size(), 192u);
        const auto key_pages = [](const std::string &image) { return image.substr(0x2C * 4, 16); };
        // Makes sure that this image is card B's, by the first two bytes of the second UID.
        EXPECT_EQ(b.substr(0, 2), "\x04\x11");
        EXPECT_EQ(key_pages(b), factory_pages);
        std::string expected_a = factory_pages;
        // With two pages written, the first 8 bytes are the new key's and the last 8 remain the
        // factory key's. With none written, nothing is replaced.
        expected_a.replace(0, 4 * static_cast<size_t>(c.pages_written), new_pages.substr(0, 4 * static_cast<size_t>(c.pages_written)));
        EXPECT_EQ(key_pages(a), expected_a);
    }
}

INSTANTIATE_TEST_SUITE_P(Pcsc, UlcCardPulled, ::testing::Values("acr122", "part3"),
                         [](const auto &info) { return std::string(info.param); });

// ---- audit and restore through pcscd ----

TEST_F(UlcPcsc, AuditAndRestoreFromAFlipperDump) {
    insert("acr122");
    Result r = ulc({"audit", "--reader", "pcsc", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const nlohmann::json audit = nlohmann::json::parse(r.out);
    EXPECT_EQ(audit["key"]["name"], "the factory key") << r.out;
    EXPECT_EQ(audit["high"], 2) << r.out;
    unsigned writes = 99;
    counted({"audit", "--reader", "pcsc", "--strict"}, r, &writes);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(writes, 0u);

    const std::string dump = std::string(DUMPS_DIR) + "/restored_state.nfc";
    counted({"restore", dump, "--reader", "pcsc", "--dry-run"}, r, &writes);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Plan, in this order (12 steps)")) << r.out;
    EXPECT_EQ(writes, 0u);
    counted({"restore", dump, "--reader", "pcsc", "--force"}, r, &writes);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Restored: 12 steps done")) << r.out;
    EXPECT_EQ(writes, 12u);
    // What the card gives back is the dump's pages 0x00-0x2B.
    const ulc_test::fs::path copy = dir / "copy.bin";
    r = ulc({"dump", "--reader", "pcsc", "--out", copy.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string want = ulc_test::slurp(std::string(DUMPS_DIR) + "/restored_state.bin");
    EXPECT_EQ(ulc_test::slurp(copy).substr(0, 4 * 0x2C), want.substr(0, 4 * 0x2C));
    r = ulc({"restore", dump, "--reader", "pcsc"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "nothing to write")) << r.out;
}

}  // namespace
