// The audit and the restore on the emulated card, in-process: what they read and write, the
// plan's order as the card sees it, a cut at each WRITE finished by a second run.
#include "audit_card.h"
#include "restore_card.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "zeltacore_ex.h"
#include "zeltacore_ex_test.h"

namespace {

using card_layout::at;
using card_layout::Memory;
using cardwork::Key;

std::string slurp(const std::string &name) {
    std::ifstream in(std::string(DUMPS_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

cardwork::Dump sample(const char *file) {
    cardwork::Dump d;
    std::string error;
    EXPECT_TRUE(cardwork::parse_dump(slurp(file), d, error)) << error;
    return d;
}

Key key_of(const char *hex) {
    Key k;
    EXPECT_TRUE(cardwork::parse_hex(hex, k.data(), 16));
    return k;
}

const char *const kDumps[] = {"restored_state.bin", "restored_state.nfc", "restored_state.json"};

class OnEmu : public ::testing::Test {
public:
    void SetUp() override {
        char error[256] = "";
        ASSERT_EQ(ZELTAx_A_Open("emu", &reader, error, sizeof error), 0) << error;
    }
    void TearDown() override { ZELTAx_A_Close(reader); }

    Memory peek() {
        Memory m{};
        EXPECT_EQ(ZELTAx_T_PeekPages(reader, 0, card_layout::kPageCount, m.data()), 0);
        return m;
    }
    // Pages 0x00-0x2B equal to the dump's.
    void expect_state(const Memory &want, const std::string &label) {
        const Memory m = peek();
        for (unsigned p = 0; p <= card_layout::kLastReadable; ++p) {
            EXPECT_TRUE(std::equal(m.begin() + at(static_cast<uint8_t>(p)), m.begin() + at(static_cast<uint8_t>(p)) + 4,
                                   want.begin() + at(static_cast<uint8_t>(p))))
                << label << ": page " << p;
        }
    }
    void write(uint8_t page, std::array<uint8_t, 4> data) { ASSERT_EQ(ZELTAx_MifUlC_Write4(reader, page, data.data()), 0); }
    // Gives the card `key` and protects it from `auth0` (AUTH1 = `auth1`).
    void issue(const Key &key, uint8_t auth0, uint8_t auth1) {
        const Key factory = cardwork::factory_key();
        ASSERT_EQ(ZELTAx_MifUlC_Authenticate(reader, factory.data()), 0);
        ASSERT_EQ(ZELTAx_MifUlC_ChangeKey(reader, key.data()), 0);
        ASSERT_EQ(ZELTAx_MifUlC_Authenticate(reader, key.data()), 0);
        write(card_layout::kPageAuth1, {auth1, 0, 0, 0});
        write(card_layout::kPageAuth0, {auth0, 0, 0, 0});
        ZELTAx_A_SelectAgain(reader, 0, 0);
    }

    ReaderInstance reader = nullptr;
    const Key own = key_of("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
};

// --- restore ---

TEST_F(OnEmu, EachDumpPutsAFactoryCardInItsStateAndASecondRunWritesNothing) {
    for (const char *file : kDumps) {
        TearDown();
        SetUp();
        const cardwork::Dump dump = sample(file);
        cardwork::RestoreKeys keys{cardwork::factory_key(), false, std::nullopt};
        const cardwork::RestorePrepared p = cardwork::prepare_restore(reader, dump, keys);
        ASSERT_EQ(p.status, ULC_OK) << file << ": " << p.failed;
        ASSERT_TRUE(p.plan.blocked.empty()) << file;
        const cardwork::RestoreDone done = cardwork::carry_out_restore(reader, p, keys);
        ASSERT_TRUE(done.ok()) << file << ": " << done.failed << " " << done.status;
        expect_state(dump.memory, file);
        const cardwork::RestorePrepared again = cardwork::prepare_restore(reader, dump, keys);
        EXPECT_EQ(again.status, ULC_OK);
        EXPECT_TRUE(again.plan.empty()) << file << ": " << again.plan.steps.front().what;
    }
}

TEST_F(OnEmu, PreparingSendsNoWrite) {
    const Memory before = peek();
    const uint32_t start = ZELTAx_T_ExchangeCount(reader);
    const cardwork::RestorePrepared p =
        cardwork::prepare_restore(reader, sample("restored_state.nfc"), {cardwork::factory_key(), false, std::nullopt});
    ASSERT_EQ(p.status, ULC_OK);
    EXPECT_FALSE(p.plan.empty());
    EXPECT_EQ(peek(), before);
    // One authentication (two frames) and eleven READs of four pages.
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader) - start, 13u);
}

// Power is lost at the k-th WRITE (stored or not); the steps before it are on the card, those
// after it are not, and a second run writes what still differs and nothing else.
TEST_F(OnEmu, ACutAtEachWriteIsFinishedByASecondRun) {
    const cardwork::Dump dump = sample("restored_state.json");
    const cardwork::RestoreKeys keys{cardwork::factory_key(), false, std::nullopt};
    const cardwork::RestorePrepared first = cardwork::prepare_restore(reader, dump, keys);
    const size_t writes = first.plan.steps.size();
    ASSERT_GE(writes, 10u);
    for (size_t k = 1; k <= writes; ++k) {
        for (int fault : {ZELTACORE_FAULT_POWER_LOST_STORED, ZELTACORE_FAULT_POWER_LOST_UNSTORED}) {
            TearDown();
            SetUp();
            const bool stored = fault == ZELTACORE_FAULT_POWER_LOST_STORED;
            const std::string label = "cut at write " + std::to_string(k) + (stored ? " (stored)" : " (not stored)");
            const cardwork::RestorePrepared p = cardwork::prepare_restore(reader, dump, keys);
            // The authentication before the first write is two exchanges.
            ASSERT_EQ(ZELTAx_T_InjectFault(reader, fault, static_cast<uint32_t>(2 + k), 0), 0);
            const cardwork::RestoreDone done = cardwork::carry_out_restore(reader, p, keys);
            EXPECT_FALSE(done.ok()) << label;
            EXPECT_EQ(done.steps_done, k - 1) << label;
            // The card holds what the steps before the cut wrote, and not what those after it would.
            const Memory now = peek();
            for (size_t i = 0; i < p.plan.steps.size(); ++i) {
                const cardwork::PlanStep &s = p.plan.steps[i];
                if (s.kind == cardwork::PlanStepKind::kCounter) continue;  // one page, several steps
                const bool written = i + 1 < k || (i + 1 == k && stored);
                const bool same = std::equal(s.data.begin(), s.data.end(), now.begin() + at(s.page));
                EXPECT_EQ(same, written) << label << ": " << s.what;
            }
            ZELTAx_A_SelectAgain(reader, 0, 0);
            const cardwork::RestorePrepared second = cardwork::prepare_restore(reader, dump, keys);
            ASSERT_EQ(second.status, ULC_OK) << label;
            EXPECT_EQ(second.plan.steps.size(), writes - k + (stored ? 0 : 1)) << label;
            EXPECT_TRUE(cardwork::carry_out_restore(reader, second, keys).ok()) << label;
            expect_state(dump.memory, label);
        }
    }
}

TEST_F(OnEmu, OntoAProtectedCardWithItsKeyAndANewOneThroughTheResumableKeyChange) {
    issue(own, 0x04, 0x00);  // read- and write-protected from page 4
    const Key next = key_of("00112233445566778899AABBCCDDEEF0");
    const cardwork::Dump dump = sample("restored_state.nfc");
    // Without --key the factory key is refused and pages 0x04 and up cannot be read.
    const cardwork::RestorePrepared unkeyed =
        cardwork::prepare_restore(reader, dump, {cardwork::factory_key(), false, std::nullopt});
    EXPECT_NE(unkeyed.status, ULC_OK);
    EXPECT_EQ(unkeyed.read_protected_from, std::optional<uint8_t>(0x04));
    EXPECT_NE(unkeyed.failed.find("pages 0x04 and up cannot be read: they are read-protected"), std::string::npos)
        << unkeyed.failed;
    // A wrong --key: refused before anything is written.
    const Memory before = peek();
    const cardwork::RestorePrepared wrong =
        cardwork::prepare_restore(reader, dump, {key_of("000102030405060708090A0B0C0D0E0F"), true, next});
    EXPECT_NE(wrong.status, ULC_OK);
    EXPECT_EQ(peek(), before);
    // With its key, and a new one: cut at the second key page, then finished by a second run.
    const cardwork::RestoreKeys keys{own, true, next};
    const cardwork::RestorePrepared p = cardwork::prepare_restore(reader, dump, keys);
    ASSERT_EQ(p.status, ULC_OK) << p.failed;
    size_t data_steps = 0;
    while (p.plan.steps[data_steps].kind != cardwork::PlanStepKind::kKey) ++data_steps;
    // Authentication (2), the steps before the key, the key change's own authentication (2), then
    // key pages 0x2C and 0x2D: power lost there.
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_POWER_LOST_STORED, static_cast<uint32_t>(2 + data_steps + 2 + 2), 0), 0);
    const cardwork::RestoreDone cut = cardwork::carry_out_restore(reader, p, keys);
    EXPECT_FALSE(cut.ok());
    ASSERT_TRUE(cut.key_change.has_value());
    ZELTAx_A_SelectAgain(reader, 0, 0);
    const cardwork::RestorePrepared second = cardwork::prepare_restore(reader, dump, keys);
    ASSERT_EQ(second.status, ULC_OK) << second.failed;
    EXPECT_FALSE(second.holds_next);  // a mix of the two keys
    EXPECT_EQ(second.plan.steps.front().kind, cardwork::PlanStepKind::kKey);
    ASSERT_TRUE(cardwork::carry_out_restore(reader, second, keys).ok());
    expect_state(dump.memory, "protected card");
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, next.data()), ULC_OK);
    const cardwork::RestorePrepared third = cardwork::prepare_restore(reader, dump, keys);
    EXPECT_TRUE(third.holds_next);
    EXPECT_TRUE(third.plan.empty());
}

