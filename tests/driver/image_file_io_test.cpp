// The card image routine itself (card/image_file_io), below the driver: what a save replaces when
// links or names change under it, and which files next to an image count as a killed save's
// leftovers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "card_layout.h"
#include "case_name.h"
#include "image_file_io.h"

namespace {

namespace fs = std::filesystem;
using image_file_io::LockedImage;
using image_file_io::Result;

const std::string kVictimText = "a file that is no card image and must stay as it is\n";

std::string text_of(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &p, const std::string &content, mode_t mode) {
    std::ofstream(p, std::ios::binary) << content;
    ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
}

class ImageFileIo : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/ulc-image-io-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        folder = templ;
        image = folder / "card.bin";
        victim = folder / "victim.txt";
        ASSERT_EQ(image_file_io::create_image(image.string(), card_layout::factory_memory(), error), Result::kOk)
            << error;
        write_file(victim, kVictimText, 0644);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // A memory that differs from the factory card's.
    static card_layout::Memory changed() {
        card_layout::Memory m = card_layout::factory_memory();
        m[card_layout::at(card_layout::kFirstUserPage)] ^= 0x5A;
        return m;
    }
    // Points `link` at `target` in one step, as someone switching it would.
    static void point(const fs::path &link, const fs::path &target) {
        const fs::path next = link.string() + ".next";
        std::error_code ec;
        fs::remove(next, ec);
        fs::create_symlink(target, next);
        fs::rename(next, link);
    }

    fs::path folder, image, victim;
    std::string error;
};

// The image's name given to another file while the lock is held (by someone who ignores the
// lock): the save is refused, and neither file changes.
TEST_F(ImageFileIo, SaveIsRefusedWhenTheLockedFileNoLongerHasTheName) {
    const fs::path link = folder / "link.bin";
    fs::create_symlink("card.bin", link);
    LockedImage locked;
    ASSERT_EQ(locked.open(link.string(), 100, error), Result::kOk) << error;
    fs::rename(image, folder / "moved.bin");
    fs::rename(victim, image);

    EXPECT_EQ(locked.replace(changed(), error), Result::kFailed);
    EXPECT_NE(error.find("no longer the file that was locked"), std::string::npos) << error;
    EXPECT_EQ(text_of(image), kVictimText);
    EXPECT_EQ(text_of(folder / "moved.bin").size(), card_layout::kImageSize);
}

// A link switched between the image and another file while images are opened and saved through
// it: the saves land on the image or nowhere, never on the other file. Bounded by a count.
TEST_F(ImageFileIo, LinkSwitchedMeanwhileNeverRedirectsASave) {
    const fs::path link = folder / "link.bin";
    point(link, image);
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        for (bool to_victim = true; !stop.load(); to_victim = !to_victim) point(link, to_victim ? victim : image);
    });
    int saved = 0;
    for (int i = 0; i < 2000 && text_of(victim) == kVictimText; ++i) {
        LockedImage locked;
        std::string why;
        card_layout::Memory m{};
        if (locked.open(link.string(), 100, why) != Result::kOk || !locked.read(m, why)) continue;
        if (locked.replace(changed(), why) == Result::kOk) ++saved;
    }
    stop = true;
    switcher.join();
    EXPECT_EQ(text_of(victim), kVictimText);
    EXPECT_EQ(fs::status(victim).permissions(), static_cast<fs::perms>(0644));
    EXPECT_GT(saved, 0) << "the switching never let a save through";
    EXPECT_EQ(text_of(image).size(), card_layout::kImageSize);
}

// Files beside an image, and whether opening the image removes them as a killed save's leftovers.
struct LeftoverCase {
    const char *name;
    std::string file;  // beside card.bin
    size_t size;
    mode_t mode;
    bool removed;
    bool as_other_owner = false;  // handed to nobody (needs root)
    bool as_link = false;         // a symbolic link to an image-sized file of that kind
};

class Leftovers : public ImageFileIo, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(Leftovers, OnlyASavesOwnTemporaryIsRemoved) {
    const LeftoverCase &c = GetParam();
    if (c.as_other_owner && geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another user";
    const fs::path p = folder / c.file;
    if (c.as_link) {
        write_file(folder / "elsewhere.bin", std::string(c.size, '\0'), c.mode);
        fs::create_symlink("elsewhere.bin", p);
    } else {
        write_file(p, std::string(c.size, '\0'), c.mode);
    }
    if (c.as_other_owner) {
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    }

    LockedImage locked;
    ASSERT_EQ(locked.open(image.string(), 100, error), Result::kOk) << error;
    locked.remove_leftovers();
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), !c.removed) << c.file;
    if (c.as_link) {
        EXPECT_TRUE(fs::exists(folder / "elsewhere.bin"));
    }
}

const std::string kOurs = std::string("card.bin") + image_file_io::kTempMarker;

INSTANTIATE_TEST_SUITE_P(
    Beside, Leftovers,
    ::testing::Values(
        LeftoverCase{.name = "KilledSaveHoldingTheImage", .file = kOurs + "a1B2c3", .size = 192, .mode = 0600, .removed = true},
        LeftoverCase{.name = "KilledSaveBeforeItsWrite", .file = kOurs + "Zz09Aa", .size = 0, .mode = 0600, .removed = true},
        // Just before its rename a save gives the temporary the image's mode (here 0600 too):
        // a file of another mode is not one.
        LeftoverCase{.name = "OtherMode", .file = kOurs + "a1B2c3", .size = 192, .mode = 0644, .removed = false},
        LeftoverCase{.name = "OtherSize", .file = kOurs + "a1B2c3", .size = 100, .mode = 0600, .removed = false},
        LeftoverCase{.name = "FiveCharacters", .file = kOurs + "a1B2c", .size = 192, .mode = 0600, .removed = false},
        LeftoverCase{.name = "NotLettersOrDigits", .file = kOurs + "a1B-c3", .size = 192, .mode = 0600, .removed = false},
        LeftoverCase{.name = "ALink", .file = kOurs + "a1B2c3", .size = 192, .mode = 0600, .removed = false,
                     .as_link = true},
        LeftoverCase{.name = "AnotherUsers", .file = kOurs + "a1B2c3", .size = 192, .mode = 0600, .removed = false,
                     .as_other_owner = true},
        // A user's own files whose names merely look like a temporary (the report).
        LeftoverCase{.name = "UsersBackup", .file = "card.bin.tmp.backup", .size = 192, .mode = 0600, .removed = false},
        LeftoverCase{.name = "UsersPasswd", .file = "card.bin.tmp.passwd", .size = 192, .mode = 0600, .removed = false},
        LeftoverCase{.name = "AnotherImagesTemporary", .file = std::string("other.bin") + image_file_io::kTempMarker + "a1B2c3",
                     .size = 192, .mode = 0600, .removed = false}),
    CaseName{});

// The image's own mode, which a save gives its temporary just before the rename, counts too.
TEST_F(ImageFileIo, LeftoverWithTheImagesModeIsRemoved) {
    ASSERT_EQ(chmod(image.c_str(), 0640), 0);
    const fs::path p = folder / (kOurs + "Q7w8E9");
    write_file(p, std::string(card_layout::kImageSize, '\0'), 0640);
    LockedImage locked;
    ASSERT_EQ(locked.open(image.string(), 100, error), Result::kOk) << error;
    locked.remove_leftovers();
    EXPECT_FALSE(fs::exists(p));
}

}  // namespace
