#include "restore_plan.h"
#include "hex.h"

#include <algorithm>
#include <cstdio>

#include "card_map.h"

namespace cardwork {
namespace {

using card_layout::at;
using card_layout::Memory;

std::array<uint8_t, 4> page_of(const Memory &m, uint8_t page) {
    return {m[at(page)], m[at(page) + 1], m[at(page) + 2], m[at(page) + 3]};
}

unsigned counter_of(const Memory &m) { return m[at(card_layout::kPageCounter)] | m[at(card_layout::kPageCounter) + 1] << 8; }

std::string pages_of_bits(uint32_t bits) { return ranges_text(lock_bit_ranges(bits)); }

// The block-locking bits among `bits`, in words.
std::string block_locks_text(uint32_t bits) {
    uint32_t frozen = 0;
    for (const card_layout::BlockLockBit &b : card_layout::kBlockLockBits) {
        if ((bits & (1u << b.bit)) != 0) frozen |= b.frozen;
    }
    return frozen == 0 ? std::string() : "block-locking bits (the lock bits of pages " + pages_of_bits(frozen) +
                                             " can then never change)";
}

constexpr uint32_t kBlockLockMask = [] {
    uint32_t m = 0;
    for (const card_layout::BlockLockBit &b : card_layout::kBlockLockBits) m |= 1u << b.bit;
    return m;
}();
constexpr uint32_t kPage2Mask = 0x0000FFFFu;
constexpr uint32_t kPage28Mask = 0xFFFF0000u;

// Lock bits of one lock page: what the card holds that the dump lacks cannot be cleared; what the
// card's block-locking bits hold fixed cannot be set; the rest becomes one write.
void plan_lock_page(const PlanInput &in, uint8_t page, RestorePlan &plan) {
    const uint32_t card = card_layout::lock_word(in.card), dump = card_layout::lock_word(in.dump);
    const uint32_t mask = page == card_layout::kPageLock ? kPage2Mask : kPage28Mask;
    const uint32_t extra = card & ~dump & mask;
    const uint32_t wanted = dump & ~card & mask;
    const uint32_t held = wanted & card_layout::frozen_lock_bits(card);
    const uint32_t to_set = wanted & ~held;
    if ((extra & ~kBlockLockMask) != 0) {
        plan.cannot.push_back("lock bits that the card has set for good and the dump has not: pages " +
                              pages_of_bits(extra & ~kBlockLockMask) + " stay read-only");
    }
    if ((extra & kBlockLockMask) != 0) {
        plan.cannot.push_back("block-locking bits that the card has set for good and the dump has not (page " +
                              page_hex(page) + ")");
    }
    if (held != 0) {
        plan.cannot.push_back("lock bits that the card's block-locking bits keep clear for good: pages " +
                              pages_of_bits(held & ~kBlockLockMask) + " cannot be locked as the dump has them");
    }
    if (to_set == 0) return;
    const uint32_t after = card | to_set;
    const int shift = page == card_layout::kPageLock ? 0 : 16;
    std::array<uint8_t, 4> data = page_of(in.card, page);
    // The card ORs lock bytes in; the other two bytes (BCC1 and internal, or rfu) are its own.
    const size_t first = page == card_layout::kPageLock ? 2 : 0;
    data[first] = static_cast<uint8_t>(after >> shift);
    data[first + 1] = static_cast<uint8_t>(after >> (shift + 8));
    std::string irreversible;
    if (const uint32_t locks = to_set & ~kBlockLockMask; locks != 0) {
        irreversible = "lock bits: pages " + pages_of_bits(locks) + " become read-only for good";
    }
    if (const std::string bl = block_locks_text(to_set & kBlockLockMask); !bl.empty()) {
        irreversible += (irreversible.empty() ? "" : "; ") + bl;
    }
    const std::array<uint8_t, 4> before = page_of(in.card, page);
    plan.steps.push_back({PlanStepKind::kLock, page, data,
                          "page " + page_hex(page) + " (lock bytes): " + hex_bytes(before.data(), 4) + " -> " +
                              hex_bytes(data.data(), 4),
                          irreversible, ""});
}

void plan_counter(const PlanInput &in, bool counter_locked, RestorePlan &plan) {
    const unsigned card = counter_of(in.card), dump = counter_of(in.dump);
    if (card == dump) return;
    if (dump < card) {
        plan.cannot.push_back("the counter: the card's is " + std::to_string(card) + ", above the dump's " +
                              std::to_string(dump) + ", and it only goes up");
        return;
    }
    if (counter_locked) {
        plan.cannot.push_back("the counter (" + std::to_string(card) + ", the dump's " + std::to_string(dump) +
                              "): page 0x29 is locked on the card");
        return;
    }
    const std::string irreversible = "the counter, which only goes up: " + std::to_string(card) + " -> " +
                                     std::to_string(dump);
    const std::array<uint8_t, 4> rest = page_of(in.card, card_layout::kPageCounter);
    if (card == 0) {
        // The first write sets the counter's value.
        plan.steps.push_back({PlanStepKind::kCounter, card_layout::kPageCounter,
                              {static_cast<uint8_t>(dump & 0xFF), static_cast<uint8_t>(dump >> 8), rest[2], rest[3]},
                              "page 0x29 (counter): " + std::to_string(card) + " -> " + std::to_string(dump),
                              irreversible, ""});
        return;
    }
    // After that each write adds the low nibble of its first byte.
    unsigned value = card;
    while (value < dump) {
        const unsigned add = std::min(dump - value, 15u);
        value += add;
        plan.steps.push_back({PlanStepKind::kCounter, card_layout::kPageCounter,
                              {static_cast<uint8_t>(add), 0, 0, 0},
                              "page 0x29 (counter): +" + std::to_string(add) + " -> " + std::to_string(value),
                              irreversible, ""});
    }
}

}  // namespace

bool RestorePlan::irreversible() const {
    return std::any_of(steps.begin(), steps.end(), [](const PlanStep &s) { return !s.irreversible.empty(); });
}

bool RestorePlan::needs_force() const {
    return irreversible() ||
           std::any_of(steps.begin(), steps.end(), [](const PlanStep &s) { return !s.unproven_key.empty(); });
}

size_t plan_writes(const RestorePlan &plan) {
    size_t n = 0;
    for (const PlanStep &s : plan.steps) n += s.kind == PlanStepKind::kKey ? 4 : 1;
    return n;
}

RestorePlan make_restore_plan(const PlanInput &in) {
    RestorePlan plan;
    const Memory &card = in.card, &dump = in.dump;
    const uint32_t locks = card_layout::lock_word(card);
    const auto locked = [&](uint8_t page) { return card_layout::page_locked(locks, page); };

    // Pages 0-1 and the first two bytes of page 2 are written at production.
    const bool uid_same = std::equal(card.begin(), card.begin() + 10, dump.begin());
    if (!uid_same) {
        uint8_t card_uid[7], dump_uid[7];
        card_layout::uid_from_pages(card.data(), card_uid);
        card_layout::uid_from_pages(dump.data(), dump_uid);
        plan.cannot.push_back("the UID, its check bytes and the manufacturer's byte (pages 0x00-0x01, page 0x02 "
                              "bytes 0-1) are fixed at production: the card keeps UID " + hex_bytes(card_uid, 7) +
                              " (the dump's is " + hex_bytes(dump_uid, 7) + ")");
    }

    for (uint8_t p = card_layout::kFirstUserPage; p <= card_layout::kLastUserPage; ++p) {
        const std::array<uint8_t, 4> have = page_of(card, p), want = page_of(dump, p);
        if (have == want) continue;
        if (locked(p)) {
            plan.cannot.push_back("page " + page_hex(p) + " differs but is locked on the card");
            continue;
        }
        plan.steps.push_back({PlanStepKind::kData, p, want,
                              "page " + page_hex(p) + ": " + hex_bytes(have.data(), 4) + " -> " + hex_bytes(want.data(), 4),
                              "", ""});
    }

    // AUTH1 before AUTH0: once AUTH0 covers page 0x2B, AUTH1 would need the key. Only byte 0 of
    // each is the setting; the other three are reserved and stay the card's own.
    const bool config_locked = locked(card_layout::kPageAuth0);
    for (uint8_t p : {card_layout::kPageAuth1, card_layout::kPageAuth0}) {
        if (card[at(p)] == dump[at(p)]) continue;
        const char *name = p == card_layout::kPageAuth0 ? "AUTH0" : "AUTH1";
        if (config_locked) {
            plan.cannot.push_back(std::string(name) + " (" + page_hex(card[at(p)]) + ", the dump's " +
                                  page_hex(dump[at(p)]) + "): pages 0x2A-0x2B are locked on the card");
            continue;
        }
        std::array<uint8_t, 4> data = page_of(card, p);
        data[0] = dump[at(p)];
        // Protection with a key that no one proved (none was given and the factory key was
        // refused) may shut the owner out of the pages for good: it takes --force.
        std::string unproven;
        if (!in.authenticated && dump[at(card_layout::kPageAuth0)] < card_layout::kAuth0Off) {
            unproven = "protection with the card's key, which no one proved (no --key was given and the factory key "
                       "does not open the card): pages " + page_hex(dump[at(card_layout::kPageAuth0)]) +
                       " and up then need a key that may be unknown";
        }
        plan.steps.push_back({p == card_layout::kPageAuth0 ? PlanStepKind::kAuth0 : PlanStepKind::kAuth1, p, data,
                              "page " + page_hex(p) + " (" + name + "): " + page_hex(card[at(p)]) + " -> " +
                                  page_hex(dump[at(p)]),
                              "", unproven});
    }

    if (in.change_key) {
        if (locked(card_layout::kPageKey)) {
            plan.blocked.push_back("--new-key: the key pages are locked on the card, so its key can never change");
        } else if (!in.authenticated) {
            plan.blocked.push_back("--new-key: the key change needs the card's key; give it with --key");
        }
        plan.steps.push_back({PlanStepKind::kKey, card_layout::kPageKey, {},
                              "pages 0x2C-0x2F (the key): the key of --new-key, written and checked by the resumable "
                              "key change",
                              "", ""});
    }

    plan_counter(in, locked(card_layout::kPageCounter), plan);

    {
        const std::array<uint8_t, 4> have = page_of(card, card_layout::kPageOtp), want = page_of(dump, card_layout::kPageOtp);
        bool clear_needed = false, set_needed = false;
        for (int i = 0; i < 4; ++i) {
            clear_needed |= (have[i] & ~want[i]) != 0;
            set_needed |= (want[i] & ~have[i]) != 0;
        }
        if (clear_needed) plan.cannot.push_back("OTP bits that the card has set and the dump has not (page 0x03): "
                                                "they can never be cleared");
        if (set_needed && locked(card_layout::kPageOtp)) {
            plan.cannot.push_back("OTP bits (page 0x03): the page is locked on the card");
        } else if (set_needed) {
            // The card ORs what is written into what it holds.
            std::array<uint8_t, 4> after{};
            for (int i = 0; i < 4; ++i) after[i] = static_cast<uint8_t>(have[i] | want[i]);
            plan.steps.push_back({PlanStepKind::kOtp, card_layout::kPageOtp, want,
                                  "page 0x03 (OTP): " + hex_bytes(have.data(), 4) + " -> " + hex_bytes(after.data(), 4),
                                  "OTP bits, which can never be cleared", ""});
        }
    }

    plan_lock_page(in, card_layout::kPageDynLock, plan);
    plan_lock_page(in, card_layout::kPageLock, plan);

    // Without the key, a page that AUTH0 covers at the time it is written would be refused.
    if (!in.authenticated) {
        uint8_t auth0 = card[at(card_layout::kPageAuth0)];
        for (const PlanStep &s : plan.steps) {
            if (s.kind != PlanStepKind::kKey && s.page >= auth0) {
                plan.blocked.push_back("page " + page_hex(s.page) + " needs the key when it is written (AUTH0 is then " +
                                       page_hex(auth0) + ") and no key opened the card: give it with --key");
                break;
            }
            if (s.kind == PlanStepKind::kAuth0) auth0 = s.data[0];
        }
    }
    return plan;
}

}  // namespace cardwork
