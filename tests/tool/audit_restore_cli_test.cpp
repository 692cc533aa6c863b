// ulc audit, ulc restore and change-key's refusal of a key equal up to parity, run as a subprocess
// on emulated card images, with the exchange counter preloaded to see what reached the card.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "card_layout.h"
#include "hex_text.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ulc_test::Result;
using ulc_test::slurp;

constexpr const char *kOwnKeyHex = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
// kOwnKeyHex as the key pages hold it (each half byte-reversed).
constexpr const char *kOwnKeyStoredHex = "1807F6E5D4C3B2A1908F7E6D5C4B3A29";
// The factory key with the lowest bit of every byte flipped: the same key to DES.
constexpr const char *kFactoryParityHex = "48444C4A40445343204F4042544E5847";
// The pages the sample dumps differ in from a factory card, in the plan's order: data, AUTH1,
// AUTH0, then the counter, OTP, page 0x28's locks and page 2's last.
const std::vector<unsigned> kPlanOrder = {0x04, 0x05, 0x06, 0x07, 0x10, 0x27, 0x2B, 0x2A, 0x29, 0x03, 0x28, 0x02};

Bytes read_bytes(const fs::path &p) {
    const std::string s = slurp(p);
    return Bytes(s.begin(), s.end());
}

// Pages 0x00-0x2B of a card image: what a restore sets (the key pages are not in a dump).
Bytes readable_pages(const Bytes &image) { return Bytes(image.begin(), image.begin() + 4 * card_layout::kPageKey); }

Bytes key_pages(const Bytes &image) { return Bytes(image.begin() + 4 * card_layout::kPageKey, image.end()); }

const fs::path kDumps = DUMPS_DIR;

struct Counts {
    unsigned exchanges = 0, selections = 0, writes = 0;
    std::vector<unsigned> pages;  // of the WRITEs, in the order sent
};

