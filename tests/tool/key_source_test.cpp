// Key sources as users name them; a failure never echoes key material.
#include "secret.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char *kHex = "00112233445566778899AABBCCDDEEFF";

class KeySource : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ulc-key-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file(const std::string &name, const std::string &content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return "file:" + (dir / name).string();
    }
    fs::path dir;
};

TEST_F(KeySource, LoadsEachSourceAndRefusesWhatIsNotAKey) {
    ulc_tool::Key expected;
    ASSERT_TRUE(ulc_tool::parse_hex(kHex, expected.data(), 16));
    const std::string raw(reinterpret_cast<const char *>(expected.data()), 16);
    setenv("ULC_KEY_TEST", kHex, 1);
    setenv("ULC_KEY_TEST_BAD", "0011", 1);
    struct Case {
        std::string source;
        bool ok;
        const char *error;  // a piece of the reason, for the failures
    };
    const Case cases[] = {
        {std::string("hex:") + kHex, true, ""},
        {"hex:00112233445566778899aabbccddeeff", true, ""},
        {file("hex", kHex), true, ""},
        {file("hex-lf", std::string(kHex) + "\n"), true, ""},
        {file("hex-crlf", std::string(kHex) + "\r\n"), true, ""},
        {file("raw", raw), true, ""},
        {"env:ULC_KEY_TEST", true, ""},
        {std::string("hex:") + kHex + "00", false, "exactly 32 hex digits"},
        {"hex:00112233445566778899AABBCCDDEEF", false, "exactly 32 hex digits"},
        {"hex:00112233445566778899AABBCCDDEEFG", false, "exactly 32 hex digits"},
        {"hex: 0112233445566778899AABBCCDDEEFF", false, "exactly 32 hex digits"},
        {file("hex-two-lines", std::string(kHex) + "\n\n"), false, "16 raw bytes or 32 hex digits"},
        {file("raw-15", raw.substr(0, 15)), false, "16 raw bytes or 32 hex digits"},
        {file("empty", ""), false, "16 raw bytes or 32 hex digits"},
        {"file:" + (dir / "missing").string(), false, "cannot be opened"},
        {"file:", false, "no path given"},
        {"env:ULC_KEY_TEST_BAD", false, "exactly 32 hex digits"},
        {"env:ULC_KEY_TEST_UNSET", false, "is not set"},
        {kHex, false, "unknown key source"},
        {"HEX:00112233445566778899AABBCCDDEEFF", false, "unknown key source"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        ulc_tool::Key key;
        std::string error;
        ASSERT_EQ(ulc_tool::load_key(c.source, key, error), c.ok) << error;
        if (c.ok) {
            EXPECT_TRUE(key == expected);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.find("112233"), std::string::npos) << error;
        }
    }
}

TEST_F(KeySource, FactoryIsTheKeyOfAFactoryCard) {
    ulc_tool::Key key, expected;
    std::string error;
    ASSERT_TRUE(ulc_tool::load_key("factory", key, error));
    ASSERT_TRUE(ulc_tool::parse_hex("49454D4B41455242214E4143554F5946", expected.data(), 16));
    EXPECT_TRUE(key == expected);
}

}  // namespace
