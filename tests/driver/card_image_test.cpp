// Card images: a card kept in a file survives closing the reader, every change is saved at
// once and atomically, and a file that is no card image is refused and left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "emu_reader.h"
#include "image_folder.h"

namespace {

namespace fs = std::filesystem;
using e2e::Page;
using e2e::peek;
using driver_test::file_bytes;

void put_file(const fs::path &p, const std::vector<uint8_t> &bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> factory_image() {
    ReaderInstance r = nullptr;
    EXPECT_EQ(ZELTAx_A_Open("emu", &r, nullptr, 0), 0);
    std::vector<uint8_t> image = peek(r, 0, 48);
    EXPECT_EQ(ZELTAx_A_Close(r), 0);
    return image;
}

// The scratch folder of every image test, and permissions, which need an unprivileged user.
class CardImage : public driver_test::ImageFolder {
protected:
    void TearDown() override {
        restore_identity();
        std::error_code ec;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(moved_folder(), ec);
        ImageFolder::TearDown();
    }
    fs::path moved_folder() const { return folder.string() + "-moved"; }
    // Root ignores file permissions, so a test of them hands the folder to an unprivileged user
    // and goes on as that user. Each test case runs in a process of its own, and the real user
    // id stays, so TearDown can come back.
    void act_unprivileged() {
        if (geteuid() != 0) return;
        constexpr uid_t kNobody = 65534;
        for (const fs::path &p : {folder, image}) {
            if (fs::exists(p)) {
                ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0) << p;
            }
        }
        ASSERT_EQ(setegid(kNobody), 0);
        ASSERT_EQ(seteuid(kNobody), 0);
    }
    static void restore_identity() {
        if (geteuid() == getuid()) return;
        EXPECT_EQ(seteuid(getuid()), 0);
        EXPECT_EQ(setegid(getgid()), 0);
    }
    size_t files_in_folder() const { return names_in_folder().size(); }
};

TEST_F(CardImage, MissingFileBecomesAFactoryCard) {
    ASSERT_EQ(open(image), 0) << error;
    EXPECT_EQ(file_bytes(image), factory_image());
    EXPECT_EQ(peek(reader, 0, 48), factory_image());
}

TEST_F(CardImage, SurvivesCloseAndReopen) {
    ASSERT_EQ(open(image), 0) << error;
    const auto data = e2e::from_hex("CAFEBABE 01020304 05060708 090A0B0C");
    ASSERT_EQ(ZELTAx_MifUlC_Write(reader, 0x20, data.data()), ULC_OK);
    const uint8_t otp[4] = {0x80, 0, 0, 1};
    ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, 0x03, otp), ULC_OK);
    const std::vector<uint8_t> memory = peek(reader, 0, 48);
    ASSERT_EQ(ZELTAx_A_Close(reader), 0);
    reader = nullptr;

    ASSERT_EQ(open(image), 0) << error;
    uint8_t back[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader, 0x20, back), ULC_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), data);
    EXPECT_EQ(peek(reader, 0, 48), memory) << "key pages and all";
}

TEST_F(CardImage, ChangedKeyIsKeptInTheImage) {
    const uint8_t key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                             0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    ASSERT_EQ(open(image), 0) << error;
    ASSERT_EQ(ZELTAx_MifUlC_ChangeKey(reader, key), ULC_OK);
    ASSERT_EQ(ZELTAx_A_Close(reader), 0);
    reader = nullptr;
    ASSERT_EQ(open(image), 0) << error;
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, key), ULC_OK);
    EXPECT_EQ(peek(reader, 0x2C, 4), e2e::from_hex("87766554 43322110 0FFEEDDC CBBAA998"));
}

TEST_F(CardImage, EveryChangeIsOnDiskAtOnceWithNoTemporaryLeft) {
    ASSERT_EQ(open(image), 0) << error;
    const uint8_t page[4] = {9, 8, 7, 6};
    ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, 0x05, page), ULC_OK);
    EXPECT_EQ(file_bytes(image), peek(reader, 0, 48));
    EXPECT_EQ(files_in_folder(), 1u);
}

TEST_F(CardImage, FailedSaveLeavesTheOldImageWholeAndUndoesTheChange) {
    ASSERT_EQ(open(image), 0) << error;
    const uint8_t first[4] = {1, 1, 1, 1};
    ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, first), ULC_OK);
    const std::vector<uint8_t> saved = file_bytes(image);
    // The image's folder goes away under the open reader: the next save cannot happen.
    fs::rename(folder, moved_folder());
    const uint8_t second[4] = {2, 2, 2, 2};
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, second), ZELTACORE_ERR_IO);
    EXPECT_EQ(file_bytes(moved_folder() / "card.bin"), saved);
    uint8_t back[16];
    // The image is the card: while it is gone, nothing can be read from it either.
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0x04, back), ZELTACORE_ERR_IO);
    fs::rename(moved_folder(), folder);
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader, 0x04, back), ULC_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(first, first + 4))
        << "the card and its image agree";
    // With the folder back, saving works again.
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, second), ULC_OK);
    EXPECT_EQ(file_bytes(image), peek(reader, 0, 48));
}

