// Card image files on Windows (under Wine): created whole and never over another, locked
// against a second holder, changed in place and read back.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "image_file_io.h"

namespace {

using image_file_io::LockedImage;
using image_file_io::Result;

class WindowsImage : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[MAX_PATH];
        ASSERT_GT(GetTempPathA(sizeof folder, folder), 0u);
        path = std::string(folder) + "ulc-image-" + std::to_string(GetCurrentProcessId()) + ".bin";
        DeleteFileA(path.c_str());
    }
    void TearDown() override { DeleteFileA(path.c_str()); }
    std::string path;
    std::string error;
};

TEST_F(WindowsImage, CreatedOnceLockedChangedAndReadBack) {
    card_layout::Memory memory = card_layout::factory_memory();
    ASSERT_EQ(image_file_io::create_image(path, memory, error), Result::kOk) << error;
    EXPECT_EQ(image_file_io::create_image(path, memory, error), Result::kExists);

    LockedImage image;
    ASSERT_EQ(image.open(path, 100, error), Result::kOk) << error;
    LockedImage second;
    EXPECT_EQ(second.open(path, 20, error), Result::kBusy);
    EXPECT_NE(error.find("busy"), std::string::npos) << error;

    memory[card_layout::at(card_layout::kFirstUserPage)] = 0x42;
    ASSERT_EQ(image.replace(memory, error), Result::kOk) << error;
    image.close();
    ASSERT_EQ(second.open(path, 100, error), Result::kOk) << error;
    card_layout::Memory back{};
    ASSERT_TRUE(second.read(back, error)) << error;
    EXPECT_EQ(back, memory);
}

TEST_F(WindowsImage, MissingImageAndFolderAreTold) {
    LockedImage image;
    EXPECT_EQ(image.open(path, 10, error), Result::kMissing);
    char folder[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof folder, folder), 0u);
    EXPECT_EQ(image.open(folder, 10, error), Result::kRefused);
}

}  // namespace
