// Key sources as users name them; a failure never echoes key material.
#include "secret.h"

#include "an10922_oracle.h"  // first: it allows the deprecated DES calls for OpenSSL's headers
#include "card_layout.h"
#include "hex_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <string>
#include <vector>

// Every block this program frees is looked at while a test watches: a freed block that still
// holds the key (as text or as bytes) is a copy that was not wiped.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<int> g_unwiped_frees{0};
constexpr char kWatchedText[] = "00112233445566778899AABBCCDDEEFF";
constexpr unsigned char kWatchedBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

void look_at_freed(void *p) {
    if (p == nullptr || !g_watch.load(std::memory_order_relaxed)) return;
    const size_t size = malloc_usable_size(p);
    if (memmem(p, size, kWatchedText, 32) != nullptr || memmem(p, size, kWatchedBytes, 16) != nullptr) {
        g_unwiped_frees.fetch_add(1, std::memory_order_relaxed);
    }
}
}  // namespace

// The replacements pair malloc with free; the compiler sees only the standard pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size) {
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void operator delete(void *p) noexcept {
    look_at_freed(p);
    std::free(p);
}
void operator delete[](void *p) noexcept { operator delete(p); }
void operator delete(void *p, size_t) noexcept { operator delete(p); }
void operator delete[](void *p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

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
    cardwork::Key expected;
    ASSERT_TRUE(cardwork::parse_hex(kHex, expected.data(), 16));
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
        cardwork::Key key;
        std::string error;
        ASSERT_EQ(cardwork::load_key(c.source, key, error), c.ok) << error;
        if (c.ok) {
            EXPECT_TRUE(key == expected);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.find("112233"), std::string::npos) << error;
        }
    }
}

// Standard input replaced by a file for one test, and put back.
class StdinFrom {
public:
    explicit StdinFrom(const fs::path &path) : saved_(::dup(STDIN_FILENO)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
    }
    ~StdinFrom() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    // How far the key source read.
    static off_t offset() { return ::lseek(STDIN_FILENO, 0, SEEK_CUR); }

private:
    int saved_;
};

TEST_F(KeySource, StdinReadsOneBoundedLineAndLeavesTheRest) {
    cardwork::Key expected;
    ASSERT_TRUE(cardwork::parse_hex(kHex, expected.data(), 16));
    const std::string line = std::string(kHex) + "\n";
    struct Case {
        const char *name;
        std::string input;
        bool ok;
        const char *error;
        off_t read_at_most;  // bytes standard input may have given up
    };
    const Case cases[] = {
        {.name = "line", .input = line + "second line\n", .ok = true, .error = "", .read_at_most = 33},
        {.name = "CRLF", .input = std::string(kHex) + "\r\nrest", .ok = true, .error = "", .read_at_most = 34},
        {.name = "no newline", .input = kHex, .ok = true, .error = "", .read_at_most = 32},
        {.name = "empty", .input = "", .ok = false, .error = "no key line on standard input", .read_at_most = 0},
        {.name = "short", .input = "0011\n", .ok = false, .error = "exactly 32 hex digits", .read_at_most = 5},
        {.name = "longest line", .input = std::string(cardwork::kMaxKeyLine - 1, '0') + "\n", .ok = false,
         .error = "exactly 32 hex digits", .read_at_most = cardwork::kMaxKeyLine},
        {.name = "a megabyte of zero bytes", .input = std::string(1 << 20, '\0'), .ok = false,
         .error = "longer than 64 bytes", .read_at_most = cardwork::kMaxKeyLine},
        {.name = "a megabyte of hex digits", .input = std::string(1 << 20, 'A'), .ok = false,
         .error = "longer than 64 bytes", .read_at_most = cardwork::kMaxKeyLine},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(dir / "stdin", std::ios::binary) << c.input; }
        const StdinFrom redirect(dir / "stdin");
        cardwork::Key key;
        std::string error;
        ASSERT_EQ(cardwork::load_key("stdin", key, error), c.ok) << error;
        if (c.ok) {
            EXPECT_TRUE(key == expected);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        EXPECT_LE(StdinFrom::offset(), c.read_at_most);
    }
}

TEST_F(KeySource, TwoStdinKeysAreTheTwoLinesInOrder) {
    { std::ofstream(dir / "stdin", std::ios::binary) << test_hex::text(card_layout::kFactoryKey) << "\n" << kHex << "\n"; }
    const StdinFrom redirect(dir / "stdin");
    cardwork::Key first, second, expected;
    std::string error;
    ASSERT_TRUE(cardwork::load_key("stdin", first, error)) << error;
    ASSERT_TRUE(cardwork::load_key("stdin", second, error)) << error;
    ASSERT_TRUE(cardwork::parse_hex(kHex, expected.data(), 16));
    EXPECT_TRUE(first == cardwork::factory_key());
    EXPECT_TRUE(second == expected);
}

TEST_F(KeySource, StdinThatNeverEndsIsRefusedAtOnce) {
    const StdinFrom redirect("/dev/zero");
    cardwork::Key key;
    std::string error;
    EXPECT_FALSE(cardwork::load_key("stdin", key, error));
    EXPECT_NE(error.find("longer than 64 bytes"), std::string::npos) << error;
}

