#include "audit.h"
#include "hex.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "card_map.h"

namespace cardwork {
namespace {

using card_layout::at;

// The lock bits of `mask` that are still clear and that no block-locking bit holds: what a
// writer of their page can still set.
uint32_t settable(uint32_t locks, uint32_t mask) {
    return mask & ~locks & ~card_layout::frozen_lock_bits(locks);
}

constexpr uint32_t kPage2LockBits = 0xFFF8u;           // L-OTP, L4 .. L15 (lock bytes 0-1, above the BL bits)
constexpr uint32_t kPage28LockBits = 0x70EEu << 16;    // lock bytes 2-3 without their block-locking bits
constexpr uint32_t kConfigLock = 1u << 29;
constexpr uint32_t kKeyLock = 1u << 30;
constexpr uint32_t kCounterLock = 1u << 28;
constexpr uint32_t kOtpLock = 1u << 3;

class Collector {
public:
    void add(const char *id, Severity s, std::string what, std::string advice = "") {
        out_.push_back({id, s, std::move(what), std::move(advice)});
    }
    std::vector<Finding> take() {
        std::stable_sort(out_.begin(), out_.end(),
                         [](const Finding &a, const Finding &b) { return a.severity > b.severity; });
        return std::move(out_);
    }

private:
    std::vector<Finding> out_;
};

constexpr const char *kChangeKeyAdvice =
    "give the card a key of its own: ulc change-key --key KEY --new-key file:NEWKEY (keep the new key safe)";

void key_findings(const AuditFacts &f, Collector &c) {
    for (const AuditFacts::SameAsDefault &d : f.user_keys_like_defaults) {
        c.add("key.user_is_default", d.opens ? Severity::kHigh : Severity::kMedium,
              d.user_key + " is " + d.default_key +
                  " up to parity bits (DES ignores the lowest bit of every key byte), so it is a published key, not one "
                  "of your own" + (d.opens ? "; it opens this card" : ""),
              d.opens ? kChangeKeyAdvice : "do not issue cards with it; pick a random key");
    }
    if (f.opened_by.empty()) {
        c.add("key.none", Severity::kInfo,
              "none of the " + std::to_string(f.keys_tried) +
                  " keys tried opens the card: neither the factory key nor another published one");
    } else if (f.opened_by_user) {
        c.add("key.user", Severity::kInfo, f.opened_by + " opens the card");
    } else {
        c.add("key.default", Severity::kHigh,
              f.opened_by + " opens the card: it is published, so anyone can authenticate and then rewrite every "
                            "protected page, the protection and the key",
              kChangeKeyAdvice);
    }
}

}  // namespace

const char *severity_name(Severity s) {
    switch (s) {
    case Severity::kInfo: return "info";
    case Severity::kLow: return "low";
    case Severity::kMedium: return "medium";
    case Severity::kHigh: return "high";
    }
    return "info";
}

bool any_high(const std::vector<Finding> &findings) {
    return std::any_of(findings.begin(), findings.end(), [](const Finding &x) { return x.severity == Severity::kHigh; });
}

std::vector<Finding> audit_findings(const AuditFacts &f) {
    Collector c;
    key_findings(f, c);
    const card_layout::Memory &m = f.memory;
    const bool default_opens = !f.opened_by.empty() && !f.opened_by_user;

    // AUTH0 and AUTH1: read, or when reading is protected and no key opened the card, AUTH0 is
    // the first page refused and AUTH1 protects reading (bit 0 clear).
    std::optional<uint8_t> auth0, auth1;
    bool inferred = false;
    if (f.known[card_layout::kPageAuth0] && f.known[card_layout::kPageAuth1]) {
        auth0 = m[at(card_layout::kPageAuth0)];
        auth1 = m[at(card_layout::kPageAuth1)];
    } else if (f.first_refused) {
        auth0 = *f.first_refused;
        auth1 = 0;
        inferred = true;
    }
    const bool open_all = auth0 && *auth0 >= card_layout::kAuth0Off;
    if (!auth0) {
        c.add("auth0.unknown", Severity::kInfo, "AUTH0 and AUTH1 could not be read");
    } else if (*auth0 > card_layout::kPageAuth0) {
        const std::string what =
            open_all ? "AUTH0 is " + page_hex(*auth0) + ": no page needs the key, so anyone can write every page, "
                                                         "AUTH0, AUTH1 and the key pages included"
                     : "AUTH0 is " + page_hex(*auth0) + ": the configuration (page 0x2A, AUTH0" +
                           (*auth0 > card_layout::kPageAuth1 ? std::string(", and 0x2B, AUTH1") : std::string()) +
                           ") can be written without the key, so anyone can set AUTH0 to 0x30 and undo the protection";
        c.add("auth0.config_open", Severity::kHigh, what,
              "protect the configuration with the data: ulc protect --from 0x04 --key KEY (0x03 to cover the OTP "
              "page too; any page up to 0x2A protects AUTH0, AUTH1 and the key)");
    } else {
        c.add("auth0.config_protected", Severity::kInfo,
              "AUTH0 is " + page_hex(*auth0) + (inferred ? " (the first page refused without a key)" : "") +
                  ": pages " + page_hex(*auth0) + " to 0x2F need the key to be written, AUTH0, AUTH1 and the key "
                  "among them");
        if (*auth0 > card_layout::kFirstUserPage) {
            c.add("auth0.data_open", Severity::kLow,
                  "user pages 0x04 to " + page_hex(*auth0 - 1u) + " can be written by anyone (they are below AUTH0)",
                  "if they must not change, protect from 0x04: ulc protect --from 0x04 --key KEY");
        }
    }
    if (auth0 && !open_all) {
        if ((*auth1 & card_layout::kAuth1WriteOnly) != 0) {
            c.add("auth1.read_open", Severity::kLow,
                  "AUTH1 bit 0 is set: the protected pages can be read without the key, only writing needs it",
                  "if what they hold is secret, protect reading too: ulc protect --from PAGE --key KEY (without "
                  "--write-only)");
        } else {
            c.add("auth1.read_protected", Severity::kInfo,
                  "AUTH1 bit 0 is clear: pages from AUTH0 on cannot be read without the key either" +
                      std::string(inferred ? " (the card refused to read them)" : ""));
        }
    }
    const auto needs_key = [&](uint8_t page) { return auth0 && page >= *auth0; };

    // Lock bits: page 2's are always known, page 0x28's only when it could be read.
    const bool dyn_known = f.known[card_layout::kPageDynLock];
    const uint8_t lock_bytes[4] = {m[at(card_layout::kPageLock) + 2], m[at(card_layout::kPageLock) + 3],
                                   dyn_known ? m[at(card_layout::kPageDynLock)] : uint8_t{0},
                                   dyn_known ? m[at(card_layout::kPageDynLock) + 1] : uint8_t{0}};
    const uint32_t locks = card_layout::lock_word(lock_bytes);
    const LockBytes lb{{lock_bytes[0], lock_bytes[1], lock_bytes[2], lock_bytes[3]}};
    const std::vector<PageRange> locked = locked_ranges(lb), frozen = frozen_ranges(lb);
    if (!locked.empty()) {
        c.add("locks.locked", Severity::kInfo, "pages " + ranges_text(locked) + " are read-only for good (lock bits)");
    }
    if (!frozen.empty()) {
        c.add("locks.block_locked", Severity::kInfo,
              "the lock bits of pages " + ranges_text(frozen) + " can no longer change (block-locking bits)");
    }
    if (!dyn_known) {
        c.add("locks.dynamic_unknown", Severity::kInfo,
              "page 0x28 (the lock bits of pages 0x10 to 0x2F) could not be read");
    }
    if ((locks & kConfigLock) != 0) {
        if (auth0 && *auth0 > card_layout::kPageAuth0) {
            c.add("locks.config_locked_open", Severity::kHigh,
                  "AUTH0 and AUTH1 are locked for good while the configuration is open: this card can never be "
                  "protected",
                  "issue another card for anything that needs protecting");
        } else {
            c.add("locks.config_locked", Severity::kInfo, "AUTH0 and AUTH1 are locked for good: the protection can no "
                                                          "longer change, not even with the key");
        }
    }
    if ((locks & kKeyLock) != 0) {
        if (default_opens) {
            c.add("locks.key_locked_default", Severity::kHigh,
                  "the key pages are locked for good and hold a published key: this card can never have a key of its "
                  "own",
                  "issue another card for anything that needs protecting");
        } else {
            c.add("locks.key_locked", Severity::kInfo, "the key pages are locked for good: the key can never change");
        }
    }
    // Page 2 is below every AUTH0, so its lock bits can be set by anyone.
    if (const uint32_t open = settable(locks, kPage2LockBits); open != 0) {
        c.add("locks.page2_open", Severity::kMedium,
              "anyone can set page 2's lock bits without a key (AUTH0 never covers page 2) and so make pages " +
                  ranges_text(lock_bit_ranges(open)) + " read-only for good",
              "if those pages must stay writable for the key holder only, nothing stops that on this card; to rule "
              "out locking for everyone, set page 2's block-locking bits (ulc write 0x02 00000700 --force): then no "
              "one can lock those pages, you included");
    }
    if (dyn_known && !needs_key(card_layout::kPageDynLock)) {
        if (const uint32_t open = settable(locks, kPage28LockBits); open != 0) {
            const bool config = (open & (kConfigLock | kKeyLock)) != 0;
            c.add("locks.page28_open", Severity::kMedium,
                  "page 0x28 is below AUTH0, so anyone can set its lock bits and make pages " +
                      ranges_text(lock_bit_ranges(open)) + " read-only for good" +
                      (config ? ", freezing the protection or the key as they are" : ""),
                  "protect page 0x28 too: ulc protect --from PAGE --key KEY with PAGE at most 0x28");
        }
    }

    // OTP and counter.
    if (f.known[card_layout::kPageOtp]) {
        unsigned bits = 0;
        for (int i = 0; i < 4; ++i) bits += static_cast<unsigned>(std::popcount(m[at(card_layout::kPageOtp) + i]));
        c.add("otp", Severity::kInfo, "OTP (page 0x03): " + std::to_string(bits) + " of 32 bits set; they can never be "
                                                                                 "cleared");
        if (!needs_key(card_layout::kPageOtp) && (locks & kOtpLock) == 0) {
            c.add("otp.open", Severity::kLow, "anyone can set OTP bits (page 0x03) without the key",
                  "protect from page 0x03 (ulc protect --from 0x03 --key KEY) if the OTP bits mean something");
        }
    }
    if (f.known[card_layout::kPageCounter]) {
        const unsigned value = m[at(card_layout::kPageCounter)] | m[at(card_layout::kPageCounter) + 1] << 8;
        c.add("counter", Severity::kInfo, "the counter (page 0x29) is " + std::to_string(value) + "; it only goes up");
        if (dyn_known && !needs_key(card_layout::kPageCounter) && (locks & kCounterLock) == 0) {
            c.add("counter.open", Severity::kLow, "anyone can raise the counter without the key",
                  "protect from page 0x29 or lower if the counter means something");
        }
    }

    // What could not be seen at all.
    if (f.first_refused && f.opened_by.empty()) {
        c.add("read.protected", Severity::kInfo,
              "pages " + page_hex(*f.first_refused) + " to 0x2B cannot be read without the key and no key tried opens "
              "the card: what they hold is not known",
              "run the audit again with the card's key: --key KEY, or --keys FILE; for per-card keys, the master "
              "key as --key div:SOURCE or a div:SOURCE line, derived from the card's UID");
    }
    return c.take();
}

}  // namespace cardwork
