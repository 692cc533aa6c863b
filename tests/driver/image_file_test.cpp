// Card image files as files: links, things that are not files, modes and owners, a save killed
// half-way, and the bounded wait for another process's lock.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card_layout.h"
#include "case_name.h"
#include "image_folder.h"
#include "zeltacore_ex_test.h"

namespace {

using namespace driver_test;

const uint8_t kPage[4] = {0xDE, 0xAD, 0xBE, 0xEF};

bool has_page(const std::vector<uint8_t> &bytes, uint8_t page, const uint8_t data[4]) {
    return bytes.size() == card_layout::kImageSize && std::memcmp(bytes.data() + page * 4, data, 4) == 0;
}

class ImageFile : public ImageFolder {};

TEST_F(ImageFile, SaveThroughASymbolicLinkReplacesItsTargetAndKeepsTheLink) {
    fs::create_directory(folder / "real");
    const fs::path target = folder / "real" / "card.bin";
    ASSERT_EQ(open(target), 0) << error;
    ASSERT_EQ(close(), 0);
    const fs::path link = folder / "link.bin";
    fs::create_symlink("real/card.bin", link);

    ASSERT_EQ(open(link), 0) << error;
    ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, kPage), ULC_OK);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("real/card.bin"));
    EXPECT_TRUE(has_page(file_bytes(target), 0x04, kPage));
    EXPECT_EQ(fs::directory_iterator(folder / "real")->path().filename(), "card.bin") << "no temporary left";
}

TEST_F(ImageFile, ImageWithSeveralHardLinksIsRefusedAndLeftAlone) {
    ASSERT_EQ(open(image), 0) << error;
    ASSERT_EQ(close(), 0);
    const fs::path other = folder / "other.bin";
    fs::create_hard_link(image, other);
    const std::vector<uint8_t> before = file_bytes(image);

    EXPECT_EQ(open(image), ZELTACORE_ERR_NAME);
    EXPECT_NE(std::string(error).find("2 hard links"), std::string::npos) << error;
    EXPECT_EQ(fs::hard_link_count(image), 2u);
    EXPECT_EQ(file_bytes(other), before);
}

TEST_F(ImageFile, HardLinkMadeWhileOpenStopsTheNextChange) {
    ASSERT_EQ(open(image), 0) << error;
    fs::create_hard_link(image, folder / "other.bin");
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, kPage), ZELTACORE_ERR_IO);
    EXPECT_EQ(fs::hard_link_count(image), 2u) << "not split";
    EXPECT_FALSE(has_page(file_bytes(image), 0x04, kPage));
}

struct NotAFileCase {
    const char *name;
    void (*make)(const fs::path &path);
};

class NotAFile : public ImageFolder, public ::testing::WithParamInterface<NotAFileCase> {};

// In a child process with a bound: a driver that blocks on open fails the test instead of hanging.
TEST_P(NotAFile, IsRefusedAtOnce) {
    const fs::path path = folder / "thing";
    GetParam().make(path);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char why[256] = "";
        ReaderInstance r = nullptr;
        const Status s = ZELTAx_A_Open(("emu:" + path.string()).c_str(), &r, why, sizeof why);
        _exit(s == ZELTACORE_ERR_NAME && std::strstr(why, "not a regular file") != nullptr ? 0 : 1);
    }
    EXPECT_EQ(wait_all({child}, std::chrono::seconds(5))[0], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotAFile,
    ::testing::Values(
        NotAFileCase{.name = "Fifo", .make = [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        NotAFileCase{.name = "Folder", .make = [](const fs::path &p) { fs::create_directory(p); }},
        NotAFileCase{.name = "LinkToAFifo",
                     .make =
                         [](const fs::path &p) {
                             const fs::path fifo = p.string() + ".fifo";
                             ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                             fs::create_symlink(fifo, p);
                         }},
        NotAFileCase{.name = "CharacterDevice", .make = [](const fs::path &p) { fs::create_symlink("/dev/zero", p); }}),
    CaseName{});

TEST_F(ImageFile, NewImageIsPrivateWhateverTheUmask) {
    const mode_t old = umask(0);
    const Status s = open(image);
    umask(old);
    ASSERT_EQ(s, 0) << error;
    EXPECT_EQ(fs::status(image).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ImageFile, SaveKeepsTheImagesMode) {
    ASSERT_EQ(open(image), 0) << error;
    ASSERT_EQ(chmod(image.c_str(), 0640), 0);
    ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, kPage), ULC_OK);
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ImageFile, SaveAsRootKeepsTheImagesOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another user";
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(open(image), 0) << error;
    ASSERT_EQ(chown(image.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(image.c_str(), 0600), 0);
    ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, kPage), ULC_OK);
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(has_page(file_bytes(image), 0x04, kPage));
}