class AuditRestoreCli : public ulc_test::TempFolder {
protected:
    // Runs ulc with the exchange counter preloaded and `env` in its environment.
    Result ulc(const std::vector<std::string> &args, Counts *counts = nullptr, const std::vector<std::string> &env = {}) {
        const fs::path count_file = dir / ".counts";
        std::vector<std::string> argv = {"env", "ASAN_OPTIONS=verify_asan_link_order=0",
                                         std::string("LD_PRELOAD=") + EXCHANGE_COUNTER,
                                         "ULC_COUNT_FILE=" + count_file.string()};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(ULC_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        const Result r = run(argv);
        if (counts != nullptr) {
            *counts = Counts{};
            std::istringstream in(slurp(count_file));
            std::string word;
            in >> word >> counts->exchanges >> word >> counts->selections >> word >> counts->writes >> word;
            for (unsigned p; in >> p;) counts->pages.push_back(p);
        }
        fs::remove(count_file);
        return r;
    }

    // A factory card image; returns its reader name.
    std::string new_card(const std::string &name = "card.bin") {
        const Result r = ulc({"card", "new", (dir / name).string()});
        EXPECT_EQ(r.code, 0) << r.err;
        return "emu:" + (dir / name).string();
    }

    // A card with its own key (kOwnKeyHex), protected from `from`.
    std::string own_key_card(const std::string &from, bool write_only, const std::string &name = "card.bin") {
        const std::string reader = new_card(name);
        EXPECT_EQ(ulc({"change-key", "--reader", reader, "--new-key", std::string("hex:") + kOwnKeyHex}).code, 0);
        std::vector<std::string> args = {"protect", "--from", from, "--reader", reader, "--key", std::string("hex:") + kOwnKeyHex};
        if (write_only) args.push_back("--write-only");
        const Result r = ulc(args);
        EXPECT_EQ(r.code, 0) << r.err;
        return reader;
    }

    fs::path key_list() {
        const fs::path p = dir / "keys.txt";
        std::ofstream(p) << "# the shop's key\n" << kOwnKeyHex << "\n";
        return p;
    }

    std::string json_eval(const std::string &json, const std::string &expr) {
        const fs::path f = dir / ".json";
        std::ofstream(f) << json;
        const Result r = run({PYTHON3, "-c", "import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))",
                              f.string(), expr});
        fs::remove(f);
        EXPECT_EQ(r.code, 0) << r.err;
        std::string s = r.out;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
};

// ---- audit ----------------------------------------------------------------------------------------

TEST_F(AuditRestoreCli, AuditOfCardsSetUpEachWayExitsAsStrictSaysAndWritesNothing) {
    struct Case {
        const char *name;
        const char *from;  // protect --from, with the card's own key; nullptr: a factory card
        bool write_only;
        bool with_keys;    // --keys holds the card's own key
        const char *high;  // the high findings' ids, as Python prints the sorted list
        const char *opens;
    };
    const Case cases[] = {
        {"factory", nullptr, false, false, "['auth0.config_open', 'key.default']", "True"},
        {"issued: AUTH0 0x03, write-only", "0x03", true, true, "[]", "True"},
        {"AUTH0 0x04", "0x04", false, true, "[]", "True"},
        {"AUTH0 0x2B: AUTH0 writable by anyone", "0x2B", false, true, "['auth0.config_open']", "True"},
        {"read-protected from 0x10, key not given", "0x10", false, false, "[]", "False"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reader = c.from == nullptr ? new_card() : own_key_card(c.from, c.write_only);
        const Bytes before = read_bytes(dir / "card.bin");
        std::vector<std::string> args = {"audit", "--reader", reader, "--json"};
        if (c.with_keys) args.insert(args.end(), {"--keys", key_list().string()});
        Counts counts;
        const Result r = ulc(args, &counts);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(counts.writes, 0u);
        EXPECT_EQ(read_bytes(dir / "card.bin"), before);
        EXPECT_EQ(json_eval(r.out, "sorted(f['id'] for f in d['findings'] if f['severity'] == 'high')"), c.high);
        EXPECT_EQ(json_eval(r.out, "d['high'] == len([f for f in d['findings'] if f['severity'] == 'high'])"), "True");
        EXPECT_EQ(json_eval(r.out, "d['key']['opens']"), c.opens);
        // Keys are named, never shown.
        EXPECT_EQ(r.out.find(kOwnKeyHex), std::string::npos);
        args.push_back("--strict");
        EXPECT_EQ(ulc(args).code, std::string(c.high) == "[]" ? 0 : 1);
        fs::remove(dir / "card.bin");
    }
}

TEST_F(AuditRestoreCli, AuditTextNamesTheFactoryKeyAndAParityTwinInTheKeyList) {
    const std::string reader = new_card();
    const fs::path keys = dir / "twin.txt";
    std::ofstream(keys) << kFactoryParityHex << "\n";
    const Result r = ulc({"audit", "--reader", reader, "--keys", keys.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("HIGH    the factory key opens the card"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the key on line 1 of " + keys.string() + " is the factory key up to parity"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(kFactoryParityHex), std::string::npos);
}

// A card issued with a per-card key derived from a master key: the audit opens it with the
// master key as --key div:SOURCE or as a div: line of --keys, and names the key it derived.
TEST_F(AuditRestoreCli, AuditOpensACardWithAPerCardKeyFromItsMasterKey) {
    const fs::path master = dir / "master.key";
    std::ofstream(master) << kOwnKeyHex << "\n";
    fs::permissions(master, fs::perms::owner_read | fs::perms::owner_write);
    const std::string div_key = "div:file:" + master.string();
    ASSERT_EQ(ulc({"card", "new", (dir / "card.bin").string(), "--key", div_key}).code, 0);
    const std::string reader = "emu:" + (dir / "card.bin").string();
    ASSERT_EQ(ulc({"protect", "--from", "0x10", "--reader", reader, "--key", div_key}).code, 0);
    const fs::path list = dir / "masters.txt";
    std::ofstream(list) << "# the shop's master key, beside this list\ndiv:file:master.key\n";
    const struct {
        const char *name;
        std::vector<std::string> keys;
        std::string opened_by;  // as Python prints it; "None": nothing opened the card
    } cases[] = {
        {"no key", {}, "None"},
        {"--key div:", {"--key", div_key}, "the key derived from the key of --key"},
        {"--keys with a div: line", {"--keys", list.string()},
         "the key derived from the master key on line 2 of " + list.string()},
        {"another master key", {"--key", "div:factory"}, "None"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"audit", "--reader", reader, "--json"};
        args.insert(args.end(), c.keys.begin(), c.keys.end());
        Counts counts;
        const Result r = ulc(args, &counts);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(counts.writes, 0u);
        EXPECT_EQ(json_eval(r.out, "d['key']['name']"), c.opened_by);
        const bool opened = c.opened_by != "None";
        EXPECT_EQ(json_eval(r.out, "'read.protected' in [f['id'] for f in d['findings']]"), opened ? "False" : "True");
        if (!opened) {
            EXPECT_NE(r.out.find("--key div:SOURCE"), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.out.find(kOwnKeyHex), std::string::npos);
    }
}

TEST_F(AuditRestoreCli, BadInputIsRefusedBeforeAnythingIsSent) {
    const std::string reader = new_card();
    const fs::path bad_keys = dir / "bad.txt", bad_dump = dir / "bad.nfc", short_image = dir / "short.bin";
    std::ofstream(bad_keys) << "00112233\n";
    std::ofstream(bad_dump) << "Filetype: Flipper NFC device\nVersion: 4\nDevice type: Mifare Classic\n";
    std::ofstream(short_image) << std::string(100, '\0');
    const std::vector<std::vector<std::string>> lines = {
        {"audit", "--keys", bad_keys.string()},
        {"audit", "--keys", (dir / "missing.txt").string()},
        {"audit", "--key", "hex:0011"},
        {"audit", "--key", "factory", "--div-data", "30"},
        {"restore", bad_dump.string()},
        {"restore", short_image.string()},
        {"restore", (dir / "missing.nfc").string()},
        {"restore"},
        {"restore", (kDumps / "restored_state.nfc").string(), "--json"},
        {"restore", (kDumps / "restored_state.nfc").string(), "--new-key", std::string("hex:") + kFactoryParityHex},
    };
    for (std::vector<std::string> args : lines) {
        SCOPED_TRACE(args.back());
        args.insert(args.end(), {"--reader", reader});
        Counts counts;
        const Result r = ulc(args, &counts);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(counts.exchanges + counts.selections, 0u);
        EXPECT_NE(r.err.find("ulc " + args[0] + ": "), std::string::npos) << r.err;
    }
    // The line is named, not its text.
    const Result r = ulc({"audit", "--keys", bad_keys.string(), "--reader", reader});
    EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("00112233"), std::string::npos) << r.err;
}

// Every input file goes through the one bounded reader: a FIFO is refused without waiting for a
// writer, a folder as what it is, a file larger than the input can be by its size before a byte
// of it is read (a sparse 3 GiB file: reading it would take that much memory and seconds).
TEST_F(AuditRestoreCli, EveryInputFileIsARegularFileOfBoundedSizeCheckedBeforeItIsRead) {
    const std::string reader = new_card();
    const fs::path fifo = dir / "fifo", folder = dir / "folder", huge = dir / "huge";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    std::ofstream(huge).close();
    fs::resize_file(huge, 3ull << 30);
    const struct {
        const char *name;
        std::vector<std::string> args;  // "{}" stands for the file
    } commands[] = {
        {"ndef write --message", {"ndef", "write", "--message", "{}"}},
        {"personalise --recipe", {"personalise", "--check", "--recipe", "{}"}},
        {"restore DUMP", {"restore", "{}"}},
        {"audit --keys", {"audit", "--keys", "{}"}},
        {"auth --key file:", {"auth", "--key", "file:{}"}},
    };
    const struct {
        fs::path file;
        const char *reason;
    } inputs[] = {{fifo, "is a FIFO, not a regular file"}, {folder, "is a folder, not a regular file"}, {huge, "is larger than"}};
    for (const auto &c : commands) {
        for (const auto &in : inputs) {
            SCOPED_TRACE(std::string(c.name) + " " + in.file.filename().string());
            std::vector<std::string> args;
            for (const std::string &a : c.args) {
                const size_t at = a.find("{}");
                args.push_back(at == std::string::npos ? a : a.substr(0, at) + in.file.string());
            }
            if (c.args[0] != "personalise") args.insert(args.end(), {"--reader", reader});
            Counts counts;
            const Result r = ulc(args, &counts);
            EXPECT_EQ(r.code, 2) << r.err;
            // A key file too large to be one says what a key file holds.
            const bool key_file = c.args[0] == "auth" && in.file == huge;
            EXPECT_NE(r.err.find(key_file ? "must hold exactly 32 hex digits" : in.reason), std::string::npos) << r.err;
            EXPECT_EQ(counts.exchanges + counts.selections, 0u);
        }
    }
}

// A dump's own text in a refusal reaches the terminal escaped, and only a little of it.
TEST_F(AuditRestoreCli, ADumpsTextInARefusalCannotSteerTheTerminal) {
    const std::string reader = new_card();
    const fs::path dump = dir / "steer.json";
    std::ofstream(dump) << "{\"FileType\": \"mfu\", \"blocks\": {\"\\u001b]0;owned\\u0007" << std::string(200, 'x')
                        << "\": \"00000000\"}}";
    const Result r = ulc({"restore", dump.string(), "--reader", reader});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("block \"\\x1B]0;owned\\x07xxx"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(std::string(100, 'x')), std::string::npos) << r.err;
}

// ---- restore --------------------------------------------------------------------------------------

TEST_F(AuditRestoreCli, RestoreFromEachFormatPutsAFactoryCardInTheDumpsStateLocksAndOtpLast) {
    const Bytes want = readable_pages(read_bytes(kDumps / "restored_state.bin"));
    for (const char *name : {"restored_state.bin", "restored_state.nfc", "restored_state.json"}) {
        SCOPED_TRACE(name);
        const std::string reader = new_card();
        const Bytes factory = read_bytes(dir / "card.bin");
        const std::string dump = (kDumps / name).string();
        // The plan alone, with and without --force: no WRITE.
        for (const std::vector<std::string> &extra : {std::vector<std::string>{"--dry-run"}, {"--dry-run", "--force"}}) {
            std::vector<std::string> args = {"restore", dump, "--reader", reader};
            args.insert(args.end(), extra.begin(), extra.end());
            Counts counts;
            const Result r = ulc(args, &counts);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_NE(r.out.find("Plan, in this order (12 steps):"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Dry run: nothing was written"), std::string::npos) << r.out;
            EXPECT_EQ(counts.writes, 0u);
            EXPECT_EQ(read_bytes(dir / "card.bin"), factory);
        }
        // Irreversible steps without --force: exit 2, no WRITE.
        Counts counts;
        Result r = ulc({"restore", dump, "--reader", reader}, &counts);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("add --force"), std::string::npos) << r.err;
        EXPECT_EQ(counts.writes, 0u);
        EXPECT_EQ(read_bytes(dir / "card.bin"), factory);

        r = ulc({"restore", dump, "--reader", reader, "--force"}, &counts);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(counts.pages, kPlanOrder);
        const Bytes after = read_bytes(dir / "card.bin");
        EXPECT_EQ(readable_pages(after), want);
        EXPECT_EQ(key_pages(after), key_pages(factory));  // a dump holds no key

        r = ulc({"restore", dump, "--reader", reader}, &counts);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("nothing to write"), std::string::npos) << r.out;
        EXPECT_EQ(counts.writes, 0u);
        fs::remove(dir / "card.bin");
    }
}

TEST_F(AuditRestoreCli, RestoreOntoAProtectedCardWithItsKeyAndANewKey) {
    const std::string reader = own_key_card("0x04", false);
    const std::string dump = (kDumps / "restored_state.nfc").string();
    // Without its key the card's pages cannot even be read: nothing is written.
    Counts counts;
    Result r = ulc({"restore", dump, "--reader", reader, "--force"}, &counts);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(counts.writes, 0u);
    r = ulc({"restore", dump, "--reader", reader, "--force", "--key", std::string("hex:") + kOwnKeyHex, "--new-key",
             "factory"},
            &counts);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const Bytes after = read_bytes(dir / "card.bin");
    EXPECT_EQ(readable_pages(after), readable_pages(read_bytes(kDumps / "restored_state.bin")));
    EXPECT_EQ(test_hex::text(key_pages(after).data(), 16), "425245414B4D454946594F5543414E21");  // "BREAKMEIFYOUCAN!"
    // The key is written after AUTH1 and AUTH0, before the counter, OTP and locks.
    const auto at = [&](unsigned page) { return std::find(counts.pages.begin(), counts.pages.end(), page) - counts.pages.begin(); };
    EXPECT_LT(at(0x2A), at(0x2C));
    EXPECT_LT(at(0x2F), at(0x29));
    EXPECT_EQ(r.out.find(kOwnKeyHex), std::string::npos);
    EXPECT_EQ(r.err.find(kOwnKeyHex), std::string::npos);
}

// A dump that sets AUTH0 on a card that no key opened would protect it with a key no one
// showed: only with --force, and the plan says why.
TEST_F(AuditRestoreCli, RestoreProtectsACardWhoseKeyNoOneProvedOnlyWithForce) {
    const std::string reader = new_card();
    ASSERT_EQ(ulc({"change-key", "--reader", reader, "--new-key", std::string("hex:") + kOwnKeyHex}).code, 0);
    Bytes dump = read_bytes(dir / "card.bin");
    dump[4 * card_layout::kPageAuth0] = 0x04;
    const fs::path dump_file = dir / "protect.bin";
    std::ofstream(dump_file, std::ios::binary).write(reinterpret_cast<const char *>(dump.data()), dump.size());
    const Bytes before = read_bytes(dir / "card.bin");
    Counts counts;
    Result r = ulc({"restore", dump_file.string(), "--reader", reader}, &counts);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("needs --force: protection with the card's key, which no one proved"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("add --force"), std::string::npos) << r.err;
    EXPECT_EQ(counts.writes, 0u);
    EXPECT_EQ(read_bytes(dir / "card.bin"), before);
    // With the card's key it is proven: no --force needed.
    r = ulc({"restore", dump_file.string(), "--reader", reader, "--dry-run", "--key", std::string("hex:") + kOwnKeyHex});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("needs --force"), std::string::npos) << r.out;
    r = ulc({"restore", dump_file.string(), "--reader", reader, "--force"}, &counts);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(counts.pages, std::vector<unsigned>{card_layout::kPageAuth0});
}

// What restore prints says what the plan holds and what happened, in that order.
TEST_F(AuditRestoreCli, RestoreSaysWhatThePlanHoldsAndWhyItStopped) {
    // A card whose counter is above the dump's: nothing can be written, and it does not say
    // the card already holds the dump.
    std::string reader = new_card();
    const fs::path factory_dump = dir / "factory.bin";
    fs::copy_file(dir / "card.bin", factory_dump);
    ASSERT_EQ(ulc({"write", "0x29", "05000000", "--force", "--reader", reader}).code, 0);
    Result r = ulc({"restore", factory_dump.string(), "--reader", reader});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Cannot: the counter"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("already holds"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Nothing to write"), std::string::npos) << r.out;
    fs::remove(dir / "card.bin");

    // Three steps, one of them the key's four pages.
    reader = new_card();
    Bytes dump = read_bytes(dir / "card.bin");
    dump[4 * 0x04] = 0x42;
    dump[4 * card_layout::kPageAuth0] = 0x10;
    const fs::path dump_file = dir / "three.bin";
    std::ofstream(dump_file, std::ios::binary).write(reinterpret_cast<const char *>(dump.data()), dump.size());
    r = ulc({"restore", dump_file.string(), "--reader", reader, "--dry-run", "--new-key", std::string("hex:") + kOwnKeyHex});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Plan, in this order (3 steps, 6 writes: the key step writes 4 pages):"), std::string::npos)
        << r.out;
    fs::remove(dir / "card.bin");

    // A read-protected card without its key: the refusal in one sentence, the fix after it.
    reader = own_key_card("0x10", false);
    r = ulc({"restore", (kDumps / "restored_state.nfc").string(), "--reader", reader, "--force"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("pages 0x10 and up cannot be read: they are read-protected and the factory key does not open "
                         "the card; nothing was written: give the card's key with --key"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("failed; nothing was written: -22"), std::string::npos) << r.err;
}

// A cut at each exchange of a restore that also changes the key: the run says it stopped, and the
// same command run again finishes it.
TEST_F(AuditRestoreCli, ACutAtEachExchangeIsFinishedByASecondRun) {
    const std::string dump = (kDumps / "restored_state.json").string();
    const std::vector<std::string> line = {"restore", dump, "--force", "--new-key", std::string("hex:") + kOwnKeyHex};
    const auto restore = [&](const std::string &reader, const std::vector<std::string> &env, Counts *counts = nullptr) {
        std::vector<std::string> args = line;
        args.insert(args.end(), {"--reader", reader});
        return ulc(args, counts, env);
    };
    Counts full;
    ASSERT_EQ(restore(new_card("whole.bin"), {}, &full).code, 0);
    const Bytes want = read_bytes(dir / "whole.bin");
    ASSERT_EQ(test_hex::text(key_pages(want).data(), 16), kOwnKeyStoredHex);
    for (const char *how : {"ULC_FAIL_EXCHANGE", "ULC_LOSE_EXCHANGE"}) {
        for (unsigned n = 1; n <= full.exchanges; ++n) {
            SCOPED_TRACE(std::string(how) + "=" + std::to_string(n));
            const std::string reader = new_card();
            const Result cut = restore(reader, {std::string(how) + "=" + std::to_string(n)});
            // A lost answer to the last write of the key is taken back by the key change's check.
            EXPECT_TRUE(cut.code == 1 || cut.code == 0) << cut.err;
            if (cut.code == 1) {
                // Cut before the first WRITE, or during the writes: either way it says what it left.
                EXPECT_TRUE(cut.err.find("nothing was written") != std::string::npos ||
                            cut.err.find("Run the same restore again") != std::string::npos)
                    << cut.err;
            }
            const Result again = restore(reader, {});
            EXPECT_EQ(again.code, 0) << again.out << again.err;
            EXPECT_EQ(read_bytes(dir / "card.bin"), want);
            fs::remove(dir / "card.bin");
        }
    }
}

// ---- change-key: a new key that changes nothing ----------------------------------------------------

TEST_F(AuditRestoreCli, ChangeKeyRefusesANewKeyEqualUpToParity) {
    const fs::path master = dir / "master.key";
    std::ofstream(master) << kOwnKeyHex << "\n";
    const fs::path master_twin = dir / "twin.key";
    std::ofstream(master_twin) << "A0B3C2D5E4F70619283B4A5D6C7F8E91\n";  // kOwnKeyHex, each lowest bit flipped
    struct Case {
        const char *name;
        std::vector<std::string> keys;
        int code;
        // Without --key the card's key is not known: the message must not call --new-key the card's.
        const char *says = "is the card's key";
    };
    const Case cases[] = {
        {"factory, parity flipped", {"--new-key", std::string("hex:") + kFactoryParityHex}, 2,
         "taken to be without --key: give the card's key with --key"},
        {"factory without --key", {"--new-key", "factory"}, 2, "taken to be without --key: give the card's key with --key"},
        {"the same key", {"--key", "factory", "--new-key", "factory"}, 2},
        {"one master up to parity", {"--key", "div:file:" + master.string(), "--new-key", "div:file:" + master_twin.string()}, 2},
        {"one master up to parity, with --div-data", {"--key", "div:file:" + master.string(), "--new-key", "div:file:" + master_twin.string(),
                                    "--div-data", "01"}, 2},
        {"a bit other than parity", {"--new-key", "hex:49454D4B41455242214E4143554F5944"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string reader = new_card();
        if (c.keys[0] == "--key" && c.keys[1].starts_with("div:")) {
            ASSERT_EQ(ulc({"change-key", "--reader", reader, "--new-key", c.keys[1]}).code, 0);
        }
        const Bytes before = read_bytes(dir / "card.bin");
        std::vector<std::string> args = {"change-key", "--reader", reader};
        args.insert(args.end(), c.keys.begin(), c.keys.end());
        Counts counts;
        const Result r = ulc(args, &counts);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.code == 2) {
            EXPECT_NE(r.err.find("up to the DES parity bits"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(counts.exchanges + counts.selections, 0u);
            EXPECT_EQ(read_bytes(dir / "card.bin"), before);
        }
        fs::remove(dir / "card.bin");
    }
}

// The card's key plain and the new one derived (or the other way round) can be compared only once
// the UID is read: refused then, before any WRITE.
TEST_F(AuditRestoreCli, ChangeKeyRefusesADerivedKeyEqualToThePlainOneOnceTheUidIsRead) {
    const fs::path master = dir / "master.key";
    std::ofstream(master) << kOwnKeyHex << "\n";
    const std::string reader = new_card();
    ASSERT_EQ(ulc({"change-key", "--reader", reader, "--new-key", "div:file:" + master.string()}).code, 0);
    // What the card now holds, as a plain key: from its key pages, each half byte-reversed back.
    const Bytes stored = key_pages(read_bytes(dir / "card.bin"));
    Bytes plain(16);
    for (size_t i = 0; i < 8; ++i) {
        plain[i] = static_cast<uint8_t>(stored[7 - i] ^ 0x01);
        plain[8 + i] = static_cast<uint8_t>(stored[15 - i] ^ 0x01);
    }
    const Bytes before = read_bytes(dir / "card.bin");
    Counts counts;
    const Result r = ulc({"change-key", "--reader", reader, "--key", "div:file:" + master.string(), "--new-key",
                          "hex:" + test_hex::text(plain.data(), plain.size())},
                         &counts);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_EQ(counts.writes, 0u);
    EXPECT_EQ(read_bytes(dir / "card.bin"), before);
}

}  // namespace
