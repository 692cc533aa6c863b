#include "personalise.h"
#include "hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "card_map.h"
#include "keychange.h"
#include "ndef_card.h"
#include "ndef_tag.h"
#include "personalise_pages.h"
#include "session.h"
#include "status_text.h"
#include "zeltacore_ex.h"

namespace cardwork {
namespace {

using namespace personalise_pages;

PageBytes page_of(const PagesRead &m, unsigned page) { return m.pages[page]; }

uint32_t card_locks(const PagesRead &pages) {
    const uint8_t b[4] = {pages.pages[kPageLock][2], pages.pages[kPageLock][3], pages.pages[kPageDynLock][0],
                          pages.pages[kPageDynLock][1]};
    return card_layout::lock_word(b);
}

bool all_zero(const PageBytes &p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0; }

// The recipe's message, from its TLV at page 4 (03 LL message).
ndef::Bytes ndef_message(const Recipe &recipe) {
    const auto &a = recipe.ndef_area;
    return ndef::Bytes(a.begin() + 2, a.begin() + 2 + a[1]);
}

// The data area as read; pages not read stay zero (the plan of a message from page 4 touches
// only the pages its TLV and terminator take, which the recipe's reads cover).
ndef::Area area_of(const PagesRead &m) {
    ndef::Area area{};
    for (size_t i = 0; i < area.size(); ++i) area[i] = m.pages[ndef::kFirstDataPage + i / 4][i % 4];
    return area;
}

// The one plan that writes the recipe's message on these pages, and by which they are checked.
bool ndef_plan(const Recipe &recipe, const PagesRead &m, std::vector<ndef::PageWrite> &writes, std::string &why) {
    return ndef::plan_message(area_of(m), 0, ndef_message(recipe), writes, why);
}

// How much of the recipe the card holds, page by page.
struct Progress {
    bool data_done = true;
    bool ndef_done = true;
    bool protection_done = true;
    bool otp_done = true;
    bool locks_done = true;
};

Progress progress_of(const Recipe &recipe, const PagesRead &pages) {
    Progress p;
    for (const auto &[page, bytes] : recipe.pages)
        if (page_of(pages, page) != bytes) p.data_done = false;
    if (!recipe.ndef_area.empty()) {
        std::vector<ndef::PageWrite> writes;
        std::string why;
        p.ndef_done = ndef_plan(recipe, pages, writes, why) && writes.empty();
    }
    if (recipe.auth0) {
        p.protection_done = pages.pages[kPageAuth0][0] == *recipe.auth0 &&
                            (pages.pages[kPageAuth1][0] & card_layout::kAuth1WriteOnly) == recipe.auth1_byte();
    }
    if (recipe.otp)
        for (size_t i = 0; i < 4; ++i)
            if ((pages.pages[kPageOtp][i] & (*recipe.otp)[i]) != (*recipe.otp)[i]) p.otp_done = false;
    p.locks_done = (card_locks(pages) & recipe.lock_bits) == recipe.lock_bits;
    return p;
}

// A written data or NDEF page that already holds the recipe's bytes: the card was begun before.
bool any_recipe_page(const Recipe &recipe, const PagesRead &pages) {
    for (const auto &[page, bytes] : target_pages(recipe))
        if (!all_zero(bytes) && page_of(pages, page) == bytes) return true;
    return false;
}

// Copies the pages `from` read into `to`.
void merge(PagesRead &to, const PagesRead &from) {
    for (unsigned p = 0; p <= kLastReadable; ++p) {
        if (!from.readable[p]) continue;
        to.pages[p] = from.pages[p];
        to.readable[p] = true;
        to.status[p] = ULC_OK;
    }
}

// The first page of `wanted` that `m` could not read, and its status; ULC_OK when all were read.
Status missing(const PagesRead &m, uint64_t wanted, uint8_t &page) {
    for (unsigned p = 0; p <= kLastReadable; ++p) {
        if ((wanted & bit(p)) == 0 || m.readable[p]) continue;
        page = static_cast<uint8_t>(p);
        return m.status[p] != ULC_OK ? m.status[p] : Status{ZELTACORE_NAK};
    }
    return ULC_OK;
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
    // The pages of `wanted` through the session's one reader; false with the status of the first
    // page that could not be read.
    bool read(const std::optional<Key> &key, uint64_t wanted, PagesRead &out, Status &s, uint8_t &page) {
        out = read_memory(r_, key, wanted);
        s = missing(out, wanted, page);
        return s == ULC_OK;
    }
    Status write(uint8_t page, const PageBytes &bytes) { return ZELTAx_MifUlC_Write4(r_, page, bytes.data()); }
    CardResult phone_check();
    CardResult irreversible(const Key &next, const PagesRead &pages);

    ReaderInstance r_;
    const Recipe &recipe_;
    const std::function<void(const char *)> &progress_;
    const char *step_ = kStepUid;
    CardResult res_;
};

CardResult Run::go(const std::function<bool(const std::string &)> &issued) {
    step(kStepUid);
    // Pages 0-3 in the UID's READ: the lock bytes and OTP come with it.
    PagesRead pages;
    Status s = ULC_OK;
    uint8_t at = 0;
    if (!read(std::nullopt, kUidPages, pages, s, at)) return failed(s, "cannot read the UID");
    uint8_t uid[7];
    pages.uid(uid);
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
    std::memcpy(presence.uid, uid, 7);
    presence.uid_known = true;
    const KeyState held = authenticate_any(r_, now, next, presence, KeyState::kNone, &s);
    const bool holds_new = held == KeyState::kNew || (held == KeyState::kOld && now == next);
    const bool mixed = is_mixed(held);
    if (held == KeyState::kNone && is_refusal(s))
        return refused("the card accepts neither the recipe's key_now nor its new key: not a blank of this batch");
    if (held == KeyState::kNone) return failed(s, "");
    const Key &opened = held == KeyState::kOld ? now : held == KeyState::kNew ? next : candidate_key(now, next, held);
    // Only the pages the recipe and the checks need; OTP and the static lock bytes came with the
    // UID unless reading protection hid them then.
    const uint64_t wanted = assessed_pages(recipe_) & ~(pages.have(kPageOtp) ? kUidPages | bit(kPageLock) | bit(kPageOtp)
                                                                              : kUidPages);
    PagesRead more;
    if (!read(opened, wanted, more, s, at)) return failed(s, "reading page " + page_hex(at));
    merge(pages, more);
    const Assessment a = assess(recipe_, pages);
    if (a.state == CardState::kForeign) return refused(a.reason);
    if (a.state == CardState::kIssued && holds_new) {
        res_.recognised = true;
        // With a journal that lacks it, the card's earlier run ended unseen after its last write:
        // this run has found it finished, and says so in the journal.
        res_.result = issued ? "issued" : "already issued";
        res_.resumed = static_cast<bool>(issued);
        return res_;
    }
    const Progress done = progress_of(recipe_, pages);
    res_.resumed = (holds_new && !(now == next)) || mixed || any_recipe_page(recipe_, pages);

    step(kStepData);
    for (const auto &[page, bytes] : recipe_.pages) {
        if (page_of(pages, page) == bytes) continue;
        if ((s = write(page, bytes)) != ULC_OK) return failed(s, "writing page " + page_hex(page));
    }

    std::vector<ndef::PageWrite> ndef_writes;
    if (!recipe_.ndef_area.empty()) {
        step(kStepNdef);
        // ulc ndef's plan on the pages as they are: the length page first with length 0, the
        // rest, the real length last, so that a card pulled in between holds no half message
        // for a phone. The verify holds the card to the same plan.
        std::string why;
        if (!ndef_plan(recipe_, pages, ndef_writes, why)) return failed(why);
        const ndef::WriteResult w = ndef::write_pages(r_, ndef_writes);
        if (w.status != ULC_OK) return failed(w.status, "writing page " + page_hex(w.failed_page));
    }

    if (recipe_.auth0 && !done.protection_done) {
        step(kStepProtection);
        // AUTH1 first, as the session writes them: with AUTH0 written first, a pull between the
        // two would leave reading protected on a card meant to be read freely.
        uint8_t config[8];
        std::memcpy(config, pages.page(kPageAuth0), 4);
        std::memcpy(config + 4, pages.page(kPageAuth1), 4);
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

    step(kStepVerify);
    // What was written, read back with the new key before anything irreversible: the key step
    // left the card authenticated with it after a re-selection; a card that held it already is
    // authenticated with it since the check.
    {
        PagesRead back;
        if (!read(next, written_pages(recipe_) | kConfigPages, back, s, at))
            return failed(s, "reading page " + page_hex(at));
        for (const auto &[page, bytes] : recipe_.pages)
            if (page_of(back, page) != bytes) return failed("page " + page_hex(page) + " does not hold what was written");
        if (!recipe_.ndef_area.empty()) {
            const ndef::Area want = ndef::apply_plan(area_of(pages), ndef_writes);
            const ndef::Area got = area_of(back);
            for (unsigned p = recipe_.ndef_first_page(); p < recipe_.ndef_end_page(); ++p) {
                const size_t i = 4u * (p - ndef::kFirstDataPage);
                if (!std::equal(want.begin() + i, want.begin() + i + 4, got.begin() + i))
                    return failed("page " + page_hex(p) + " does not hold the NDEF message's bytes");
            }
        }
        if (recipe_.auth0 && (back.pages[kPageAuth0][0] != *recipe_.auth0 ||
                              (back.pages[kPageAuth1][0] & card_layout::kAuth1WriteOnly) != recipe_.auth1_byte()))
            return failed("AUTH0 and AUTH1 do not hold the recipe's protection");
    }

    if (!recipe_.ndef_area.empty()) {
        const CardResult phone = phone_check();
        if (!phone.result.empty()) return phone;
        // The phone's fresh selection ended the authentication.
        if ((recipe_.otp || recipe_.lock_bits != 0) && (s = ZELTAx_MifUlC_Authenticate(r_, next.data())) != ULC_OK) {
            step(kStepIrreversible);
            return failed(s, "authenticating with the new key");
        }
    }

    if (recipe_.otp || recipe_.lock_bits != 0) return irreversible(next, pages);
    res_.result = "issued";
    return res_;
}

// As a phone: selected afresh, no key, the container's page and the message's read; the
// container is the one the irreversible step writes (the card holds none or part of it until
// then: assess refused any other OTP bits).
CardResult Run::phone_check() {
    step(kStepPhone);
    Status s = ZELTAx_A_SelectAgain(r_, 0, 0);
    if (s != ULC_OK) return failed(s, "");
    PagesRead seen;
    uint8_t at = 0;
    if (!read(std::nullopt, bit(kPageOtp) | ndef_pages(recipe_), seen, s, at))
        return failed(s, "reading page " + page_hex(at) + " without a key, as a phone does");
    ndef::Page cc = seen.pages[kPageOtp];
    for (size_t i = 0; i < 4; ++i) cc[i] |= recipe_.otp.value_or(PageBytes{})[i];
    const ndef::TagMessage m = ndef::read_message(cc, area_of(seen));
    if (m.result != ndef::TagMessage::kMessage) return failed("a phone finds no message: " + m.error);
    if (m.message != ndef_message(recipe_)) return failed("a phone finds another message");
    return {};
}

CardResult Run::irreversible(const Key &next, const PagesRead &pages) {
    step(kStepIrreversible);
    Status s = ULC_OK;
    const Progress done = progress_of(recipe_, pages);
    if (recipe_.otp && !done.otp_done && (s = write(kPageOtp, *recipe_.otp)) != ULC_OK)
        return failed(s, "writing OTP");
    const uint32_t want = recipe_.lock_bits & ~card_locks(pages);
    // The dynamic lock bytes first: the static ones may lock the OTP page, never the other way.
    if ((want >> 16) != 0) {
        PageBytes p = page_of(pages, kPageDynLock);
        p[0] = static_cast<uint8_t>(recipe_.lock_bits >> 16);
        p[1] = static_cast<uint8_t>(recipe_.lock_bits >> 24);
        if ((s = write(kPageDynLock, p)) != ULC_OK) return failed(s, "writing lock bytes 2-3");
    }
    if ((want & 0xFFFFu) != 0) {
        PageBytes p = page_of(pages, kPageLock);
        p[2] = static_cast<uint8_t>(recipe_.lock_bits);
        p[3] = static_cast<uint8_t>(recipe_.lock_bits >> 8);
        if ((s = write(kPageLock, p)) != ULC_OK) return failed(s, "writing lock bytes 0-1");
    }
    // Read back: what can no longer be undone is at least reported as it is.
    PagesRead back;
    uint8_t at = 0;
    if (!read(next, kLockPages, back, s, at)) return failed(s, "reading page " + page_hex(at));
    const Progress now = progress_of(recipe_, back);
    if (!now.otp_done) return failed("the OTP page holds " + hex_bytes(back.page(kPageOtp), 4, "") + ", not the recipe's bits");
    if (!now.locks_done) return failed("the lock bytes do not hold the recipe's lock bits");
    res_.result = "issued";
    return res_;
}

}  // namespace

uint64_t assessed_pages(const Recipe &recipe) { return written_pages(recipe) | kLockPages | kConfigPages; }

Assessment assess(const Recipe &recipe, const PagesRead &pages) {
    Assessment a;
    const uint32_t locks = card_locks(pages);
    for (const auto &[page, bytes] : recipe.pages) {
        if (page_of(pages, page) == bytes) continue;
        if (!all_zero(page_of(pages, page))) {
            a.state = CardState::kForeign;
            a.reason = "page " + page_hex(page) + " holds " + hex_bytes(pages.page(page), 4, "") +
                       ", neither blank nor the recipe's";
            return a;
        }
        if (card_layout::page_locked(locks, page)) {
            a.state = CardState::kForeign;
            a.reason = "page " + page_hex(page) + " is locked";
            return a;
        }
    }
    const uint8_t auth0 = pages.pages[kPageAuth0][0];
    const uint8_t auth1 = pages.pages[kPageAuth1][0] & card_layout::kAuth1WriteOnly;
    if (auth0 != card_layout::kAuth0Off && (!recipe.auth0 || auth0 != *recipe.auth0 || auth1 != recipe.auth1_byte())) {
        a.state = CardState::kForeign;
        a.reason = "the card is protected from page " + page_hex(auth0) + " on, which the recipe does not make";
        return a;
    }
    if (recipe.otp || page_of(pages, kPageOtp) != PageBytes{}) {
        const PageBytes want = recipe.otp.value_or(PageBytes{});
        for (size_t i = 0; i < 4; ++i) {
            if ((pages.pages[kPageOtp][i] & ~want[i]) != 0) {
                a.state = CardState::kForeign;
                a.reason = "the OTP page holds " + hex_bytes(pages.page(kPageOtp), 4, "") + ", bits the recipe does not set";
                return a;
            }
        }
    }
    if ((locks & ~recipe.lock_bits) != 0) {
        a.state = CardState::kForeign;
        a.reason = "lock bits are set that the recipe does not set";
        return a;
    }
    // Pages of the message that a lock bit keeps from being written.
    if (!recipe.ndef_area.empty()) {
        std::vector<ndef::PageWrite> writes;
        std::string why;
        if (!ndef_plan(recipe, pages, writes, why)) {
            a.state = CardState::kForeign;
            a.reason = why;
            return a;
        }
        for (const ndef::PageWrite &w : writes) {
            if (card_layout::page_locked(locks, w.page)) {
                a.state = CardState::kForeign;
                a.reason = "page " + page_hex(w.page) + " of the NDEF message is locked";
                return a;
            }
        }
    }
    const Progress p = progress_of(recipe, pages);
    if (p.data_done && p.ndef_done && p.protection_done && p.otp_done && p.locks_done) a.state = CardState::kIssued;
    return a;
}

CardResult personalise_card(ReaderInstance reader, const Recipe &recipe,
                            const std::function<bool(const std::string &uid)> &issued,
                            const std::function<void(const char *step)> &progress) {
    Run run(reader, recipe, progress);
    return run.go(issued);
}

}  // namespace cardwork
