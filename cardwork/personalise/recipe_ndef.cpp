// The recipe's "ndef" records, built by ulc ndef's own record builders and laid out as its
// Type 2 Tag writer lays out a message from page 4.
#include "recipe_ndef.h"

#include <set>

#include "ndef_message.h"
#include "ndef_tag.h"

namespace cardwork {

bool encode_ndef_records(const nlohmann::json &records, std::vector<uint8_t> &area, std::string &error) {
    std::vector<ndef::Record> built;
    const std::set<std::string> known = {"uri", "text", "lang", "mime", "payload_hex"};
    for (const auto &r : records) {
        const std::string where = "record " + std::to_string(built.size() + 1);
        if (!r.is_object()) {
            error = where + " must be an object such as {\"uri\": \"https://...\"}";
            return false;
        }
        for (const auto &[name, value] : r.items()) {
            (void)value;
            if (!known.contains(name)) {
                error = where + ": unknown field \"" + name + "\"";
                return false;
            }
            if (!value.is_string()) {
                error = where + ": \"" + name + "\" must be a string";
                return false;
            }
        }
        const int kinds = r.contains("uri") + r.contains("text") + r.contains("mime");
        if (kinds != 1) {
            error = where + " is one of {\"uri\": ...}, {\"text\": ..., \"lang\": ...}, {\"mime\": ..., \"payload_hex\": ...}";
            return false;
        }
        // A field of another kind of record would be left out of the message unseen.
        const char *kind = r.contains("uri") ? "uri" : r.contains("text") ? "text" : "mime";
        for (const auto &[name, value] : r.items()) {
            (void)value;
            const char *owner = name == "lang" ? "text" : name == "payload_hex" ? "mime" : nullptr;
            if (owner != nullptr && std::string(owner) != kind) {
                error = where + ": \"" + name + "\" goes with \"" + owner + "\", not with \"" + kind + "\"";
                return false;
            }
        }
        ndef::Record rec;
        std::string why;
        bool ok = false;
        if (r.contains("uri")) {
            ok = ndef::uri_record(r["uri"], rec, why);
        } else if (r.contains("text")) {
            ok = ndef::text_record(r["text"], r.value("lang", "en"), rec, why);
        } else {
            const std::string hex = r.value("payload_hex", "");
            ndef::Bytes payload(hex.size() / 2);
            if (hex.size() % 2 != 0 || !parse_hex(hex, payload.data(), payload.size())) {
                error = where + ": \"payload_hex\" must be hex digits, two a byte";
                return false;
            }
            ok = ndef::mime_record(r["mime"], payload, rec, why);
        }
        if (!ok) {
            error = where + ": " + why;
            return false;
        }
        built.push_back(rec);
    }
    const ndef::Bytes message = ndef::encode_message(built);
    std::vector<ndef::PageWrite> plan;
    const ndef::Area blank{};
    if (!ndef::plan_message(blank, 0, message, plan, error)) return false;
    const ndef::Area written = ndef::apply_plan(blank, plan);
    // The TLV (03 LL message) and its terminator when there was room, in whole pages.
    size_t used = 2 + message.size() + (2 + message.size() < ndef::kDataAreaSize ? 1 : 0);
    used = (used + 3) / 4 * 4;
    area.assign(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
}

}  // namespace cardwork