// Opening a FIFO for reading waits for a writer; the key source must neither open it so nor
// read it. Bounded: should the open block, the test opens the FIFO's other end to release it.
TEST_F(KeySource, AFileThatIsNotARegularFileIsRefusedWithoutWaiting) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char *error;
    };
    const Case cases[] = {
        {fifo.string(), "is a FIFO, not a regular file"},
        {dir.string(), "is a folder, not a regular file"},
        {"/dev/null", "is a character device, not a regular file"},
        {"/dev/zero", "is a character device, not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        auto load = std::async(std::launch::async, [&c] {
            cardwork::Key key;
            std::string error;
            const bool ok = cardwork::load_key("file:" + c.path, key, error);
            return std::make_pair(ok, error);
        });
        if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "load_key blocked on " << c.path;
            const int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        const auto [ok, error] = load.get();
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Every key text the source reads or is given is parsed in place or wiped before it is freed.
TEST_F(KeySource, LeavesNoCopyOfTheKeyInMemoryItFrees) {
    setenv("ULC_KEY_TEST", kHex, 1);
    const std::string hex_file = file("hex", std::string(kHex) + "\n");
    cardwork::Key raw;
    ASSERT_TRUE(cardwork::parse_hex(kHex, raw.data(), 16));
    const std::string raw_file = file("raw", std::string(reinterpret_cast<const char *>(raw.data()), 16));
    { std::ofstream(dir / "stdin", std::ios::binary) << kHex << "\n"; }
    const StdinFrom redirect(dir / "stdin");
    const std::string hex_source = std::string("hex:") + kHex;
    for (const std::string &source : {hex_source, std::string("env:ULC_KEY_TEST"), hex_file, raw_file, std::string("stdin")}) {
        SCOPED_TRACE(source);
        cardwork::Key key;
        std::string error;
        g_unwiped_frees = 0;
        g_watch = true;
        const bool ok = cardwork::load_key(source, key, error);
        g_watch = false;
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(g_unwiped_frees.load(), 0);
    }
}

TEST(WipeString, ClearsTheWholeBufferBeforeItIsFreed) {
    // The watch sees an unwiped copy: otherwise the test above would prove nothing.
    g_unwiped_frees = 0;
    g_watch = true;
    { std::string copy = std::string("hex:") + kHex; }
    g_watch = false;
    EXPECT_EQ(g_unwiped_frees.load(), 1);

    g_unwiped_frees = 0;
    g_watch = true;
    {
        std::string copy = std::string("hex:") + kHex;
        cardwork::wipe_string(copy);
        EXPECT_TRUE(copy.empty());
    }
    {
        // Text shortened in place still sits past the end, up to the capacity.
        std::string copy = std::string("hex:") + kHex;
        copy.resize(4);
        cardwork::wipe_string(copy);
    }
    {
        std::optional<std::string> value = std::string("hex:") + kHex;
        std::string text = std::string("--key=hex:") + kHex;
        const cardwork::WipeOnExit wipe_value(value), wipe_text(text);
    }
    g_watch = false;
    EXPECT_EQ(g_unwiped_frees.load(), 0);
}

TEST_F(KeySource, FactoryIsTheKeyOfAFactoryCard) {
    cardwork::Key key, expected;
    std::string error;
    ASSERT_TRUE(cardwork::load_key("factory", key, error));
    // The card's documentation lists its key pages as "BREAKMEIFYOUCAN!"; each half is stored reversed.
    const char pages[] = "BREAKMEIFYOUCAN!";
    for (size_t i = 0; i < 8; ++i) {
        expected.data()[i] = static_cast<uint8_t>(pages[7 - i]);
        expected.data()[8 + i] = static_cast<uint8_t>(pages[15 - i]);
    }
    EXPECT_TRUE(key == expected);
}

// ---- div: keys -----------------------------------------------------------------------------------

// AN10922's own example: master 00112233..FF (kHex), UID 04782E21801D80, data 3042F5 || "NXP A".
constexpr uint8_t kNoteUid[7] = {0x04, 0x78, 0x2E, 0x21, 0x80, 0x1D, 0x80};
constexpr const char *kNoteData = "3042F54E58502041";
constexpr const char *kNoteKey = "16F8597C9E8910C86B9648D006107DD7";

std::vector<uint8_t> bytes_of(const std::string &hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    EXPECT_TRUE(cardwork::parse_hex(hex, out.data(), out.size())) << hex;
    return out;
}

oracle::Key array_of(const cardwork::Key &k) {
    oracle::Key out{};
    std::memcpy(out.data(), k.data(), out.size());
    return out;
}

