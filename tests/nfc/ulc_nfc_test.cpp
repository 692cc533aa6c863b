// ulc as a user runs it on a PN532 board: a subprocess through real libnfc and its pn532_uart
// driver, with zelta_vpn532 on a pty in front of the emulated card. Every command over "nfc"
// and "nfc:CONNSTRING", the names that do not open, ulc readers, the exchange counts, cards
// pulled mid-write and mid-change-key, a silent card, another card put back, and a second
// program refused while the first works.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"
#include "vpn532_fixture.h"
#include "zeltacore_ex.h"

namespace {

using namespace std::chrono_literals;
using ulc_test::Result;

constexpr const char *kNewKey = "hex:00112233445566778899AABBCCDDEEFF";
constexpr const char *kData = "48656C6C6F2C20636172642120212121";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class UlcNfc : public ulc_test::TempFolder {
protected:
    void TearDown() override {
        if (held_ != nullptr) ZELTAx_A_Close(held_);
        chip_.stop();
        TempFolder::TearDown();
    }

    // A card on the virtual PN532, with these options; its memory in `state`.
    void insert(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--state", (dir / "card.state").string(), "--log", (dir / "pn532.log").string()});
        const std::string problem = chip_.start(options);
        ASSERT_TRUE(problem.empty()) << problem;
        reader_ = "nfc:" + chip_.connstring();
    }
    std::vector<uint8_t> card_memory() const {
        std::ifstream in(dir / "card.state", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // ulc with libnfc's configuration pointing at the virtual chip, and no scan.
    Result ulc(std::vector<std::string> args, const std::vector<std::string> &env = {}) {
        // libnfc's log level only where a test sets it.
        std::vector<std::string> argv = {"env", "-u", "LIBNFC_LOG_LEVEL", "LIBNFC_AUTO_SCAN=false"};
        if (!chip_.pty().empty()) argv.push_back("LIBNFC_DEFAULT_DEVICE=" + chip_.connstring());
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(ULC_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, "", 60);
    }
    Result on_card(std::vector<std::string> args, const std::string &reader = "") {
        args.insert(args.end(), {"--reader", reader.empty() ? reader_ : reader});
        return ulc(args);
    }

    // Runs ulc with the counting shim preloaded; returns exchanges + re-selections (and the
    // WRITEs among the exchanges in `writes`).
    unsigned counted(const std::vector<std::string> &args, Result &r, unsigned *writes = nullptr) {
        const ulc_test::fs::path counts = dir / ".counts";
        r = ulc(args, {"ASAN_OPTIONS=verify_asan_link_order=0", std::string("LD_PRELOAD=") + EXCHANGE_COUNTER,
                       "ULC_COUNT_FILE=" + counts.string()});
        std::istringstream in(ulc_test::slurp(counts));
        std::string word;
        unsigned exchanges = 0, selections = 0;
        in >> word >> exchanges >> word >> selections;
        if (writes != nullptr) in >> word >> *writes;
        return exchanges + selections;
    }

    zelta_nfc_test::VPn532 chip_;
    std::string reader_;
    ReaderInstance held_ = nullptr;
};

// ---- Every command, by each form of the name ----

class UlcNfcEveryCommand : public UlcNfc, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        UlcNfc::SetUp();
        insert();
        if (std::string(GetParam()) == "nfc") reader_ = "nfc";
    }
};

TEST_P(UlcNfcEveryCommand, InfoDumpReadWriteAuth) {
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
    EXPECT_TRUE(contains(r.out, "0x04  48 65 6C 6C  Hell")) << r.out;
    EXPECT_EQ(on_card({"auth"}).code, 0);
    r = on_card({"auth", "--split"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "in two steps")) << r.out;
}

TEST_P(UlcNfcEveryCommand, ProtectAndChangeKeyAndBack) {
    Result r = on_card({"protect", "--from", "0x10"});
    ASSERT_EQ(r.code, 0) << r.err;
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
    r = on_card({"change-key", "--key", kNewKey, "--new-key", "factory"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = on_card({"protect", "--from", "0x30", "--key", "factory"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(on_card({"read", "0x10"}).code, 0);
}

INSTANTIATE_TEST_SUITE_P(Nfc, UlcNfcEveryCommand, ::testing::Values("nfc", "connstring"),
                         [](const auto &info) { return std::string(info.param); });

// ---- Names and cards that do not open ----

TEST_F(UlcNfc, NamesAndCardsThatDoNotOpenSayWhy) {
    insert({"--atqa", "0004", "--sak", "08"});
    struct Case {
        std::string reader;
        int code;
        const char *says;
    };
    const Case cases[] = {
        {.reader = "nfc:", .code = 2, .says = "names no libnfc device"},
        {.reader = "nfc:pn532_uart:/dev/zelta-no-such-port", .code = 1, .says = "libnfc cannot open the device"},
        {.reader = reader_, .code = 1, .says = "not a MIFARE Ultralight (ATQA 00 04, SAK 08"},
    };
    for (const Case &c : cases) {
        const Result r = on_card({"info"}, c.reader);
        EXPECT_EQ(r.code, c.code) << c.reader << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(UlcNfc, NoDeviceConfiguredSaysHowToNameOne) {
    const Result r = on_card({"info"}, "nfc");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "libnfc finds no device")) << r.err;
}

// libnfc prints its own log lines on stderr (a port that does not open is an error to it): they
// stay out unless the user sets libnfc's log level.
TEST_F(UlcNfc, LibnfcsOwnLogOnlyWhenItsLevelIsSet) {
    const std::string missing = "pn532_uart:/dev/zelta-no-such-port";
    struct Case {
        const char *name;
        std::vector<std::string> command;
        std::vector<std::string> env;
        bool logged;
    };
    const Case cases[] = {
        {"readers", {"readers"}, {"LIBNFC_DEFAULT_DEVICE=" + missing}, false},
        {"open", {"info", "--reader", "nfc:" + missing}, {}, false},
        {"readers, level set", {"readers"}, {"LIBNFC_DEFAULT_DEVICE=" + missing, "LIBNFC_LOG_LEVEL=1"}, true},
        {"open, level set", {"info", "--reader", "nfc:" + missing}, {"LIBNFC_LOG_LEVEL=1"}, true},
    };
    for (const Case &c : cases) {
        const Result r = ulc(c.command, c.env);
        EXPECT_EQ(contains(r.err, "libnfc.driver.pn532_uart"), c.logged) << c.name << ": " << r.err;
    }
}

// ---- A second program ----

TEST_F(UlcNfc, ASecondProgramIsRefusedWhileTheFirstWorks) {
    insert();
    char error[256] = {};
    ASSERT_EQ(ZELTAx_A_Open(reader_.c_str(), &held_, error, sizeof error), 0) << error;
    const auto start = std::chrono::steady_clock::now();
    const Result r = on_card({"auth"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "in use by another program")) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // a bound, not a speed figure
    uint8_t data[16];
    EXPECT_EQ(ZELTAx_MifUlC_Read(held_, 0x00, data), 0) << "the first program's session was disturbed";
}

// ---- ulc readers ----

TEST_F(UlcNfc, ReadersListsTheDeviceBesideThePcscReaders) {
    insert();
    // No pcscd here (a socket that does not exist): the libnfc device is still listed.
    const std::string no_pcscd = "PCSCLITE_CSOCK_NAME=" + (dir / "no-pcscd.comm").string();
    Result r = ulc({"readers"}, {no_pcscd});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "cannot list the PC/SC readers")) << r.err;
    EXPECT_TRUE(contains(r.out, "1 libnfc device:\n" + chip_.connstring() + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  UID      04 E1 5C 22 9A 3B 80\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  Use      --reader nfc:" + chip_.connstring() + "\n")) << r.out;
    char error[256] = {};
    ASSERT_EQ(ZELTAx_A_Open(reader_.c_str(), &held_, error, sizeof error), 0) << error;
    r = ulc({"readers"}, {no_pcscd});
    EXPECT_TRUE(contains(r.out, "in use by another program")) << r.out;
}

// ---- Exchanges: as many as over PC/SC (tests/pcsc/ulc_pcsc_test.cpp's budgets), the same output ----

struct Budget {
    const char *name;
    std::vector<std::string> command;
    const char *protect_from = nullptr;
    unsigned max_exchanges = 0;
};
void PrintTo(const Budget &b, std::ostream *os) { *os << b.name; }

class UlcNfcExchanges : public UlcNfc, public ::testing::WithParamInterface<Budget> {};

TEST_P(UlcNfcExchanges, StayWithinThePcscBudgetAndMatchTheEmulatedCard) {
    const Budget &b = GetParam();
    insert();
    const std::string image = (dir / "card.bin").string();
    ASSERT_EQ(ulc({"card", "new", image, "--uid", "04E15C229A3B80"}).code, 0);  // the virtual reader's card
    if (b.protect_from != nullptr) {
        ASSERT_EQ(on_card({"protect", "--from", b.protect_from}).code, 0);
        ASSERT_EQ(on_card({"protect", "--from", b.protect_from}, "emu:" + image).code, 0);
    }
    std::vector<std::string> args = b.command;
    args.insert(args.end(), {"--reader", reader_});
    Result r;
    const unsigned exchanges = counted(args, r);
    ASSERT_EQ(r.code, 0) << r.err;
    std::printf("%s: %u exchanges and re-selections (budget %u, as over PC/SC)\n", b.name, exchanges, b.max_exchanges);
    EXPECT_GT(exchanges, 0u);
    EXPECT_LE(exchanges, b.max_exchanges);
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

INSTANTIATE_TEST_SUITE_P(
    Nfc, UlcNfcExchanges,
    ::testing::Values(Budget{.name = "Info", .command = {"info"}, .max_exchanges = 14},
                      Budget{.name = "InfoProtectedFrom0x10", .command = {"info"}, .protect_from = "0x10", .max_exchanges = 8},
                      Budget{.name = "Dump", .command = {"dump"}, .max_exchanges = 11}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The card pulled, silent, or swapped ----

TEST_F(UlcNfc, PulledMidWriteTheCommandSaysWhichPagesWereWritten) {
    insert({"--drop-after", "2", "--return-after-ms", "600"});
    Result r = on_card({"write", "4", kData});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "writing page 0x06 failed (pages 0x04 to 0x05 were written)")) << r.err;
    EXPECT_TRUE(contains(r.err, "the card may or may not have stored it")) << r.err;
    std::this_thread::sleep_for(700ms);
    r = on_card({"read", "4", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["hex"].get<std::string>().substr(0, 16), std::string(kData).substr(0, 16));
}

TEST_F(UlcNfc, PulledMidChangeKeyTheCardIsWaitedForAndRunAgainFinishes) {
    // The UID is read, two frames authenticate, then key pages 0x2C and 0x2D are written before
    // the card leaves.
    insert({"--drop-after", "5", "--return-after-ms", "800"});
    Result r = on_card({"change-key", "--new-key", kNewKey});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "writing the key failed")) << r.err;
    EXPECT_TRUE(contains(r.err, "the card now holds a mixed key: new K1 with old K2")) << r.err;
    r = on_card({"change-key", "--new-key", kNewKey});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "finishing the change")) << r.out;
    EXPECT_EQ(on_card({"auth", "--key", kNewKey}).code, 0);
}

TEST_F(UlcNfc, ASilentCardIsNoAnswer) {
    insert({"--silent-after", "1"});
    // One READ answered; the next one is not, and the silent card is not found at the next open.
    Result r = on_card({"write", "8", kData});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "writing page 0x09 failed (pages 0x08 to 0x08 were written)")) << r.err;
    EXPECT_TRUE(contains(r.err, "ZELTACORE_ERR_NO_ANSWER")) << r.err;
    r = on_card({"read", "8"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "no card on the libnfc device")) << r.err;
}

TEST_F(UlcNfc, AnotherCardPutBackMidChangeKeyGetsNothing) {
    // Card A's UID is read, A authenticates and takes page 0x2C; card B comes back in its place.
    insert({"--drop-after", "4", "--return-after-ms", "300", "--return-uid", "04112233445566"});
    const Result r = on_card({"change-key", "--new-key", kNewKey});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_FALSE(contains(r.out, "now holds the new key")) << r.out;
    EXPECT_TRUE(contains(r.err, "another card (another UID) came back")) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing was written to the other card")) << r.err;
    // B is untouched: the factory key in its key pages.
    const std::vector<uint8_t> b = card_memory();
    ASSERT_GE(b.size(), 192u);
    EXPECT_EQ(b[1], 0x11) << "the state is card B's";
    const uint8_t factory_2c[4] = {0x42, 0x52, 0x45, 0x41};
    EXPECT_TRUE(std::equal(factory_2c, factory_2c + 4, b.begin() + 0x2C * 4));
}

// ---- audit and restore through libnfc ----

TEST_F(UlcNfc, AuditAndRestoreFromAFlipperDump) {
    insert();
    Result r = on_card({"audit", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const nlohmann::json audit = nlohmann::json::parse(r.out);
    EXPECT_EQ(audit["key"]["name"], "the factory key") << r.out;
    EXPECT_EQ(audit["high"], 2) << r.out;
    unsigned writes = 99;
    counted({"audit", "--reader", reader_, "--strict"}, r, &writes);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(writes, 0u);

    const std::string dump = std::string(DUMPS_DIR) + "/restored_state.nfc";
    counted({"restore", dump, "--reader", reader_, "--dry-run"}, r, &writes);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Plan, in this order (12 steps)")) << r.out;
    EXPECT_EQ(writes, 0u);
    counted({"restore", dump, "--reader", reader_, "--force"}, r, &writes);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Restored: 12 steps done")) << r.out;
    EXPECT_EQ(writes, 12u);
    // What the card gives back is the dump's pages 0x00-0x2B.
    const ulc_test::fs::path copy = dir / "copy.bin";
    r = ulc({"dump", "--reader", reader_, "--out", copy.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string want = ulc_test::slurp(std::string(DUMPS_DIR) + "/restored_state.bin");
    EXPECT_EQ(ulc_test::slurp(copy).substr(0, 4 * 0x2C), want.substr(0, 4 * 0x2C));
    r = ulc({"restore", dump, "--reader", reader_});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "nothing to write")) << r.out;
}

}  // namespace
