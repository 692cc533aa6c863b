// A scratch folder for card image tests, removed afterwards, and small helpers around it.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

extern char **environ;

namespace driver_test {

namespace fs = std::filesystem;

inline std::vector<uint8_t> file_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts `argv` with stdout and stderr going to `log`; returns its PID.
inline pid_t spawn(const std::vector<std::string> &argv, const fs::path &log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for every PID until `deadline`; what is still running then is killed. Returns each
// exit status (-1 for a process that did not exit normally or was killed at the deadline).
inline std::vector<int> wait_all(const std::vector<pid_t> &pids, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<int> codes(pids.size(), -2);
    size_t left = pids.size();
    while (left > 0) {
        for (size_t i = 0; i < pids.size(); ++i) {
            if (codes[i] != -2 || pids[i] <= 0) {
                if (codes[i] == -2) codes[i] = -1, --left;
                continue;
            }
            int status = 0;
            if (waitpid(pids[i], &status, WNOHANG) == pids[i]) {
                codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                --left;
            }
        }
        if (left == 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            for (size_t i = 0; i < pids.size(); ++i) {
                if (codes[i] == -2) {
                    kill(pids[i], SIGKILL);
                    waitpid(pids[i], nullptr, 0);
                    codes[i] = -1;
                }
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return codes;
}

class ImageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/ulc-images-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        folder = templ;
        image = folder / "card.bin";
    }
    void TearDown() override {
        if (reader != nullptr) ZELTAx_A_Close(reader);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    Status open(const fs::path &p) {
        error[0] = '\0';
        return ZELTAx_A_Open(("emu:" + p.string()).c_str(), &reader, error, sizeof error);
    }
    Status close() {
        const Status s = ZELTAx_A_Close(reader);
        reader = nullptr;
        return s;
    }
    std::vector<std::string> names_in_folder() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        return names;
    }

    fs::path folder;
    fs::path image;
    ReaderInstance reader = nullptr;
    char error[512];
};

}  // namespace driver_test