TEST_F(KeySource, DivOfEachSourceTakesItsMasterKeyFromThatSource) {
    setenv("ULC_KEY_TEST", kHex, 1);
    { std::ofstream(dir / "stdin", std::ios::binary) << kHex << "\n"; }
    const StdinFrom redirect(dir / "stdin");
    const std::string note_master = kHex;
    struct Case {
        const char *name;
        std::string source;  // after "div:"
        std::string master;  // the master key it gives, in hex
    };
    const Case cases[] = {
        {.name = "factory", .source = "factory", .master = test_hex::text(card_layout::kFactoryKey)},
        {.name = "hex", .source = std::string("hex:") + kHex, .master = note_master},
        {.name = "file", .source = file("master.key", std::string(kHex) + "\n"), .master = note_master},
        {.name = "env", .source = "env:ULC_KEY_TEST", .master = note_master},
        {.name = "stdin", .source = "stdin", .master = note_master},
    };
    const std::vector<uint8_t> uid(kNoteUid, kNoteUid + 7), data = bytes_of(kNoteData);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cardwork::GivenKey given;
        std::string error;
        ASSERT_TRUE(cardwork::load_given_key("div:" + c.source, given, error)) << error;
        EXPECT_TRUE(given.derive);
        EXPECT_EQ(test_hex::text(given.key.data(), 16), c.master);
        std::copy(data.begin(), data.end(), given.data.begin());
        given.data_len = data.size();
        const cardwork::Key card = given.for_card(kNoteUid);
        oracle::Key master{};
        std::memcpy(master.data(), given.key.data(), master.size());
        EXPECT_EQ(array_of(card), oracle::an10922_2tdea(master, uid, data)) << "OpenSSL's triple-DES, the note's method";
        if (c.master == note_master) {
            EXPECT_EQ(test_hex::text(card.data(), 16), kNoteKey) << "the note's published key";
        }
    }
}

TEST_F(KeySource, WithoutDivTheKeyIsTheCardsKeyWhateverItsUid) {
    cardwork::GivenKey given;
    std::string error;
    ASSERT_TRUE(cardwork::load_given_key(std::string("hex:") + kHex, given, error)) << error;
    EXPECT_FALSE(given.derive);
    EXPECT_EQ(test_hex::text(given.for_card(kNoteUid).data(), 16), kHex);
}

TEST_F(KeySource, DivRefusesWhatGivesNoMasterKeyWithoutEchoingIt) {
    struct Case {
        const char *name;
        std::string source;
        const char *error;
    };
    const Case cases[] = {
        {.name = "nothing after div:", .source = "div:", .error = "unknown key source"},
        {.name = "div of div", .source = "div:div:factory", .error = "not from another div:"},
        {.name = "short hex", .source = "div:hex:00112233445566778899AABBCCDDEE", .error = "exactly 32 hex digits"},
        {.name = "bare key", .source = std::string("div:") + kHex, .error = "unknown key source"},
        {.name = "missing file", .source = "div:file:" + (dir / "missing").string(), .error = "cannot be opened"},
        {.name = "upper case", .source = "DIV:factory", .error = "unknown key source"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cardwork::GivenKey given;
        std::string error;
        EXPECT_FALSE(cardwork::load_given_key(c.source, given, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find("112233"), std::string::npos) << error;
    }
}

// The UID and the data together are at most AN10922's 15 bytes: up to 8 bytes of data.
TEST(DivData, FitsAfterTheUidOrIsRefused) {
    struct Case {
        const char *name;
        std::string hex;
        bool ok;
        const char *error = "";
    };
    const Case cases[] = {
        {.name = "none", .hex = "", .ok = true},
        {.name = "one byte", .hex = "30", .ok = true},
        {.name = "seven", .hex = "3042F54E585020", .ok = true},
        {.name = "the note's eight: fifteen in all", .hex = kNoteData, .ok = true},
        {.name = "nine: sixteen in all", .hex = "010203040506070809", .ok = false, .error = "at most 8"},
        {.name = "a kilobyte", .hex = std::string(2048, 'A'), .ok = false, .error = "at most 8"},
        {.name = "odd digits", .hex = "303", .ok = false, .error = "two a byte"},
        {.name = "not hex", .hex = "3G", .ok = false, .error = "not a hex digit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t data[cardwork::kMaxDivData];
        std::memset(data, 0xEE, sizeof data);
        size_t len = 99;
        std::string error;
        ASSERT_EQ(cardwork::parse_div_data(c.hex, data, len, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(len, c.hex.size() / 2);
            EXPECT_EQ(test_hex::text(data, len), c.hex);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(len, 99u) << "nothing set on a refusal";
        }
    }
}

// Fifteen bytes of input fill D to exactly two blocks: the one case masked with K1.
TEST(DivData, FifteenBytesOfInputMatchTheOracle) {
    cardwork::GivenKey given;
    std::string error;
    ASSERT_TRUE(cardwork::load_given_key(std::string("div:hex:") + kHex, given, error)) << error;
    const std::vector<uint8_t> data = bytes_of("0102030405060708"), uid(kNoteUid, kNoteUid + 7);
    ASSERT_TRUE(cardwork::parse_div_data("0102030405060708", given.data.data(), given.data_len, error)) << error;
    oracle::Key master{};
    std::memcpy(master.data(), given.key.data(), master.size());
    EXPECT_EQ(array_of(given.for_card(kNoteUid)), oracle::an10922_2tdea(master, uid, data));
}

}  // namespace
