#include "personalise.h"
#include "hex.h"

#include <cstdio>
#include <cstring>

#include "card_map.h"
#include "keychange.h"
#include "ndef_card.h"
#include "ndef_tag.h"
#include "session.h"
#include "status_text.h"
#include "zeltacore_ex.h"

namespace cardwork {
namespace {

using card_layout::kLastReadable;
using card_layout::kPageAuth0;
using card_layout::kPageAuth1;
using card_layout::kPageDynLock;
using card_layout::kPageLock;
using card_layout::kPageOtp;

constexpr unsigned kPagesPerRead = 4;
constexpr unsigned kReadsForMemory = (kLastReadable + 1 + kPagesPerRead - 1) / kPagesPerRead;

uint32_t card_locks(const CardPages &pages) {
    const uint8_t b[4] = {pages[kPageLock][2], pages[kPageLock][3], pages[kPageDynLock][0], pages[kPageDynLock][1]};
    return card_layout::lock_word(b);
}

bool all_zero(const PageBytes &p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0; }

// How much of the recipe the card holds, page by page.
struct Progress {
    bool data_done = true;
    bool ndef_done = true;
    bool protection_done = true;
    bool otp_done = true;
    bool locks_done = true;
};

Progress progress_of(const Recipe &recipe, const CardPages &pages) {
    Progress p;
    for (const auto &[page, bytes] : recipe.pages)
        if (pages[page] != bytes) p.data_done = false;
    const auto target = target_pages(recipe);
    for (uint8_t page = recipe.ndef_first_page(); page < recipe.ndef_end_page(); ++page)
        if (pages[page] != target.at(page)) p.ndef_done = false;
    if (recipe.auth0) {
        p.protection_done = pages[kPageAuth0][0] == *recipe.auth0 &&
                            (pages[kPageAuth1][0] & card_layout::kAuth1WriteOnly) == recipe.auth1_byte();
    }
    if (recipe.otp)
        for (size_t i = 0; i < 4; ++i)
            if ((pages[kPageOtp][i] & (*recipe.otp)[i]) != (*recipe.otp)[i]) p.otp_done = false;
    p.locks_done = (card_locks(pages) & recipe.lock_bits) == recipe.lock_bits;
    return p;
}

// A written data or NDEF page that already holds the recipe's bytes: the card was begun before.
bool any_recipe_page(const Recipe &recipe, const CardPages &pages) {
    for (const auto &[page, bytes] : target_pages(recipe))
        if (!all_zero(bytes) && pages[page] == bytes) return true;
    return false;
}

// The recipe's message, from its TLV at page 4 (03 LL message).
ndef::Bytes ndef_message(const Recipe &recipe) {
    const auto &a = recipe.ndef_area;
    return ndef::Bytes(a.begin() + 2, a.begin() + 2 + a[1]);
}

class Run {
public:
    Run(ReaderInstance r, const Recipe &recipe, const std::function<void(const char *)> &progress)
        : r_(r), recipe_(recipe), progress_(progress) {}

    CardResult go(const std::function<bool(const std::string &)> &issued);

private:
    void step(const char *name) {
        step_ = name;
        if (progress_) progress_(name);
    }
    CardResult failed(Status s, const std::string &reason) {
        res_.result = "failed";
        res_.step = step_;
        res_.status = s;
        res_.reason = reason;  // the status says the rest
        return res_;
    }
    CardResult failed(const std::string &reason) {
        res_.result = "failed";
        res_.step = step_;
        res_.reason = reason;
        return res_;
    }
    CardResult refused(const std::string &reason) {
        res_.result = "refused";
        res_.step = step_;
        res_.reason = reason;
        return res_;
    }
    Status read_all(CardPages &pages) {
        for (unsigned i = 0; i < kReadsForMemory; ++i) {
            uint8_t data[16];
            const Status s = ZELTAx_MifUlC_Read(r_, static_cast<uint8_t>(i * kPagesPerRead), data);
            if (s != ULC_OK) return s;
            for (unsigned j = 0; j < kPagesPerRead && i * kPagesPerRead + j <= kLastReadable; ++j)
                std::memcpy(pages[i * kPagesPerRead + j].data(), data + 4 * j, 4);
        }
        return ULC_OK;
    }
    Status write(uint8_t page, const PageBytes &bytes) { return ZELTAx_MifUlC_Write4(r_, page, bytes.data()); }

