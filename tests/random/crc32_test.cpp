// CRC-32/JAMCRC: the catalogue's check value, its storage order, and zlib's CRC-32 (whose
// complement it is) as an independent reference.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef ZELTA_HAVE_ZLIB
#include <zlib.h>
#endif

#include "case_name.h"
#include "random/random.h"

// The library's internals under test.
using namespace ulc;

namespace {

struct KnownCrc {
    const char *name;
    std::string data;
    uint32_t crc;
};

void PrintTo(const KnownCrc &c, std::ostream *os) { *os << c.name; }

class Crc32Known : public ::testing::TestWithParam<KnownCrc> {};

TEST_P(Crc32Known, ReturnsAndStoresLittleEndian) {
    const KnownCrc &c = GetParam();
    const auto *data = reinterpret_cast<const uint8_t *>(c.data.data());
    const auto n = static_cast<uint32_t>(c.data.size());
    uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(crc32_compute(data, n, out + 1), c.crc);
    const uint8_t want[6] = {0xEE, static_cast<uint8_t>(c.crc), static_cast<uint8_t>(c.crc >> 8),
                             static_cast<uint8_t>(c.crc >> 16), static_cast<uint8_t>(c.crc >> 24), 0xEE};
    EXPECT_EQ(0, std::memcmp(out, want, 6));
    EXPECT_EQ(crc32_compute(data, n, nullptr), c.crc) << "without an output pointer";
}

// The check value of the CRC catalogue, and values of the common CRC-32 complemented.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, Crc32Known,
    ::testing::Values(KnownCrc{.name = "Check123456789", .data = "123456789", .crc = 0x340BC6D9u},
                      KnownCrc{.name = "OneZeroByte", .data = std::string(1, '\0'), .crc = ~0xD202EF8Du},
                      KnownCrc{.name = "LowercaseA", .data = "a", .crc = ~0xE8B7BE43u},
                      KnownCrc{.name = "QuickBrownFox", .data = "The quick brown fox jumps over the lazy dog",
                               .crc = ~0x414FA339u}),
    CaseName{});

TEST(Crc32, StoresTheCheckValueAsD9C60B34) {
    uint8_t out[4] = {};
    crc32_compute(reinterpret_cast<const uint8_t *>("123456789"), 9, out);
    EXPECT_EQ(out[0], 0xD9);
    EXPECT_EQ(out[1], 0xC6);
    EXPECT_EQ(out[2], 0x0B);
    EXPECT_EQ(out[3], 0x34);
}

TEST(Crc32, CountZeroReadsNothingAndGivesTheInitialRegister) {
    uint8_t out[4] = {};
    EXPECT_EQ(crc32_compute(nullptr, 0, out), 0xFFFFFFFFu);
    EXPECT_EQ(out[0] & out[1] & out[2] & out[3], 0xFF);
}

#ifdef ZELTA_HAVE_ZLIB
// Random data of every length from 1 to 64 bytes and a few longer ones, 12 and 8 bytes among
// them (what the seeding uses), against the complement of zlib's CRC-32.
TEST(Crc32, AgreesWithZlibComplemented) {
    std::mt19937 rng(20261222);
    std::vector<uint32_t> lengths;
    for (uint32_t n = 1; n <= 64; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), {255, 256, 1000, 65537});
    for (uint32_t n : lengths) {
        for (int trial = 0; trial < 50; ++trial) {
            std::vector<uint8_t> data(n);
            for (auto &b : data) b = static_cast<uint8_t>(rng());
            const auto want = ~static_cast<uint32_t>(crc32(0L, data.data(), n));
            ASSERT_EQ(crc32_compute(data.data(), n, nullptr), want) << n << " bytes, trial " << trial;
        }
    }
}

// One step from any register: zlib resumes from the complement of our running value.
TEST(Crc32, UpdateFromAnyRegisterAgreesWithZlib) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 100000; ++trial) {
        uint32_t reg = rng();
        const auto byte = static_cast<uint8_t>(rng());
        const auto want = ~static_cast<uint32_t>(crc32(~reg, &byte, 1));
        crc32_update(byte, &reg);
        ASSERT_EQ(reg, want) << "trial " << trial;
    }
}
#endif

}  // namespace
