// ulc's memory while it holds a key: no core file, no debugger of the same user, and no copy of
// the key's text in its heap (the C library does not clear freed blocks, whatever M_PERTURB says).
// ulc is stopped where it waits for the second key on standard input, the first one loaded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kKeyHex = "5A17C0DEBA5EBA11F00DFACE0123ABCD";

class UlcHoldingAKey : public ulc_test::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        ASSERT_EQ(::mkfifo((dir / "keys").c_str(), 0600), 0);
        // Held open for writing, so that ulc's read of the second key waits instead of ending.
        writer_ = ::open((dir / "keys").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer_, 0);
        if (geteuid() == 0) {
            // Root is exempt from the checks below: ulc runs as nobody, who can reach the folder.
            ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
            ASSERT_EQ(chmod((dir / "keys").c_str(), 0666), 0);
            prefix_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            if (access(prefix_[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no setpriv to run ulc as another user";
        }
        std::vector<std::string> argv = prefix_;
        argv.insert(argv.end(), {ULC_PATH, "change-key", "--reader", "emu", "--key", std::string("hex:") + kKeyHex,
                                 "--new-key", "stdin"});
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const int in = ::open((dir / "keys").c_str(), O_RDONLY);
            const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
            std::vector<char *> args;
            for (std::string &a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        // Waiting in read(0): the first key is loaded, the command line long parsed.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && !reading_stdin()) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(reading_stdin()) << "ulc never waited for the second key: " << ulc_test::slurp(dir / "out");
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (writer_ >= 0) ::close(writer_);
        TempFolder::TearDown();
    }

    std::string proc(const char *file) const { return "/proc/" + std::to_string(pid_) + "/" + file; }

    // /proc/PID/syscall: "0 0x0 ..." is read(0, ...) on x86-64 and arm64 alike (read is 0 / 63).
    bool reading_stdin() const {
        std::ifstream in(proc("syscall"));
        std::string number, fd;
        in >> number >> fd;
        const bool waiting = (number == "0" || number == "63") && fd == "0x0";
        int status = 0;
        return waiting && waitpid(pid_, &status, WNOHANG) == 0;
    }

    pid_t pid_ = -1;
    int writer_ = -1;
    std::vector<std::string> prefix_;
};

TEST_F(UlcHoldingAKey, MakesNoCoreFileAndCannotBeDumped) {
    std::ifstream limits(proc("limits"));
    std::string line, core;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) == 0) core = line;
    }
    std::istringstream fields(core.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << core;
    EXPECT_EQ(hard, "0") << core;
    // A process that is not dumpable has its /proc files owned by root, whoever it runs as.
    struct stat st {};
    ASSERT_EQ(stat(proc("status").c_str(), &st), 0);
    std::ifstream status(proc("status"));
    unsigned uid = 0;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) uid = static_cast<unsigned>(std::stoul(line.substr(4)));
    }
    ASSERT_NE(uid, 0u) << "ulc must run as a user other than root for this check";
    EXPECT_EQ(st.st_uid, 0u) << "ulc (uid " << uid << ") is dumpable";
}

TEST_F(UlcHoldingAKey, LeavesNoCopyOfTheKeyTextInItsHeap) {
    std::ifstream maps(proc("maps"));
    std::ifstream mem(proc("mem"), std::ios::binary);
    if (!mem) GTEST_SKIP() << "cannot read ulc's memory (needs root, or a dumpable ulc of the same user)";
    std::string line;
    size_t scanned = 0;
    while (std::getline(maps, line)) {
        std::istringstream f(line);
        std::string range, perms, offset, device, inode, path;
        f >> range >> perms >> offset >> device >> inode >> path;
        // The heap and anonymous memory; argv and the environment live in [stack].
        if (perms.substr(0, 2) != "rw" || !(path.empty() || path == "[heap]")) continue;
        const size_t dash = range.find('-');
        const unsigned long from = std::stoul(range.substr(0, dash), nullptr, 16), to = std::stoul(range.substr(dash + 1), nullptr, 16);
        // A sanitizer's shadow memory: terabytes reserved beside the program, none of it ulc's own data.
        if (to - from > (1ul << 30)) continue;
        std::string bytes(to - from, '\0');
        mem.clear();
        mem.seekg(static_cast<std::streamoff>(from));
        if (!mem.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) continue;
        scanned += bytes.size();
        EXPECT_EQ(bytes.find(kKeyHex), std::string::npos) << "the key's text at " << line;
    }
    EXPECT_GT(scanned, 0u);
}

}  // namespace
