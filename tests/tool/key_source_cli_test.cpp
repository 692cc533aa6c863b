// Key sources that would make ulc wait or grow for ever end at once with a clear error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "subprocess.h"

namespace {

using ulc_test::Result;

class KeySourceCli : public ulc_test::TempFolder {};

TEST_F(KeySourceCli, NeverEndingInputAndFilesThatAreNotFilesAreRefusedAtOnce) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        const char *error;
    };
    const Case cases[] = {
        {.name = "stdin from /dev/zero", .args = {"auth", "--key", "stdin"}, .input = "/dev/zero",
         .error = "ulc auth: --key: the key line on standard input is longer than 64 bytes"},
        {.name = "second stdin key too long", .args = {"change-key", "--key", "factory", "--new-key", "stdin"},
         .input = "/dev/zero", .error = "ulc change-key: --new-key: the key line on standard input is longer"},
        {.name = "FIFO", .args = {"auth", "--key", "file:" + (dir / "fifo").string()}, .input = "",
         .error = "is a FIFO, not a regular file"},
        {.name = "FIFO as new key", .args = {"change-key", "--new-key", "file:" + (dir / "fifo").string()},
         .input = "", .error = "is a FIFO, not a regular file"},
        {.name = "folder", .args = {"auth", "--key", "file:" + dir.string()}, .input = "",
         .error = "is a folder, not a regular file"},
        {.name = "device", .args = {"auth", "--key", "file:/dev/zero"}, .input = "",
         .error = "is a character device, not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {ULC_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Ten seconds is a hang: the answer is due at once.
        const Result r = run(argv, c.input, 10);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
