// ulc personalise as a user runs it, on card images: --check, malformed recipes refused before
// any reader is opened, one card with its journal line, two runs on one reader, and --watch
// over an image path that cards are put into and taken out of (a card twice, Ctrl-C between cards).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "subprocess.h"

namespace {

using namespace std::chrono_literals;
using ulc_test::Result;
namespace fs = std::filesystem;

constexpr const char *kRecipe = R"({"new_key": "div:file:keys/master.key", "key_version": 2,
    "pages": {"0x26": "00112233"}, "auth0": "0x10", "auth1": "write-only"})";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class PersonaliseCli : public ulc_test::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        fs::create_directory(dir / "keys");
        std::ofstream(dir / "keys" / "master.key") << "00112233445566778899AABBCCDDEEFF\n";
        std::ofstream(dir / "recipe.json") << kRecipe;
    }
    Result ulc(std::vector<std::string> args) {
        if (args.empty() || args[0] != "prlimit") args.insert(args.begin(), ULC_PATH);
        return run(args, "", 60);
    }
    void new_card(const std::string &name, const std::string &uid) {
        const Result r = ulc({"card", "new", name, "--uid", uid});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    std::vector<nlohmann::json> journal(const std::string &name = "journal.jsonl") {
        std::vector<nlohmann::json> lines;
        std::istringstream in(ulc_test::slurp(dir / name));
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
};

TEST_F(PersonaliseCli, CheckPrintsTheStepsWithoutAReader) {
    // A reader that does not exist: --check never opens one.
    const Result r = ulc({"--reader", "pcsc:no such reader", "personalise", "--recipe", "recipe.json", "--check"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *step : {"uid", "check", "data", "protection", "key", "verify"}) EXPECT_TRUE(contains(r.out, step)) << r.out;
    EXPECT_TRUE(contains(r.out, "div:file:./keys/master.key")) << r.out;  // relative to the recipe
    EXPECT_TRUE(contains(r.out, "cards a minute")) << r.out;
    EXPECT_FALSE(contains(r.out, "00112233445566778899")) << r.out;  // the key source, never the key
}

TEST_F(PersonaliseCli, MalformedRecipesAreRefusedBeforeAReaderIsOpened) {
    struct Case {
        const char *recipe;
        const char *error;
    };
    const Case cases[] = {
        {R"({"new_key": "factory", "key_version": 1, "colour": "red"})", "unknown field \"colour\""},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x26": "0011XX33"}})", "not 8 hex digits"},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x30": "00112233"}})", "outside the card"},
        {R"({"new_key": "factory", "key_version": 1, "pages": {"0x03": "00000001"}})", "under \"irreversible\""},
        {R"({"new_key": "div:file:nothere.key", "key_version": 1})", "\"new_key\""},
    };
    new_card("card.bin", "04E15C229A3B80");
    const std::string before = ulc_test::slurp(dir / "card.bin");
    for (const Case &c : cases) {
        std::ofstream(dir / "bad.json") << c.recipe;
        const Result r = ulc({"--reader", "emu:card.bin", "personalise", "--recipe", "bad.json", "--journal", "j.jsonl"});
        EXPECT_EQ(r.code, 2) << c.recipe;
        EXPECT_TRUE(contains(r.err, c.error)) << c.recipe << "\n" << r.err;
        EXPECT_FALSE(fs::exists(dir / "j.jsonl")) << c.recipe;
    }
    EXPECT_EQ(ulc_test::slurp(dir / "card.bin"), before);
}

