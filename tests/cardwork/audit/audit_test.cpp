// The audit's findings from a card's memory, and the keys it tries.
#include "audit.h"
#include "key_list.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

using card_layout::at;
using cardwork::AuditFacts;
using cardwork::Finding;
using cardwork::Severity;

// A card read whole (with a key where one was needed).
AuditFacts read_whole(const card_layout::Memory &m) {
    AuditFacts f;
    f.memory = m;
    for (unsigned p = 0; p <= card_layout::kLastReadable; ++p) f.known[p] = true;
    return f;
}

AuditFacts with_protection(uint8_t auth0, uint8_t auth1) {
    card_layout::Memory m = card_layout::factory_memory();
    m[at(card_layout::kPageAuth0)] = auth0;
    m[at(card_layout::kPageAuth1)] = auth1;
    return read_whole(m);
}

std::set<std::string> high_ids(const std::vector<Finding> &findings) {
    std::set<std::string> ids;
    for (const Finding &f : findings) {
        if (f.severity == Severity::kHigh) ids.insert(f.id);
    }
    return ids;
}

const Finding *find(const std::vector<Finding> &findings, const std::string &id) {
    for (const Finding &f : findings) {
        if (f.id == id) return &f;
    }
    return nullptr;
}

TEST(Audit, HighFindingsForEachWayACardIsSetUp) {
    struct Case {
        const char *name;
        AuditFacts facts;
        std::set<std::string> high;
    };
    AuditFacts factory = read_whole(card_layout::factory_memory());
    factory.opened_by = "the factory key";
    AuditFacts open_but_own_key = read_whole(card_layout::factory_memory());
    open_but_own_key.opened_by = "the key on line 1 of k.txt";
    open_but_own_key.opened_by_user = true;
    // As an NDEF tag issued for phones: everything from page 3 on needs the key to be written.
    AuditFacts issued = with_protection(0x03, card_layout::kAuth1WriteOnly);
    issued.opened_by = "the key on line 1 of k.txt";
    issued.opened_by_user = true;
    AuditFacts auth0_2b = with_protection(0x2B, 0x00);
    auth0_2b.opened_by = "the key on line 1 of k.txt";
    auth0_2b.opened_by_user = true;
    AuditFacts auth0_04 = auth0_2b;
    auth0_04.memory[at(card_layout::kPageAuth0)] = 0x04;
    // Read-protected from 0x10 and no key opens it: only pages 0x00-0x0F were read.
    AuditFacts read_protected;
    read_protected.memory = card_layout::factory_memory();
    for (unsigned p = 0; p < 0x10; ++p) read_protected.known[p] = true;
    read_protected.first_refused = 0x10;
    read_protected.keys_tried = 9;
    // The configuration locked for good while open.
    AuditFacts locked_open = open_but_own_key;
    locked_open.memory[at(card_layout::kPageDynLock) + 1] = 0x20;
    AuditFacts default_key_locked = factory;
    default_key_locked.memory[at(card_layout::kPageDynLock) + 1] = 0x40;
    const Case cases[] = {
        {"factory card", factory, {"key.default", "auth0.config_open"}},
        {"own key, nothing protected", open_but_own_key, {"auth0.config_open"}},
        {"issued: AUTH0 0x03, write-only, own key", issued, {}},
        {"AUTH0 0x2B", auth0_2b, {"auth0.config_open"}},
        {"AUTH0 0x04", auth0_04, {}},
        {"read-protected from 0x10, no key", read_protected, {}},
        {"configuration locked open", locked_open, {"auth0.config_open", "locks.config_locked_open"}},
        {"factory key locked in", default_key_locked, {"key.default", "auth0.config_open", "locks.key_locked_default"}},
    };
    for (const Case &c : cases) {
        const std::vector<Finding> findings = cardwork::audit_findings(c.facts);
        EXPECT_EQ(high_ids(findings), c.high) << c.name;
        EXPECT_EQ(cardwork::any_high(findings), !c.high.empty()) << c.name;
        for (const Finding &f : findings) {
            if (f.severity == Severity::kHigh) {
                EXPECT_FALSE(f.advice.empty()) << c.name << ": " << f.id;
            }
        }
        for (size_t i = 1; i < findings.size(); ++i) {
            EXPECT_GE(findings[i - 1].severity, findings[i].severity) << c.name << ": most severe first";
        }
    }
}

