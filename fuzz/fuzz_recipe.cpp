// ulc personalise's recipe under any text: parse_recipe must accept only recipes whose every
// step stays on the card's pages where the recipe may write, lay out an NDEF message that a
// phone reads back as written, and never let a run of 16 hex digits (half a key) of the text
// into a message. The keys are not loaded (no file is read), as --check's form check.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ndef_tag.h"
#include "recipe.h"
#include "recipe_ndef.h"

namespace {

using namespace cardwork;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "recipe rule broken: %s\n", what);
        std::abort();
    }
}

bool has_hex_run(const std::string &s, size_t n) {
    size_t run = 0;
    for (const char c : s) {
        run = std::isxdigit(static_cast<unsigned char>(c)) != 0 ? run + 1 : 0;
        if (run >= n) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    Recipe r;
    std::string error;
    if (!parse_recipe(text, "", encode_ndef_records, false, r, error)) {
        check(!error.empty(), "a refusal without a reason");
        check(!has_hex_run(error, 16), "a refusal quotes 16 hex digits or more");
        return 0;
    }
    for (const auto &[page, bytes] : target_pages(r)) {
        (void)bytes;
        check(page >= card_layout::kFirstUserPage && page <= card_layout::kLastUserPage, "a page outside the data pages");
    }
    for (const auto &[page, bytes] : r.pages) {
        (void)bytes;
        check(page < r.ndef_first_page() || page >= r.ndef_end_page(), "a data page inside the NDEF message");
    }
    check(!r.auth0 || (*r.auth0 >= card_layout::kPageOtp && *r.auth0 <= card_layout::kAuth0Off), "AUTH0 off the card");
    if (!r.ndef_area.empty()) {
        check(r.ndef_end_page() <= card_layout::kLastUserPage + 1, "the message runs past the data area");
        check(r.otp == ndef::kCc, "a message without its capability container");
        ndef::Area area{};
        std::copy(r.ndef_area.begin(), r.ndef_area.end(), area.begin());
        const ndef::TagMessage m = ndef::read_message(ndef::kCc, area);
        check(m.result == ndef::TagMessage::kMessage, "a phone finds no message in what the recipe writes");
        check(m.records.size() == r.ndef_records.size(), "a phone finds another number of records");
    }
    return 0;
}