TEST_F(PersonaliseCli, OneCardIsIssuedWithItsJournalLineBeforeDone) {
    new_card("card.bin", "04112233445566");
    const Result r = ulc({"--reader", "emu:card.bin", "personalise", "--recipe", "recipe.json", "--journal", "journal.jsonl"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "04112233445566: issued")) << r.out;
    EXPECT_TRUE(r.out.ends_with("done\n")) << r.out;
    // The master key's file is readable by others (the umask's 0644): said, as every command says it.
    EXPECT_TRUE(contains(r.err, "warning: \"new_key\"")) << r.err;
    const auto lines = journal();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["uid"], "04112233445566");
    EXPECT_EQ(lines[0]["result"], "issued");
    EXPECT_EQ(lines[0]["key_version"], 2);
    // The card now answers to its own key, derived from the master and its UID.
    const Result auth = ulc({"--reader", "emu:card.bin", "auth", "--key", "div:file:keys/master.key"});
    EXPECT_EQ(auth.code, 0) << auth.err;
    // Run again with a journal that lacks it (a run whose last write reached the card unseen):
    // the card is recognised from what it holds, and that journal gets its "issued" line.
    const Result again = ulc({"--reader", "emu:card.bin", "personalise", "--recipe", "recipe.json", "--journal", "other.jsonl"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(contains(again.out, "issued, found finished on the card")) << again.out;
    EXPECT_EQ(journal("other.jsonl").at(0)["result"], "issued");
    // Without a journal: already issued, recognised.
    const Result bare = ulc({"--reader", "emu:card.bin", "personalise", "--recipe", "recipe.json"});
    EXPECT_EQ(bare.code, 0) << bare.err;
    EXPECT_TRUE(contains(bare.out, "already issued, recognised from the card")) << bare.out;
}

// The journal says which cards to leave alone, so a journal someone else could have written is
// not believed: the blank card stays blank and nothing is written.
TEST_F(PersonaliseCli, AJournalAnotherUserCouldWriteIsRefusedBeforeTheCard) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the journal to another user";
    new_card("card.bin", "04112233445566");
    const std::string blank = ulc_test::slurp(dir / "card.bin");
    std::ofstream(dir / "planted.jsonl")
        << R"({"time":"2026-12-24T22:30:05Z","uid":"04112233445566","key_version":2,"result":"issued"})" << "\n";
    ASSERT_EQ(chown((dir / "planted.jsonl").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir / "planted.jsonl").c_str(), 0666), 0);
    const Result r = ulc({"--reader", "emu:card.bin", "personalise", "--recipe", "recipe.json", "--journal", "planted.jsonl"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_FALSE(contains(r.out, "already issued")) << r.out;
    EXPECT_TRUE(contains(r.err, "planted.jsonl")) << r.err;
    EXPECT_EQ(ulc_test::slurp(dir / "card.bin"), blank);
}

// A crash tore a line, a later run ended it; the runs after that go on and say so.
TEST_F(PersonaliseCli, ALineTornByACrashIsToldAndTheRunGoesOn) {
    new_card("card.bin", "04112233445566");
    std::ofstream(dir / "journal.jsonl")
        << R"({"time":"2026-12-24T22:30:05Z","uid":"04AABBCCDDEEFF","key_version":2,"result":"issued"})" << "\n"
        << R"({"time":"2026-12-24T22:31:05Z","uid":"04AA)" << "\n"
        << R"({"time":"2026-12-24T22:32:05Z","uid":"04BBCCDDEEFF00","key_version":2,"result":"issued"})" << "\n";
    const Result r = ulc({"--reader", "emu:card.bin", "personalise", "--recipe", "recipe.json", "--journal", "journal.jsonl"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "line 2 was cut short")) << r.err;
    EXPECT_TRUE(contains(r.out, "04112233445566: issued")) << r.out;
}

// The disk fills after the card was issued: the card is reported with its UID and key version,
// and the run stops; the journal is as it was, so the next run reads it.
TEST_F(PersonaliseCli, ACardWhoseLineTheDiskCouldNotTakeIsReportedAsIssued) {
    new_card("card.bin", "04112233445566");
    std::string lines;
    for (int i = 0; i < 4; ++i)  // larger than a card image, which must still be saved
        lines += R"({"time":"2026-12-24T22:30:05Z","uid":"04AABBCCDDEEF)" + std::to_string(i) +
                 R"(","key_version":2,"result":"issued","reason":"padding padding padding"})" + "\n";
    std::ofstream(dir / "journal.jsonl") << lines;
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of a signal
    const Result r = ulc({"prlimit", "--fsize=" + std::to_string(lines.size() + 20), ULC_PATH, "--reader", "emu:card.bin",
                          "personalise", "--recipe", "recipe.json", "--journal", "journal.jsonl"});
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.out, "04112233445566: issued (key_version 2)")) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "done")) << r.out;
    EXPECT_TRUE(contains(r.err, "04112233445566: issued (key_version 2), but its record is not in")) << r.err;
    EXPECT_EQ(ulc_test::slurp(dir / "journal.jsonl"), lines);
    const Result auth = ulc({"--reader", "emu:card.bin", "auth", "--key", "div:file:keys/master.key"});
    EXPECT_EQ(auth.code, 0) << auth.err;  // issued indeed
    const Result again = ulc({"--reader", "emu:card.bin", "personalise", "--recipe", "recipe.json", "--journal", "journal.jsonl"});
    EXPECT_EQ(again.code, 0) << again.err;
    // Found finished on the card, and the journal that lacks it gets its "issued" line now.
    EXPECT_TRUE(contains(again.out, "issued, found finished on the card")) << again.out;
    const auto last = journal().back();
    EXPECT_EQ(last["uid"], "04112233445566");
    EXPECT_EQ(last["result"], "issued");
}

