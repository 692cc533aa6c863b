// What --check prints before any card: the steps of one card's run and what each costs at the
// card; and the journal's entry for what a run did.
#include "hex.h"
#include "card_map.h"
#include "personalise.h"
#include "personalise_pages.h"

namespace cardwork {

using namespace personalise_pages;

std::vector<PlannedStep> plan(const Recipe &recipe) {
    const bool irreversible = recipe.otp || recipe.lock_bits != 0;
    const bool ndef = !recipe.ndef_area.empty();
    std::vector<PlannedStep> steps;
    steps.push_back({kStepUid, "read the UID; a card the journal records as issued is left alone", {0, 1, 0}});
    steps.push_back({kStepCheck,
                     "authenticate with key_now (" + shown_key_source(recipe.key_now_source) +
                         ") and read the pages the recipe writes and the ones that protect and lock: the card "
                         "must be a blank of this batch or one begun before",
                     {1, reads_for(assessed_pages(recipe) & ~(kUidPages | bit(kPageLock) | bit(kPageOtp))), 0}});
    if (!recipe.pages.empty()) {
        std::string what = "write " + std::to_string(recipe.pages.size()) + " page(s):";
        for (const auto &[page, bytes] : recipe.pages) what += " " + page_hex(page) + "=" + hex_bytes(bytes.data(), 4, "");
        steps.push_back({kStepData, what, {0, 0, static_cast<unsigned>(recipe.pages.size())}});
    }
    const unsigned ndef_count = static_cast<unsigned>(recipe.ndef_end_page() - recipe.ndef_first_page());
    if (ndef) {
        steps.push_back({kStepNdef,
                         "write the NDEF message of " + std::to_string(recipe.ndef_records.size()) + " record(s) to pages " +
                             range_text({recipe.ndef_first_page(), static_cast<uint8_t>(recipe.ndef_end_page() - 1)}),
                         {0, 0, ndef_count + 1}});  // the length page twice: 0 first, the length last
    }
    if (recipe.auth0) {
        steps.push_back({kStepProtection, "set AUTH1 then AUTH0: " + protection_text(*recipe.auth0, recipe.auth1_byte()),
                         {0, 0, 2}});
    }
    steps.push_back({kStepKey,
                     "change the key to new_key (" + shown_key_source(recipe.new_key_source) + "), key_version " +
                         std::to_string(recipe.key_version) + ", and check it",
                     {2, 0, 4}});
    steps.push_back({kStepVerify, "read back with the new key what was written, before anything irreversible",
                     {0, reads_for(written_pages(recipe) | kConfigPages), 0}});
    if (ndef)
        steps.push_back({kStepPhone,
                         "read the NDEF message without a key, as a phone does, through the capability container "
                         "to come",
                         {irreversible ? 1u : 0u, reads_for(bit(kPageOtp) | ndef_pages(recipe)), 0}});
    if (irreversible) {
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
        what += "; then read them back";
        steps.push_back({kStepIrreversible, what, {0, reads_for(kLockPages), writes}});
    }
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

JournalEntry journal_entry(const CardResult &r, const Recipe &recipe, std::time_t now) {
    JournalEntry e;
    e.time = now;
    e.uid = r.uid.empty() ? std::string(14, '0') : r.uid;
    e.key_version = recipe.key_version;
    e.result = r.result;
    e.step = r.step;
    e.status = r.status;
    e.reason = r.reason;
    if (r.result == "already issued") e.reason = r.recognised ? "recognised from the card" : "in the journal";
    if (r.result == "issued" && r.recognised) e.reason = "found finished on the card: an earlier run's last write reached it";
    return e;
}

}  // namespace cardwork
