// Personalising one card for the Python package: the recipe parsed and checked in full before the
// card is touched, the journal asked and appended as `ulc personalise --journal` does.
#include <ctime>
#include <functional>
#include <string>

#include "bounded_file.h"
#include "facade.h"
#include "journal.h"
#include "personalise.h"
#include "recipe.h"
#include "recipe_ndef.h"

namespace {

constexpr size_t kMaxRecipeBytes = 1024 * 1024;  // as ulc personalise reads it

std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

extern "C" int16_t zelta_ulc_core_personalise(ReaderInstance reader, const char *recipe_text, size_t length,
                                              const char *folder, const char *journal_path, char *out,
                                              size_t out_size) {
    using namespace zelta_ulc_core;
    return guarded(out, out_size, [&]() -> int16_t {
        if (folder == nullptr || (recipe_text == nullptr && length != 0)) {
            return failure(ZELTA_ULC_CORE_ERR_ARGUMENT, "no recipe folder", out, out_size);
        }
        std::string text, error;
        const cardwork::WipeOnExit wipe_text(text);  // hex: keys may be in it
        std::string where = folder;
        std::string name = "recipe";
        if (recipe_text == nullptr) {
            name = "recipe " + where;
            if (!cardwork::read_bounded_file(where, kMaxRecipeBytes, "recipe", text, error)) {
                return failure(ZELTA_ULC_CORE_ERR_INPUT, error, out, out_size);
            }
            where = folder_of(where);
        } else {
            text.assign(recipe_text, length);
        }
        cardwork::Recipe recipe;
        if (!cardwork::parse_recipe(text, where, cardwork::encode_ndef_records, true, recipe, error)) {
            return failure(ZELTA_ULC_CORE_ERR_INPUT, name + ": " + error, out, out_size);
        }
        cardwork::Journal journal;
        if (journal_path != nullptr && !journal.open(journal_path, error)) {
            return failure(ZELTA_ULC_CORE_ERR_JOURNAL, error, out, out_size);
        }
        if (const int16_t f = fresh_selection(reader, out, out_size); f != 0) return f;
        // No journal, no callback: a card found finished is then "already issued" (with a journal
        // that lacks it, "issued", and the journal gets its line).
        std::function<bool(const std::string &)> issued;
        if (journal.is_open()) issued = [&](const std::string &uid) { return journal.issued(uid); };
        const cardwork::CardResult r = cardwork::personalise_card(reader, recipe, issued);

        Json j = Json::object();
        j["result"] = r.result;
        j["uid"] = r.uid;
        j["key_version"] = recipe.key_version;
        j["step"] = r.step;
        j["status"] = r.status ? Json(*r.status) : Json(nullptr);
        j["reason"] = r.reason;
        j["recognised"] = r.recognised;
        j["resumed"] = r.resumed;
        if (journal.is_open()) {
            // The journal's line as ulc personalise writes it.
            const cardwork::JournalEntry e = cardwork::journal_entry(r, recipe, std::time(nullptr));
            if (journal.append(e, error) != cardwork::Kept::kStored) {
                return failure(ZELTA_ULC_CORE_ERR_JOURNAL, error + " (the card's outcome is in \"outcome\")", out,
                               out_size, {{"outcome", j}});
            }
        }
        return answer(0, j, out, out_size);
    });
}