TEST(Audit, SaysWhatEachProtectionLeavesOpen) {
    // AUTH0 0x2B protects AUTH1 but not AUTH0 itself.
    const std::vector<Finding> at_2b = cardwork::audit_findings(with_protection(0x2B, 0));
    ASSERT_NE(find(at_2b, "auth0.config_open"), nullptr);
    EXPECT_NE(find(at_2b, "auth0.config_open")->what.find("page 0x2A"), std::string::npos);
    // Write-only protection leaves the data readable; pages below AUTH0 writable; page 2's locks
    // are anyone's.
    const std::vector<Finding> at_10 = cardwork::audit_findings(with_protection(0x10, card_layout::kAuth1WriteOnly));
    for (const char *id : {"auth1.read_open", "auth0.data_open", "locks.page2_open", "otp.open"}) {
        EXPECT_NE(find(at_10, id), nullptr) << id;
    }
    EXPECT_NE(find(at_10, "auth0.data_open")->what.find("0x04 to 0x0F"), std::string::npos);
    // Read protection inferred from the first page refused.
    AuditFacts unread;
    unread.memory = card_layout::factory_memory();
    for (unsigned p = 0; p < 0x08; ++p) unread.known[p] = true;
    unread.first_refused = 0x08;
    const std::vector<Finding> inferred = cardwork::audit_findings(unread);
    ASSERT_NE(find(inferred, "auth0.config_protected"), nullptr);
    EXPECT_NE(find(inferred, "auth0.config_protected")->what.find("0x08"), std::string::npos);
    EXPECT_NE(find(inferred, "auth1.read_protected"), nullptr);
    EXPECT_NE(find(inferred, "read.protected"), nullptr);
    // Page 2's block-locking bits set: no one can lock those pages any more.
    card_layout::Memory bl = card_layout::factory_memory();
    bl[at(card_layout::kPageLock) + 2] = 0x07;
    bl[at(card_layout::kPageAuth0)] = 0x03;
    EXPECT_EQ(find(cardwork::audit_findings(read_whole(bl)), "locks.page2_open"), nullptr);
}

TEST(Audit, AUserKeyThatIsADefaultUpToParityIsReported) {
    AuditFacts f = with_protection(0x04, 0);
    f.opened_by = "the factory key";
    f.user_keys_like_defaults.push_back({"the key on line 2 of k.txt", "the factory key", true});
    const std::vector<Finding> findings = cardwork::audit_findings(f);
    const Finding *same = find(findings, "key.user_is_default");
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->severity, Severity::kHigh);
    EXPECT_NE(same->what.find("line 2 of k.txt is the factory key up to parity"), std::string::npos) << same->what;
}

// --- The keys ---

TEST(KeyList, SameUpToParityIgnoresTheLowestBitOfEachByteOnly) {
    uint8_t a[16] = {0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42, 0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F, 0x59, 0x46};
    uint8_t b[16];
    std::copy(a, a + 16, b);
    for (int i = 0; i < 16; ++i) b[i] ^= 0x01;
    EXPECT_TRUE(cardwork::same_up_to_parity(a, b));
    for (int i = 0; i < 16; ++i) {
        uint8_t c[16];
        std::copy(a, a + 16, c);
        c[i] ^= 0x02;
        EXPECT_FALSE(cardwork::same_up_to_parity(a, c)) << i;
    }
}

TEST(KeyList, DefaultsStartWithTheFactoryKeyInBothOrdersAndAreDistinctUpToParity) {
    const std::vector<cardwork::NamedKey> keys = cardwork::default_keys();
    ASSERT_GE(keys.size(), 4u);
    EXPECT_TRUE(keys[0].key == cardwork::factory_key());
    // "BREAKMEIFYOUCAN!": the factory key as some tools show it.
    const uint8_t shown[16] = {'B', 'R', 'E', 'A', 'K', 'M', 'E', 'I', 'F', 'Y', 'O', 'U', 'C', 'A', 'N', '!'};
    EXPECT_TRUE(keys[1].key == cardwork::Key(shown));
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_FALSE(keys[i].user);
        EXPECT_EQ(keys[i].name.find_first_of("0123456789ABCDEF") == 0, false) << keys[i].name;
        for (size_t j = i + 1; j < keys.size(); ++j) {
            EXPECT_FALSE(cardwork::same_up_to_parity(keys[i].key, keys[j].key)) << keys[i].name << " / " << keys[j].name;
        }
    }
}

class KeyListFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ulc-keys-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string write(const std::string &text) {
        const std::string path = dir + "/keys.txt";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir;
};

TEST_F(KeyListFile, ReadsKeysWithCommentsBlankLinesAndSeparators) {
    const std::string path = write("# the shop's keys\n\n00112233445566778899AABBCCDDEEFF\r\n"
                                   "  00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:fe  # parity differs\n"
                                   "0f0e0d0c 0b0a0908 07060504 03020100\n");
    std::vector<cardwork::NamedKey> keys;
    std::string error;
    ASSERT_TRUE(cardwork::load_key_list(path, keys, error)) << error;
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_TRUE(keys[0].user);
    EXPECT_EQ(keys[0].name, "the key on line 3 of " + path);
    EXPECT_TRUE(cardwork::same_up_to_parity(keys[0].key, keys[1].key));
    EXPECT_EQ(keys[2].key.data()[0], 0x0F);
}

// A master key line is kept as the master key and tried as the key it derives for each card;
// a relative file: path is the list's own folder's.
TEST_F(KeyListFile, AMasterKeyLineIsDerivedForTheCardsUid) {
    std::ofstream(dir + "/master.key", std::ios::binary) << "00112233445566778899AABBCCDDEEFF\n";
    ::chmod((dir + "/master.key").c_str(), 0600);
    const std::string path = write("div:file:master.key  # the shop's master key\n div:hex:00112233445566778899AABBCCDDEEFF 3031\n");
    std::vector<cardwork::NamedKey> keys;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(cardwork::load_key_list(path, keys, error, &warnings)) << error;
    EXPECT_TRUE(warnings.empty());
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys[0].derive);
    EXPECT_EQ(keys[0].name, "the master key on line 1 of " + path);
    EXPECT_EQ(keys[1].data_len, 2u);
    const uint8_t uid[7] = {0x04, 0xE1, 0x5C, 0x22, 0x9A, 0x3B, 0x80};
    const std::vector<cardwork::NamedKey> tried = cardwork::keys_for_card(keys, uid);
    ASSERT_EQ(tried.size(), 2u);
    cardwork::GivenKey master;
    ASSERT_TRUE(cardwork::load_given_key("div:hex:00112233445566778899AABBCCDDEEFF", master, error)) << error;
    EXPECT_TRUE(tried[0].key == master.for_card(uid));
    EXPECT_FALSE(tried[0].derive);
    EXPECT_EQ(tried[0].name, "the key derived from the master key on line 1 of " + path);
    EXPECT_FALSE(tried[1].key == tried[0].key);  // the data after the UID counts
}

TEST_F(KeyListFile, ABadLineIsNamedByItsNumberNotItsText) {
    const struct {
        const char *text;
        const char *reason;
    } cases[] = {
        {"00112233445566778899AABBCCDDEEFF\n00112233445566778899AABBCCDDEEF\n", "line 2"},
        {"00112233445566778899AABBCCDDEEFF00\n", "line 1"},
        {"hex:00112233445566778899AABBCCDDEEFF\n", "line 1"},
        {"# nothing\n\n", "holds no key"},
        {"div:stdin\n", "line 1: div:stdin does not belong in a key list"},
        {"00112233445566778899AABBCCDDEEFF\ndiv:hex:00112233445566778899AABBCCDDEE\n", "line 2"},
        {"div:file:no-such.key\n", "line 1: master key after 'div:': key file"},
        {"div:factory 0G\n", "line 1: the data after the master key"},
    };
    for (const auto &c : cases) {
        std::vector<cardwork::NamedKey> keys;
        std::string error;
        EXPECT_FALSE(cardwork::load_key_list(write(c.text), keys, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find("00112233"), std::string::npos) << error;
    }
    std::vector<cardwork::NamedKey> keys;
    std::string error;
    EXPECT_FALSE(cardwork::load_key_list(dir, keys, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