// --- audit ---

std::set<std::string> high_ids(const cardwork::AuditRun &run) {
    std::set<std::string> ids;
    for (const cardwork::Finding &f : cardwork::audit_findings(run.facts)) {
        if (f.severity == cardwork::Severity::kHigh) ids.insert(f.id);
    }
    return ids;
}

TEST_F(OnEmu, TheAuditOnCardsSetUpEachWayReadsAndWritesNothing) {
    struct Case {
        const char *name;
        void (*setup)(OnEmu &);
        bool user_key;
        std::set<std::string> high;
        const char *opened_by;
    };
    const Case cases[] = {
        {"factory", [](OnEmu &) {}, false, {"key.default", "auth0.config_open"}, "the factory key"},
        {"protected from 0x04, own key", [](OnEmu &t) { t.issue(t.own, 0x04, 0x00); }, true, {}, "the key on line 1"},
        {"protected from 0x2B, own key", [](OnEmu &t) { t.issue(t.own, 0x2B, 0x00); }, true, {"auth0.config_open"},
         "the key on line 1"},
        {"read-protected, key not given", [](OnEmu &t) { t.issue(t.own, 0x10, 0x00); }, false, {}, ""},
        {"locked, factory key",
         [](OnEmu &t) {
             t.write(card_layout::kPageLock, {0, 0, 0xF0, 0xFF});
             t.write(card_layout::kPageDynLock, {0xEE, 0x70, 0, 0});
         },
         false, {"key.default", "auth0.config_open", "locks.config_locked_open", "locks.key_locked_default"},
         "the factory key"},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        c.setup(*this);
        std::vector<cardwork::NamedKey> user;
        if (c.user_key) user.push_back({own, "the key on line 1 of keys.txt", true});
        const Memory before = peek();
        const cardwork::AuditRun run = cardwork::audit_card(reader, user);
        ASSERT_EQ(run.status, ULC_OK) << c.name << ": " << run.failed;
        EXPECT_EQ(peek(), before) << c.name;
        EXPECT_EQ(high_ids(run), c.high) << c.name;
        EXPECT_EQ(run.facts.opened_by.substr(0, std::string(c.opened_by).size()), c.opened_by) << c.name;
    }
}

TEST_F(OnEmu, TheAuditFindsReadProtectionFromTheFirstPageRefused) {
    for (uint8_t auth0 : {0x05, 0x10, 0x2A, 0x2B}) {
        TearDown();
        SetUp();
        issue(own, auth0, 0x00);
        const cardwork::AuditRun run = cardwork::audit_card(reader, {});
        ASSERT_EQ(run.status, ULC_OK);
        ASSERT_TRUE(run.facts.first_refused.has_value()) << int(auth0);
        EXPECT_EQ(*run.facts.first_refused, auth0);
        for (unsigned p = 0; p < auth0; ++p) EXPECT_TRUE(run.facts.known[p]) << int(auth0) << " page " << p;
    }
}

}  // namespace
