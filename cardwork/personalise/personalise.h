// Personalising one card after a recipe: what the card holds is read first and decides what
// is left to do, so that a card pulled halfway is finished when it comes back, and a card that
// already is what the recipe makes is recognised as such and not written again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "journal_entry.h"
#include "recipe.h"
#include "session.h"
#include "zelta_mifulc_ex.h"

namespace cardwork {

// What the card's memory says, beside the recipe.
enum class CardState {
    kBlank,    // nothing of the recipe is done, or part of it (a card pulled halfway)
    kIssued,   // everything the recipe makes is there (the key is checked apart)
    kForeign,  // it holds something the recipe does not make: not a blank of this batch
};
struct Assessment {
    CardState state = CardState::kBlank;
    std::string reason;  // kForeign: which page and why
};
// Data pages must hold zero or the recipe's bytes; the NDEF pages may hold anything (the message
// replaces it, by the page plan of ndef_tag.h on the pages as they are); AUTH0/AUTH1 the factory
// values or the recipe's; OTP and lock bits only bits the recipe sets. A page the recipe writes
// that a lock bit has fixed at other bytes is foreign. Looks only at the pages of
// assessed_pages(recipe), which `pages` must hold.
Assessment assess(const Recipe &recipe, const PagesRead &pages);
// The pages (bit p for page p) that assess needs: the recipe's data and NDEF pages, the lock
// bytes, OTP, AUTH0 and AUTH1.
uint64_t assessed_pages(const Recipe &recipe);

// The steps, in the order they run; the journal's "step" names them.
inline constexpr const char *kStepUid = "uid";
inline constexpr const char *kStepCheck = "check";
inline constexpr const char *kStepData = "data";
inline constexpr const char *kStepNdef = "ndef";
inline constexpr const char *kStepProtection = "protection";
inline constexpr const char *kStepKey = "key";
inline constexpr const char *kStepIrreversible = "irreversible";
inline constexpr const char *kStepVerify = "verify";
inline constexpr const char *kStepPhone = "phone";

// The card exchanges a step costs on a blank card at the least.
struct Exchanges {
    unsigned auth = 0;
    unsigned read = 0;
    unsigned write = 0;
};
struct PlannedStep {
    const char *name;
    std::string what;  // one line for --check
    Exchanges cost;
};
std::vector<PlannedStep> plan(const Recipe &recipe);
Exchanges total(const std::vector<PlannedStep> &steps);
// The air time those exchanges take at 106 kbit/s, in milliseconds: authentication 4.27 ms,
// READ 2.09 ms, WRITE its frame and the EEPROM's write time.
double air_time_ms(const Exchanges &e);

struct CardResult {
    std::string uid;     // 14 hex digits; empty when it could not be read
    std::string result;  // issued, already issued, refused, failed
    std::string step;    // refused, failed
    std::optional<Status> status;
    std::string reason;
    // Recognised from the card, not from the journal: with result "already issued" (no journal),
    // or "issued" when a journal was given that lacks the card (an earlier run's last write
    // reached the card but its run did not see it end): the journal then gets its line.
    bool recognised = false;
    bool resumed = false;     // the card held part of the recipe (pulled halfway before)
};

// Personalises the card in `reader`. `issued` is the journal: whether it records a UID as
// issued (such a card is not touched further); empty when there is no journal. `progress` is
// told each step as it starts.
//
// Everything that can be undone is written and then checked before the first step that cannot:
// the data, the NDEF message (and, read without a key after a fresh selection as a phone reads
// it, found through the capability container the irreversible step writes), the protection and
// the key; then the OTP bits and lock bits, read back last.
CardResult personalise_card(ReaderInstance reader, const Recipe &recipe,
                            const std::function<bool(const std::string &uid)> &issued,
                            const std::function<void(const char *step)> &progress = {});

// The journal's entry for a card's result, at `now`: a card without a UID is recorded as UID 0.
JournalEntry journal_entry(const CardResult &result, const Recipe &recipe, std::time_t now);

}  // namespace cardwork
