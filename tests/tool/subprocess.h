// Running ulc as a subprocess, bounded in time, in a temporary folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ulc_test {

namespace fs = std::filesystem;

struct Result {
    int code = -1;  // the exit code; 128 + N for a process ended by signal N
    std::string out;
    std::string err;
};

inline std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ulc-sub-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs `argv` (the program first) in the folder with standard input from `input` (a path,
    // /dev/null when empty). The process is killed after `seconds`: a hang fails, it does not wait.
    Result run(const std::vector<std::string> &argv, const std::string &input = "", int seconds = 60) {
        const fs::path out = dir / ".out", err = dir / ".err";
        std::string cmd = "cd " + quote(dir.string()) + " && exec timeout -s KILL " + std::to_string(seconds);
        for (const auto &a : argv) cmd += " " + quote(a);
        cmd += " <" + quote(input.empty() ? std::string("/dev/null") : input) + " >" + quote(out.string()) + " 2>" +
               quote(err.string());
        const int status = std::system(cmd.c_str());
        Result r;
        if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.code = 128 + WTERMSIG(status);
        r.out = slurp(out);
        r.err = slurp(err);
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    fs::path dir;
};

}  // namespace ulc_test