TEST_F(CardImage, ReadOnlyFolderRefusesTheSaveAndKeepsTheImage) {
    ASSERT_EQ(open(image), 0) << error;
    act_unprivileged();
    const std::vector<uint8_t> saved = file_bytes(image);
    fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const uint8_t page[4] = {3, 3, 3, 3};
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, page), ZELTACORE_ERR_IO);
    EXPECT_EQ(file_bytes(image), saved);
}

TEST_F(CardImage, FolderThatDoesNotExistIsRefusedAtOpen) {
    const fs::path p = folder / "no-such-folder" / "card.bin";
    EXPECT_EQ(open(p), ZELTACORE_ERR_NAME);
    EXPECT_EQ(reader, nullptr);
    EXPECT_NE(std::string(error).find(p.string()), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(p.parent_path()));
}

// Files that are no card image: refused at open with the file's name and the problem, untouched.
struct BadImageCase {
    const char *name;
    std::vector<uint8_t> (*content)();
    const char *reason_mentions;
};
void PrintTo(const BadImageCase &c, std::ostream *os) { *os << c.name; }

std::vector<uint8_t> empty_image() { return {}; }
std::vector<uint8_t> short_image() {
    std::vector<uint8_t> v = factory_image();
    v.pop_back();
    return v;
}
std::vector<uint8_t> long_image() {
    std::vector<uint8_t> v = factory_image();
    v.push_back(0);
    return v;
}
std::vector<uint8_t> twice_image() {
    std::vector<uint8_t> v = factory_image();
    const std::vector<uint8_t> again = factory_image();
    v.insert(v.end(), again.begin(), again.end());
    return v;
}
std::vector<uint8_t> bad_bcc0_image() {
    std::vector<uint8_t> v = factory_image();
    v[3] ^= 0x01;
    return v;
}
std::vector<uint8_t> bad_bcc1_image() {
    std::vector<uint8_t> v = factory_image();
    v[8] ^= 0x80;
    return v;
}

class BadImage : public CardImage, public ::testing::WithParamInterface<BadImageCase> {};

TEST_P(BadImage, IsRefusedNamedAndLeftUntouched) {
    const std::vector<uint8_t> content = GetParam().content();
    put_file(image, content);
    EXPECT_EQ(open(image), ZELTACORE_ERR_NAME);
    EXPECT_EQ(reader, nullptr);
    const std::string text(error);
    EXPECT_NE(text.find(image.string()), std::string::npos) << text;
    EXPECT_NE(text.find(GetParam().reason_mentions), std::string::npos) << text;
    EXPECT_EQ(file_bytes(image), content);
    EXPECT_EQ(files_in_folder(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadImage,
    ::testing::Values(BadImageCase{.name = "Empty", .content = empty_image, .reason_mentions = "is 0 bytes"},
                      BadImageCase{.name = "OneByteShort", .content = short_image, .reason_mentions = "is 191 bytes"},
                      BadImageCase{.name = "OneByteLong", .content = long_image, .reason_mentions = "is 193 bytes"},
                      BadImageCase{.name = "TwoImages", .content = twice_image, .reason_mentions = "is 384 bytes"},
                      BadImageCase{.name = "WrongBcc0", .content = bad_bcc0_image, .reason_mentions = "check bytes"},
                      BadImageCase{.name = "WrongBcc1", .content = bad_bcc1_image, .reason_mentions = "check bytes"}),
    CaseName{});

TEST_F(CardImage, FolderInPlaceOfTheFileIsRefused) {
    fs::create_directory(image);
    EXPECT_EQ(open(image), ZELTACORE_ERR_NAME);
    EXPECT_EQ(reader, nullptr);
    EXPECT_NE(std::string(error).find("not a regular file"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(image));
}

TEST_F(CardImage, UnreadableFileIsRefused) {
    put_file(image, factory_image());
    act_unprivileged();
    fs::permissions(image, fs::perms::none);
    EXPECT_EQ(open(image), ZELTACORE_ERR_NAME);
    EXPECT_NE(std::string(error).find("cannot be opened"), std::string::npos) << error;
}

}  // namespace
