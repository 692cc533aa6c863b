// Card images the process may not change: a read-only image is refused before anything reaches
// the card, a save that cannot keep the image's owner says so, and the system's reason reaches
// what ulc prints. As root and as nobody (root ignores file modes; a case that needs root skips
// without it).
#include <grp.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_layout.h"
#include "case_name.h"
#include "image_folder.h"

namespace {

using namespace driver_test;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
const uint8_t kPage[4] = {0xDE, 0xAD, 0xBE, 0xEF};

enum class Who { kRoot, kNobody };

class Permissions : public ImageFolder {
protected:
    void SetUp() override {
        ImageFolder::SetUp();
        logs = folder.string() + "-logs";
        fs::create_directory(logs);
        ASSERT_EQ(image_file_io_create(), 0);
    }
    void TearDown() override {
        if (geteuid() != getuid()) {
            EXPECT_EQ(seteuid(getuid()), 0);
            EXPECT_EQ(setegid(getgid()), 0);
        }
        std::error_code ec;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(logs, ec);
        ImageFolder::TearDown();
    }
    // A factory card at `image`, made through the driver, and closed again.
    Status image_file_io_create() {
        const Status s = open(image);
        if (s == 0) close();
        return s;
    }
    // Goes on as `who`. Root only when the test runs as root; nobody is root handing over the
    // folders and taking nobody's ids (a non-root user stays itself, to whom modes apply too).
    bool become(Who who) {
        if (who == Who::kRoot) return geteuid() == 0;
        if (geteuid() != 0) return true;
        for (const fs::path &p : {folder, image, logs}) EXPECT_EQ(chown(p.c_str(), kNobody, kNogroup), 0) << p;
        EXPECT_EQ(setgroups(0, nullptr), 0);
        EXPECT_EQ(setegid(kNogroup), 0);
        EXPECT_EQ(seteuid(kNobody), 0);
        return true;
    }
    std::string reason() {
        char why[512] = "";
        EXPECT_EQ(ZELTAx_A_LastError(reader, why, sizeof why), 0);
        return why;
    }
    // ulc with `args`, as the process is now; its exit code, and stdout and stderr together.
    int ulc(const std::vector<std::string> &args, std::string &output) {
        std::vector<std::string> argv = {ULC_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path log = logs / ("ulc-" + std::to_string(++runs) + ".log");
        const int code = wait_all({spawn(argv, log)}, std::chrono::seconds(20))[0];
        const std::vector<uint8_t> bytes = file_bytes(log);
        output.assign(bytes.begin(), bytes.end());
        return code;
    }

    fs::path logs;
    int runs = 0;
};

class ReadOnlyImage : public Permissions, public ::testing::WithParamInterface<Who> {};

TEST_P(ReadOnlyImage, IsReadButNeverChanged) {
    ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    if (!become(GetParam())) GTEST_SKIP() << "needs root";
    const std::vector<uint8_t> before = file_bytes(image);
    ASSERT_EQ(open(image), 0) << error;

    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, kPage), ZELTACORE_ERR_READ_ONLY);
    EXPECT_NE(reason().find("read-only"), std::string::npos) << reason();
    uint8_t key[16];
    std::memcpy(key, card_layout::kFactoryKey.data(), 16);
    key[0] ^= 1;
    EXPECT_EQ(ZELTAx_MifUlC_ChangeKey(reader, key), ZELTACORE_ERR_READ_ONLY);
    EXPECT_EQ(file_bytes(image), before);
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    // Reading goes on, and the card answers as the untouched image says.
    uint8_t back[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader, 0x04, back), ULC_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(before.begin() + 16, before.begin() + 20));
    EXPECT_EQ(reason(), "");
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, card_layout::kFactoryKey.data()), ULC_OK);
}

TEST_P(ReadOnlyImage, UlcWriteSaysSoAndExitsWithAFailure) {
    ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    if (!become(GetParam())) GTEST_SKIP() << "needs root";
    const std::vector<uint8_t> before = file_bytes(image);
    std::string out;
    EXPECT_EQ(ulc({"write", "4", "DEADBEEF", "--reader", "emu:" + image.string()}, out), 1) << out;
    EXPECT_NE(out.find("-120 ZELTACORE_ERR_READ_ONLY"), std::string::npos) << out;
    EXPECT_NE(out.find("chmod u+w"), std::string::npos) << out;
    EXPECT_EQ(file_bytes(image), before);
}

INSTANTIATE_TEST_SUITE_P(As, ReadOnlyImage, ::testing::Values(Who::kRoot, Who::kNobody),
                         [](const ::testing::TestParamInfo<Who> &i) {
                             return std::string(i.param == Who::kRoot ? "Root" : "Nobody");
                         });

// A folder that does not let the save make its new file: the system's reason is printed, and
// change-key, which changed nothing, does not send the user to run it again.
TEST_F(Permissions, FolderWithoutWritePermissionGivesTheSystemsReason) {
    ASSERT_TRUE(become(Who::kNobody));
    ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
    const std::vector<uint8_t> before = file_bytes(image);
    ASSERT_EQ(open(image), 0) << error;
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, kPage), ZELTACORE_ERR_IO);
    EXPECT_NE(reason().find("Permission denied"), std::string::npos) << reason();
    close();

    std::string out;
    EXPECT_EQ(ulc({"write", "4", "DEADBEEF", "--reader", "emu:" + image.string()}, out), 1) << out;
    EXPECT_NE(out.find("cannot create a temporary file in '" + folder.string() + "': Permission denied"),
              std::string::npos)
        << out;
    EXPECT_EQ(ulc({"change-key", "--reader", "emu:" + image.string(), "--new-key",
                   "hex:00112233445566778899AABBCCDDEEFF"},
                  out),
              1)
        << out;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
    EXPECT_NE(out.find("the card now holds the old key (it authenticates with it): nothing was changed"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("run the same change-key again"), std::string::npos) << out;
    EXPECT_EQ(file_bytes(image), before);
}

// A member of the image's group may write it, but a save makes a new file, which only root can
// give back to the image's owner: refused, said, and nothing changes hands.
TEST_F(Permissions, GroupMemberCannotKeepTheOwnerAndIsToldSo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group-writable image of another user";
    constexpr uid_t kMember = 65533;
    ASSERT_EQ(chown(folder.c_str(), 0, kNogroup), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0770), 0);
    ASSERT_EQ(chown(logs.c_str(), kMember, kNogroup), 0);
    ASSERT_EQ(chown(image.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chmod(image.c_str(), 0660), 0);
    const std::vector<uint8_t> before = file_bytes(image);
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setegid(kNogroup), 0);
    ASSERT_EQ(seteuid(kMember), 0);

    ASSERT_EQ(open(image), 0) << error;
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, kPage), ZELTACORE_ERR_IMAGE_OWNER);
    EXPECT_NE(reason().find("belongs to user 65534"), std::string::npos) << reason();
    EXPECT_NE(reason().find("Operation not permitted"), std::string::npos) << reason();
    close();
    std::string out;
    EXPECT_EQ(ulc({"write", "4", "DEADBEEF", "--reader", "emu:" + image.string()}, out), 1) << out;
    EXPECT_NE(out.find("-121 ZELTACORE_ERR_IMAGE_OWNER"), std::string::npos) << out;
    EXPECT_NE(out.find("run the command as the image's owner"), std::string::npos) << out;
    EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;

    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(file_bytes(image), before);
    EXPECT_EQ(names_in_folder(), std::vector<std::string>{"card.bin"}) << "no temporary left";
}

}  // namespace