// --watch over emu:PATH: a card is in the field while the image is at PATH.
class Watch : public PersonaliseCli {
protected:
    void start(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> argv = {ULC_PATH, "--reader", "emu:" + (dir / "slot.bin").string(), "personalise",
                                         "--recipe", (dir / "recipe.json").string(), "--journal",
                                         (dir / "journal.jsonl").string(), "--watch"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        out_ = (dir / "watch.out").string();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            std::freopen(out_.c_str(), "w", stdout);
            std::vector<char *> a;
            for (auto &s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        PersonaliseCli::TearDown();
    }
    // Waits, bounded, until the watcher's output holds `text`.
    bool output_has(const std::string &text, std::chrono::milliseconds bound = 10s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (contains(ulc_test::slurp(out_), text)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Puts a card in the field until the watcher reports it, then takes it out.
    void present(const std::string &image, const std::string &expect) {
        fs::rename(dir / image, dir / "slot.bin");
        EXPECT_TRUE(output_has(expect)) << ulc_test::slurp(out_);
        fs::rename(dir / "slot.bin", dir / image);
        // Away long enough for the watcher's look at the path (every 100 ms) to find it empty.
        std::this_thread::sleep_for(400ms);
    }
    int wait_exit(std::chrono::milliseconds bound = 10s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    pid_t pid_ = -1;
    std::string out_;
};

TEST_F(Watch, CardsOneAfterAnotherOneTwiceThenTheCount) {
    new_card("a.bin", "04000000000001");
    new_card("b.bin", "04000000000002");
    start({"--count", "2"});
    ASSERT_TRUE(output_has("waiting for cards"));
    present("a.bin", "04000000000001: issued");
    present("a.bin", "04000000000001: already issued, in the journal");
    present("b.bin", "04000000000002: issued");
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_TRUE(contains(ulc_test::slurp(out_), "done: 2 card(s) issued"));
    const auto lines = journal();
    ASSERT_EQ(lines.size(), 3u);
    const char *want[][2] = {{"04000000000001", "issued"}, {"04000000000001", "already issued"}, {"04000000000002", "issued"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["uid"], want[i][0]) << i;
        EXPECT_EQ(lines[i]["result"], want[i][1]) << i;
    }
}

// The in-memory card would be issued and thrown away, and journal the factory blank's UID.
TEST_F(PersonaliseCli, TheInMemoryCardIsRefused) {
    for (const std::vector<std::string> &reader : {std::vector<std::string>{}, {"--reader", "emu"}}) {
        std::vector<std::string> args = reader;
        for (const char *a : {"personalise", "--recipe", "recipe.json", "--journal", "journal.jsonl"}) args.push_back(a);
        const Result r = ulc(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "in-memory card")) << r.err;
        EXPECT_FALSE(fs::exists(dir / "journal.jsonl"));
    }
}

// One run per image, whatever its spelling and whether it is there yet; a name that anyone on
// the machine can bind (the abstract socket a run once held for an image) blocks nothing.
TEST_F(Watch, CtrlCBetweenCardsStopsCleanlyAndASecondRunOnTheReaderIsRefused) {
    new_card("a.bin", "04000000000001");
    const int squatter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(squatter, 0);
    for (const std::string &spelling : {"emu:" + (dir / "slot.bin").string(), std::string("emu:slot.bin")}) {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : spelling) h = (h ^ c) * 1099511628211ull;
        char name[64];
        const int n = std::snprintf(name, sizeof name, "ulc-personalise/%016llx", static_cast<unsigned long long>(h));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name, static_cast<size_t>(n));
        bind(squatter, reinterpret_cast<sockaddr *>(&addr),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n)));
    }
    start();
    ASSERT_TRUE(output_has("waiting for cards")) << ulc_test::slurp(out_);
    // The image is not there yet, and named otherwise: the same reader.
    const Result second = ulc({"--reader", "emu:slot.bin", "personalise", "--recipe", "recipe.json", "--journal",
                               "other.jsonl", "--watch"});
    EXPECT_EQ(second.code, 1);
    EXPECT_TRUE(contains(second.err, "is in use by another ulc personalise (process " + std::to_string(pid_) + ")"))
        << second.err;
    close(squatter);
    present("a.bin", "04000000000001: issued");
    kill(pid_, SIGINT);
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_TRUE(contains(ulc_test::slurp(out_), "(stopped)"));
    EXPECT_EQ(journal().size(), 1u);
}

}  // namespace
