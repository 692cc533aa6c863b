// The one reader of input files and the one JSON parse of them, on their own.
#include "bounded_file.h"
#include "strict_json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class InputFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/cardwork-input-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path file(const char *name, const std::string &bytes) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir;
};

// At the bound it is read; one byte past it is refused by its size, with nothing in `out`.
TEST_F(InputFiles, AFileIsReadUpToItsBoundAndRefusedPastIt) {
    const struct {
        const char *name;
        size_t size;
        bool ok;
    } cases[] = {{"empty", 0, true}, {"at the bound", 100, true}, {"one past it", 101, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = file("f", std::string(c.size, 'x'));
        ::chmod(p.c_str(), 0640);
        std::string out = "left over", error;
        cardwork::FileFacts facts;
        EXPECT_EQ(cardwork::read_bounded_file(p.string(), 100, "dump", out, error, &facts), c.ok) << error;
        EXPECT_EQ(facts.too_large, !c.ok);
        EXPECT_EQ(out.size(), c.ok ? c.size : 0u);
        if (!c.ok) {
            EXPECT_EQ(error, "dump '" + p.string() + "' is larger than 100 bytes");
        }
        EXPECT_EQ(facts.mode, 0640u);
    }
}

TEST(StrictJson, EachFieldOnceInEachObjectAndTheLineOfTheSecond) {
    const std::string long_name(100, 'n');
    const struct {
        const char *name;
        std::string text;
        cardwork::JsonRead read;
        std::string error;
    } cases[] = {
        {"one of each", R"({"a": 1, "b": {"a": 2}, "c": [{"a": 3}, {"a": 4}]})", cardwork::JsonRead::kOk, ""},
        {"twice at the top", "{\"a\": 1,\n\"b\": 2,\n\"a\": 3}", cardwork::JsonRead::kFieldTwice,
         "\"a\" is given twice (line 3)"},
        {"twice in an object in an array", "{\"c\": [{\"a\": 3},\n {\"a\": 4, \"a\": 5}]}",
         cardwork::JsonRead::kFieldTwice, "\"a\" in \"c\" is given twice (line 2)"},
        {"a name with a quote and a colon in strings before it", "{\"x\": \"a\\\": b\",\n \"x\": 1}",
         cardwork::JsonRead::kFieldTwice, "(line 2)"},
        {"a name longer than a message shows", "{\"" + long_name + "\": 1, \"" + long_name + "\": 2}",
         cardwork::JsonRead::kFieldTwice, "\"" + long_name.substr(0, 64) + "...\" is given twice"},
        {"not JSON", "{\"a\": ", cardwork::JsonRead::kNotJson, "parse error"},
        {"a number past a double", "{\"key_version\": 1E540}", cardwork::JsonRead::kNotJson, "number overflow"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json j;
        std::string error;
        EXPECT_EQ(cardwork::parse_json_strict(c.text, j, error), c.read) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(j.is_null(), c.read != cardwork::JsonRead::kOk);
    }
}

}  // namespace
