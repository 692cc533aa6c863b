// One card image shared by many `ulc` processes behaves as one card in one field: no change is
// lost, and a key change that reports success is the key the image holds.
#include <cstdio>
#include <string>
#include <vector>

#include "card_layout.h"
#include "image_folder.h"

namespace {

using namespace driver_test;

std::string hex(const uint8_t *bytes, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    return out;
}

class SharedImage : public ImageFolder {
protected:
    void SetUp() override {
        ImageFolder::SetUp();
        log = folder / "log.txt";
        const std::vector<int> made = wait_all({spawn({ULC_PATH, "card", "new", image.string()}, log)},
                                               std::chrono::seconds(20));
        ASSERT_EQ(made[0], 0) << file_text();
    }
    std::string file_text() const {
        const std::vector<uint8_t> b = file_bytes(log);
        return std::string(b.begin(), b.end());
    }
    std::vector<std::string> write_command(int page) const {
        char data[9];
        std::snprintf(data, sizeof data, "%08X", page);
        return {ULC_PATH, "write", std::to_string(page), data, "--reader", "emu:" + image.string()};
    }
    fs::path log;
};

TEST_F(SharedImage, ThirtySixWritersKeepEveryPage) {
    std::vector<pid_t> pids;
    for (int page = 4; page <= 39; ++page) pids.push_back(spawn(write_command(page), log));
    const std::vector<int> codes = wait_all(pids, std::chrono::seconds(60));
    for (size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(codes[i], 0) << "writer of page " << i + 4 << "\n" << file_text();
    }

    const std::vector<uint8_t> bytes = file_bytes(image);
    ASSERT_EQ(bytes.size(), card_layout::kImageSize);
    for (int page = 4; page <= 39; ++page) {
        const uint8_t want[4] = {0, 0, 0, static_cast<uint8_t>(page)};
        EXPECT_EQ(hex(bytes.data() + page * 4, 4), hex(want, 4)) << "page " << page;
    }
    // And `ulc dump` sees them too.
    const fs::path dump = folder / "dump.txt";
    ASSERT_EQ(wait_all({spawn({ULC_PATH, "dump", "--reader", "emu:" + image.string()}, dump)},
                       std::chrono::seconds(20))[0],
              0);
    const std::vector<uint8_t> text = file_bytes(dump);
    const std::string shown(text.begin(), text.end());
    EXPECT_NE(shown.find("00 00 00 27"), std::string::npos) << shown;
    EXPECT_NE(shown.find("00 00 00 04"), std::string::npos) << shown;
}

TEST_F(SharedImage, KeyChangeRacingWritesNeverReportsAKeyTheImageDoesNotHold) {
    const std::array<uint8_t, 16> keys[] = {
        {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F},
        {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0},
    };
    std::array<uint8_t, 16> current = card_layout::kFactoryKey;
    for (const auto &next : keys) {
        std::vector<pid_t> pids;
        pids.push_back(spawn({ULC_PATH, "change-key", "--reader", "emu:" + image.string(), "--key",
                              "hex:" + hex(current.data(), 16), "--new-key", "hex:" + hex(next.data(), 16)},
                             log));
        for (int page = 4; page <= 15; ++page) pids.push_back(spawn(write_command(page), log));
        const std::vector<int> codes = wait_all(pids, std::chrono::seconds(60));
        for (size_t i = 1; i < codes.size(); ++i) EXPECT_EQ(codes[i], 0) << file_text();

        const std::vector<uint8_t> bytes = file_bytes(image);
        ASSERT_EQ(bytes.size(), card_layout::kImageSize);
        card_layout::Memory m{};
        std::copy(bytes.begin(), bytes.end(), m.begin());
        const auto held = card_layout::key_of(m);
        ASSERT_EQ(codes[0], 0) << file_text();
        EXPECT_EQ(hex(held.data(), 16), hex(next.data(), 16)) << "change-key reported the new key\n" << file_text();
        for (int page = 4; page <= 15; ++page) EXPECT_EQ(bytes[page * 4 + 3], page) << "page " << page;
        current = next;
    }
}

}  // namespace