#ifdef ULC_PATH
// A save killed between writing its temporary file and renaming it: the image stays whole, and
// the next open removes the temporary, which holds the key pages.
TEST_F(ImageFile, SaveKilledBeforeItsRenameLeavesNoTemporaryBehind) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    ASSERT_EQ(open(image), 0) << error;
    ASSERT_EQ(close(), 0);
    const std::vector<uint8_t> before = file_bytes(image);
    const fs::path log = folder.string() + ".log";
    const pid_t pid = spawn({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "inject=renameat:signal=SIGKILL",
                             ULC_PATH, "write", "4", "DEADBEEF", "--reader", "emu:" + image.string()},
                            log);
    EXPECT_NE(wait_all({pid}, std::chrono::seconds(20))[0], 0) << "the writer is killed at its rename";
    fs::remove(log);
    bool temporary = false;
    for (const std::string &name : names_in_folder()) temporary = temporary || name != "card.bin";
    ASSERT_TRUE(temporary) << "the kill came after the temporary file was written";
    EXPECT_EQ(file_bytes(image), before);
    for (const auto &e : fs::directory_iterator(folder)) {
        if (e.path() != image) {
            EXPECT_EQ(fs::status(e.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        }
    }

    ASSERT_EQ(open(image), 0) << error;
    EXPECT_EQ(names_in_folder(), std::vector<std::string>{"card.bin"});
}
#endif

TEST_F(ImageFile, ImageLockedTooLongGivesBusyAndChangesNothing) {
    // The reader takes its wait from the environment when it opens.
    ASSERT_EQ(setenv("ZELTACORE_IMAGE_WAIT_MS", "100", 1), 0);
    ASSERT_EQ(open(image), 0) << error;
    ReaderInstance second = nullptr;
    // Another holder of the image's lock: a description of its own, as another process has.
    const int other = ::open(image.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    const std::vector<uint8_t> before = file_bytes(image);

    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, kPage), ZELTACORE_ERR_BUSY);
    char why[256] = "";
    EXPECT_EQ(ZELTAx_A_Open(("emu:" + image.string()).c_str(), &second, why, sizeof why), ZELTACORE_ERR_BUSY);
    EXPECT_NE(std::string(why).find("busy"), std::string::npos) << why;
    EXPECT_EQ(file_bytes(image), before);

    ::close(other);
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, kPage), ULC_OK);
    EXPECT_TRUE(has_page(file_bytes(image), 0x04, kPage));
    unsetenv("ZELTACORE_IMAGE_WAIT_MS");
}

// Two readers on one image in one process are two readers on one card: each sees the other's
// change, and a key written by one comes into effect for the other at its next selection.
TEST_F(ImageFile, TwoReadersOnOneImageSeeOneCard) {
    ASSERT_EQ(open(image), 0) << error;
    ReaderInstance second = nullptr;
    ASSERT_EQ(ZELTAx_A_Open(("emu:" + image.string()).c_str(), &second, error, sizeof error), 0) << error;
    ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, kPage), ULC_OK);
    uint8_t back[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(second, 0x04, back), ULC_OK);
    EXPECT_EQ(std::memcmp(back, kPage, 4), 0);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(ZELTAx_MifUlC_ChangeKey(reader, key), ULC_OK);
    ASSERT_EQ(ZELTAx_A_SelectAgain(second, 0, 0), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(second, key), ULC_OK);
    EXPECT_EQ(ZELTAx_A_Close(second), 0);
}

}  // namespace