    ReaderInstance r_;
    const Recipe &recipe_;
    const std::function<void(const char *)> &progress_;
    const char *step_ = kStepUid;
    CardResult res_;
};

CardResult Run::go(const std::function<bool(const std::string &)> &issued) {
    step(kStepUid);
    uint8_t uid[7];
    Status s = read_uid(r_, uid);
    if (s != ULC_OK) return failed(s, "cannot read the UID");
    res_.uid = hex_bytes(uid, 7, "");
    if (issued && issued(res_.uid)) {
        res_.result = "already issued";
        return res_;
    }

    step(kStepCheck);
    const Key now = recipe_.key_now.for_card(uid);
    const Key next = recipe_.new_key.for_card(uid);
    // Which key the card holds: the blank's, the new one (pulled after the key change), or one
    // that a key change cut short left (the key step finishes it).
    CardPresence presence;
    const KeyState held = authenticate_any(r_, now, next, presence, KeyState::kNone, &s);
    const bool holds_new = held == KeyState::kNew || (held == KeyState::kOld && now == next);
    const bool mixed = is_mixed(held);
    if (held == KeyState::kNone && is_refusal(s))
        return refused("the card accepts neither the recipe's key_now nor its new key: not a blank of this batch");
    if (held == KeyState::kNone) return failed(s, "");
    CardPages pages{};
    s = read_all(pages);
    if (s != ULC_OK) return failed(s, "");
    const Assessment a = assess(recipe_, pages);
    if (a.state == CardState::kForeign) return refused(a.reason);
    if (a.state == CardState::kIssued && holds_new) {
        res_.result = "already issued";
        res_.recognised = true;
        return res_;
    }
    const Progress done = progress_of(recipe_, pages);
    res_.resumed = (holds_new && !(now == next)) || mixed || any_recipe_page(recipe_, pages);

    step(kStepData);
    for (const auto &[page, bytes] : recipe_.pages) {
        if (pages[page] == bytes) continue;
        if ((s = write(page, bytes)) != ULC_OK) return failed(s, "writing page " + page_hex(page));
    }

    if (!recipe_.ndef_area.empty()) {
        step(kStepNdef);
        // ulc ndef's plan: the length page first with length 0, the rest, the real length last,
        // so that a card pulled in between holds no half message for a phone.
        ndef::Area area{};
        for (size_t i = 0; i < area.size(); ++i) area[i] = pages[ndef::kFirstDataPage + i / 4][i % 4];
        std::vector<ndef::PageWrite> writes;
        std::string why;
        if (!ndef::plan_message(area, 0, ndef_message(recipe_), writes, why)) return failed(why);
        const ndef::WriteResult w = ndef::write_pages(r_, writes);
        if (w.status != ULC_OK) return failed(w.status, "writing page " + page_hex(w.failed_page));
    }

    if (recipe_.auth0 && !done.protection_done) {
        step(kStepProtection);
        // AUTH1 first, as the session writes them: with AUTH0 written first, a pull between the
        // two would leave reading protected on a card meant to be read freely.
        uint8_t config[8];
        std::memcpy(config, pages[kPageAuth0].data(), 4);
        std::memcpy(config + 4, pages[kPageAuth1].data(), 4);
        const uint8_t auth1 =
            static_cast<uint8_t>((config[4] & ~card_layout::kAuth1WriteOnly) | recipe_.auth1_byte());
        if ((s = write_protection(r_, *recipe_.auth0, auth1, config)) != ULC_OK)
            return failed(s, "writing AUTH1 and AUTH0");
    }

    if (!holds_new) {
        step(kStepKey);
        const KeyChangeResult k = safe_change_key(r_, now, next);
        if (!k.ok()) {
            const Status ks = k.auth_status != ULC_OK ? k.auth_status
                              : k.write_status != ULC_OK ? k.write_status
                                                         : k.verify_status;
            return failed(ks, std::string("the key change stopped; the card holds ") + describe_key_state(k.holds));
        }
    }

    if (recipe_.otp || recipe_.lock_bits != 0) {
        step(kStepIrreversible);
        if (recipe_.otp && !done.otp_done && (s = write(kPageOtp, *recipe_.otp)) != ULC_OK)
            return failed(s, "writing OTP");
        const uint32_t want = recipe_.lock_bits & ~card_locks(pages);
        // The dynamic lock bytes first: the static ones may lock the OTP page, never the other way.
        if ((want >> 16) != 0) {
            PageBytes p = pages[kPageDynLock];
            p[0] = static_cast<uint8_t>(recipe_.lock_bits >> 16);
            p[1] = static_cast<uint8_t>(recipe_.lock_bits >> 24);
            if ((s = write(kPageDynLock, p)) != ULC_OK)
                return failed(s, "writing lock bytes 2-3");
        }
        if ((want & 0xFFFFu) != 0) {
            PageBytes p = pages[kPageLock];
            p[2] = static_cast<uint8_t>(recipe_.lock_bits);
            p[3] = static_cast<uint8_t>(recipe_.lock_bits >> 8);
            if ((s = write(kPageLock, p)) != ULC_OK)
                return failed(s, "writing lock bytes 0-1");
        }
    }

    step(kStepVerify);
    // The key step left the card authenticated with the new key after a re-selection; a card
    // that held it already is authenticated with it since the check.
    if ((s = read_all(pages)) != ULC_OK) return failed(s, "");
    const Assessment v = assess(recipe_, pages);
    if (v.state != CardState::kIssued)
        return failed(v.state == CardState::kForeign ? v.reason : "the card does not hold what was written");

    if (!recipe_.ndef_area.empty()) {
        step(kStepPhone);
        // As a phone: selected afresh, no key, the container and the message's pages read.
        if ((s = ZELTAx_A_SelectAgain(r_, 0, 0)) != ULC_OK) return failed(s, "");
        ndef::Page cc{};
        ndef::Area area{};
        uint8_t data[16];
        for (uint8_t page = kPageOtp; page < recipe_.ndef_end_page(); page += kPagesPerRead) {
            if ((s = ZELTAx_MifUlC_Read(r_, page, data)) != ULC_OK) return failed(s, "reading the NDEF message without a key");
            for (unsigned j = 0; j < kPagesPerRead && page + j < recipe_.ndef_end_page(); ++j) {
                const unsigned p = page + j;
                uint8_t *to = p == kPageOtp ? cc.data() : area.data() + 4 * (p - ndef::kFirstDataPage);
                std::memcpy(to, data + 4 * j, 4);
            }
        }
        const ndef::TagMessage m = ndef::read_message(cc, area);
        if (m.result != ndef::TagMessage::kMessage) return failed("a phone finds no message: " + m.error);
        if (m.message != ndef_message(recipe_)) return failed("a phone finds another message");
    }
    res_.result = "issued";
    return res_;
}

}  // namespace

Assessment assess(const Recipe &recipe, const CardPages &pages) {
    Assessment a;
    const uint32_t locks = card_locks(pages);
    for (const auto &[page, bytes] : recipe.pages) {
        if (pages[page] == bytes) continue;
        if (!all_zero(pages[page])) {
            a.state = CardState::kForeign;
            a.reason = "page " + page_hex(page) + " holds " + hex_bytes(pages[page].data(), 4, "") + ", neither blank nor the recipe's";
            return a;
        }
        if (card_layout::page_locked(locks, page)) {
            a.state = CardState::kForeign;
            a.reason = "page " + page_hex(page) + " is locked";
            return a;
        }
    }
    const uint8_t auth0 = pages[kPageAuth0][0];
    const uint8_t auth1 = pages[kPageAuth1][0] & card_layout::kAuth1WriteOnly;
    if (auth0 != card_layout::kAuth0Off && (!recipe.auth0 || auth0 != *recipe.auth0 || auth1 != recipe.auth1_byte())) {
        a.state = CardState::kForeign;
        a.reason = "the card is protected from page " + page_hex(auth0) + " on, which the recipe does not make";
        return a;
    }
    if (recipe.otp || pages[kPageOtp] != PageBytes{}) {
        const PageBytes want = recipe.otp.value_or(PageBytes{});
        for (size_t i = 0; i < 4; ++i) {
            if ((pages[kPageOtp][i] & ~want[i]) != 0) {
                a.state = CardState::kForeign;
                a.reason = "the OTP page holds " + hex_bytes(pages[kPageOtp].data(), 4, "") + ", bits the recipe does not set";
                return a;
            }
        }
    }
    if ((locks & ~recipe.lock_bits) != 0) {
        a.state = CardState::kForeign;
        a.reason = "lock bits are set that the recipe does not set";
        return a;
    }
    const Progress p = progress_of(recipe, pages);
    if (p.data_done && p.ndef_done && p.protection_done && p.otp_done && p.locks_done) a.state = CardState::kIssued;
    return a;
}

std::vector<PlannedStep> plan(const Recipe &recipe) {
    std::vector<PlannedStep> steps;
    steps.push_back({kStepUid, "read the UID; a card the journal records as issued is left alone", {0, 1, 0}});
    steps.push_back({kStepCheck,
                     "authenticate with key_now (" + recipe.key_now_source +
                         ") and read the card: it must be a blank of this batch or one finished before",
                     {1, kReadsForMemory, 0}});
    if (!recipe.pages.empty()) {
        std::string what = "write " + std::to_string(recipe.pages.size()) + " page(s):";
        for (const auto &[page, bytes] : recipe.pages) what += " " + page_hex(page) + "=" + hex_bytes(bytes.data(), 4, "");
        steps.push_back({kStepData, what, {0, 0, static_cast<unsigned>(recipe.pages.size())}});
    }
    const unsigned ndef_pages = static_cast<unsigned>(recipe.ndef_end_page() - recipe.ndef_first_page());
    if (ndef_pages > 0) {
        steps.push_back({kStepNdef,
                         "write the NDEF message of " + std::to_string(recipe.ndef_records.size()) + " record(s) to pages " +
                             range_text({recipe.ndef_first_page(), static_cast<uint8_t>(recipe.ndef_end_page() - 1)}),
                         {0, 0, ndef_pages + 1}});  // the length page twice: 0 first, the length last
    }
    if (recipe.auth0) {
        steps.push_back({kStepProtection, "set AUTH1 then AUTH0: " + protection_text(*recipe.auth0, recipe.auth1_byte()),
                         {0, 0, 2}});
    }
    steps.push_back({kStepKey,
                     "change the key to new_key (" + recipe.new_key_source + "), key_version " +
                         std::to_string(recipe.key_version) + ", and check it",
                     {2, 0, 4}});
    if (recipe.otp || recipe.lock_bits != 0) {
        std::string what = "irreversibly:";
        unsigned writes = 0;
        if (recipe.otp) {
            what += " set OTP bits " + hex_bytes(recipe.otp->data(), 4, "");
            ++writes;
        }
        if (recipe.lock_bits != 0) {
            const uint8_t lb[4] = {static_cast<uint8_t>(recipe.lock_bits), static_cast<uint8_t>(recipe.lock_bits >> 8),
                                   static_cast<uint8_t>(recipe.lock_bits >> 16),
                                   static_cast<uint8_t>(recipe.lock_bits >> 24)};
            what += std::string(recipe.otp ? ";" : "") + " lock pages";
            for (const PageRange &r : locked_ranges(LockBytes{{lb[0], lb[1], lb[2], lb[3]}})) what += " " + range_text(r);
            writes += ((recipe.lock_bits & 0xFFFFu) != 0) + ((recipe.lock_bits >> 16) != 0);
        }
        steps.push_back({kStepIrreversible, what, {0, 0, writes}});
    }
    steps.push_back({kStepVerify, "read the card back with the new key", {0, kReadsForMemory, 0}});
    if (ndef_pages > 0)
        steps.push_back({kStepPhone, "read the NDEF message without a key, as a phone does",
                         {0, (ndef_pages + kPagesPerRead - 1) / kPagesPerRead, 0}});
    return steps;
}

Exchanges total(const std::vector<PlannedStep> &steps) {
    Exchanges t;
    for (const PlannedStep &s : steps) {
        t.auth += s.cost.auth;
        t.read += s.cost.read;
        t.write += s.cost.write;
    }
    return t;
}

double air_time_ms(const Exchanges &e) {
    // WRITE: the reader's frame of 8 bytes (708 us) and the card's EEPROM write time (4.1 ms)
    // before its ACK, after the card's datasheet.
    constexpr double kAuthMs = 4.27, kReadMs = 2.09, kWriteMs = 0.708 + 4.1;
    return e.auth * kAuthMs + e.read * kReadMs + e.write * kWriteMs;
}

CardResult personalise_card(ReaderInstance reader, const Recipe &recipe,
                            const std::function<bool(const std::string &uid)> &issued,
                            const std::function<void(const char *step)> &progress) {
    Run run(reader, recipe, progress);
    return run.go(issued);
}

}  // namespace cardwork
