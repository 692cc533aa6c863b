#include "recipe.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "card_map.h"
#include "key_list.h"
#include "strict_json.h"

namespace cardwork {
namespace {

using nlohmann::json;
using card_layout::kLockBits;

const std::set<std::string> kFields = {"key_now", "new_key", "div_data", "key_version", "pages",
                                       "ndef",    "auth0",   "auth1",    "irreversible"};

std::string hex2(unsigned v) {
    static const char d[] = "0123456789ABCDEF";
    return std::string("0x") + d[(v >> 4) & 0xF] + d[v & 0xF];
}

bool fail(std::string &error, const std::string &message) {
    error = message;
    return false;
}

// Why a page cannot be in "pages", or nullptr for a data page.
const char *not_a_data_page(unsigned page) {
    if (page <= 0x01) return "holds the UID, which is read-only";
    if (page == card_layout::kPageLock || page == card_layout::kPageDynLock)
        return "holds lock bits, which cannot be cleared: set them under \"irreversible\" with {\"lock\": ...}";
    if (page == card_layout::kPageOtp)
        return "is the OTP page, whose bits cannot be cleared: set them under \"irreversible\" with {\"otp\": ...}";
    if (page == card_layout::kPageCounter) return "is the one-way counter, which a recipe does not write";
    if (page == card_layout::kPageAuth0 || page == card_layout::kPageAuth1) return "is set by \"auth0\" and \"auth1\"";
    if (page >= card_layout::kPageKey && page <= card_layout::kLastPage) return "holds the key: set it with \"new_key\"";
    return nullptr;
}

bool parse_page_bytes(const json &value, const std::string &where, PageBytes &out, std::string &error) {
    if (!value.is_string()) return fail(error, where + " must be a string of 8 hex digits");
    const std::string s = value.get<std::string>();
    if (s.size() != 8 || !parse_hex(s, out.data(), 4))
        return fail(error, where + " '" + s + "' is not 8 hex digits (one page, 4 bytes)");
    return true;
}

// A key source's form, without reading it: what load_given_key accepts.
bool key_source_form(const std::string &source, std::string &error) {
    std::string_view s = source;
    if (s.starts_with("div:")) s.remove_prefix(4);
    if (s == "factory" || s == "stdin" || s.starts_with("hex:") || s.starts_with("file:") || s.starts_with("env:"))
        return true;
    // Not echoed: a key written without its "hex:" would be shown.
    return fail(error, "not a key source (factory, hex:32HEX, file:PATH, env:VAR, stdin, div:...)");
}

bool parse_key(const json &r, const char *field, const std::string &folder, bool load, std::string &source,
               GivenKey &key, std::string &error) {
    const json &v = r.at(field);
    if (!v.is_string()) return fail(error, std::string("\"") + field + "\" must be a key source string");
    source = key_source_in(v.get<std::string>(), folder);
    std::string why;
    if (!key_source_form(source, why)) return fail(error, std::string("\"") + field + "\": " + why);
    if (load && !load_given_key(source, key, why)) return fail(error, std::string("\"") + field + "\": " + why);
    return true;
}

// "0x04", "0x10-0x13": the pages one or more lock bits cover, exactly.
bool parse_lock_entry(const json &v, uint32_t &bits, std::string &error) {
    if (!v.is_string()) return fail(error, "\"lock\" entries must be strings such as \"0x04\" or \"0x10-0x13\"");
    const std::string s = v.get<std::string>();
    const size_t dash = s.find('-');
    unsigned first = 0, last = 0;
    if (!parse_page_number(s.substr(0, dash), first) ||
        (dash != std::string::npos && !parse_page_number(s.substr(dash + 1), last)))
        return fail(error, "\"lock\" entry '" + s + "' is not a page or a range of pages");
    if (dash == std::string::npos) last = first;
    if (last < first) return fail(error, "\"lock\" entry '" + s + "' ends before it starts");
    // Every page in the range must fall under a lock bit whose pages lie wholly inside it: a
    // lock bit never locks less than its pages, and the recipe must say all of them.
    uint32_t found = 0;
    for (unsigned p = first; p <= last; ++p) {
        bool covered = false;
        for (const auto &l : kLockBits) {
            if (p < l.first_page || p > l.last_page) continue;
            if (l.first_page < first || l.last_page > last)
                return fail(error, "\"lock\" entry '" + s + "': page " + hex2(p) + " is locked together with " +
                                       range_text({l.first_page, l.last_page}) + "; name the whole range");
            found |= 1u << l.bit;
            covered = true;
        }
        if (!covered) return fail(error, "\"lock\" entry '" + s + "': page " + hex2(p) + " has no lock bit");
    }
    bits |= found;
    return true;
}

bool parse_irreversible(const json &list, Recipe &recipe, std::string &error) {
    if (!list.is_array()) return fail(error, "\"irreversible\" must be a list of steps");
    for (const json &step : list) {
        if (!step.is_object() || step.size() != 1)
            return fail(error, "each \"irreversible\" step is an object with one field: {\"otp\": \"8HEX\"} or "
                               "{\"lock\": [\"0x04\", ...]}");
        const std::string name = step.begin().key();
        const json &v = step.begin().value();
        if (name == "otp") {
            if (recipe.otp) return fail(error, "\"irreversible\" names \"otp\" twice");
            PageBytes otp{};
            if (!parse_page_bytes(v, "\"otp\"", otp, error)) return false;
            recipe.otp = otp;
        } else if (name == "lock") {
            if (!v.is_array() || v.empty()) return fail(error, "\"lock\" must be a non-empty list of pages or ranges");
            for (const json &e : v)
                if (!parse_lock_entry(e, recipe.lock_bits, error)) return false;
        } else {
            return fail(error, "unknown irreversible step \"" + name + "\" (known: otp, lock)");
        }
    }
    return true;
}

}  // namespace

bool parse_page_number(const std::string &text, unsigned &page) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (text.empty() || text.size() > 6) return false;
    unsigned long value = 0;
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
        const int ch = std::tolower(static_cast<unsigned char>(text[i]));
        const bool digit = ch >= '0' && ch <= '9', letter = hex && ch >= 'a' && ch <= 'f';
        if (!digit && !letter) return false;
        value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit ? ch - '0' : ch - 'a' + 10);
    }
    page = static_cast<unsigned>(value);
    return true;
}

std::string key_source_in(const std::string &source, const std::string &folder) {
    const bool div = source.starts_with("div:");
    const std::string rest = div ? source.substr(4) : source;
    if (!rest.starts_with("file:")) return source;
    const std::string path = rest.substr(5);
    if (path.empty() || path[0] == '/' || folder.empty()) return source;
    return std::string(div ? "div:" : "") + "file:" + folder + "/" + path;
}

std::map<uint8_t, PageBytes> target_pages(const Recipe &recipe) {
    std::map<uint8_t, PageBytes> out = recipe.pages;
    for (size_t i = 0; i < recipe.ndef_area.size(); i += 4) {
        PageBytes p{};
        for (size_t j = 0; j < 4 && i + j < recipe.ndef_area.size(); ++j) p[j] = recipe.ndef_area[i + j];
        out[static_cast<uint8_t>(recipe.ndef_first_page() + i / 4)] = p;
    }
    return out;
}

namespace {

// A message with every run of 16 hex digits or more (half a key) left out: whatever of the
// recipe a message quotes, a key in it is never shown.
std::string without_keys(const std::string &text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j])) != 0) ++j;
        if (j - i >= 16) {
            out += "(not shown)";
        } else {
            out.append(text, i, j - i);
        }
        if (j < text.size()) out += text[j];
        i = j + 1;
    }
    return out;
}

bool parse_fields(const std::string &text, const std::string &folder, const NdefEncoder &ndef, bool load_keys,
                  Recipe &recipe, std::string &error);

}  // namespace

bool parse_recipe(const std::string &text, const std::string &folder, const NdefEncoder &ndef, bool load_keys,
                  Recipe &recipe, std::string &error) {
    try {
        if (parse_fields(text, folder, ndef, load_keys, recipe, error)) return true;
    } catch (const nlohmann::json::exception &) {
        // A value of a kind no check above expected: refused, never a crash.
        recipe = Recipe{};
        error = "a field holds a value of the wrong kind";
    }
    error = without_keys(error);
    return false;
}

namespace {

bool parse_fields(const std::string &text, const std::string &folder, const NdefEncoder &ndef, bool load_keys,
                  Recipe &recipe, std::string &error) {
    recipe = Recipe{};
    json r;
    std::string why;
    // A field given twice is refused: a second "auth0" would otherwise undo the first.
    JsonRead read = JsonRead::kNotJson;
    try {
        read = parse_json_strict(text, r, why);
    } catch (const json::out_of_range &) {
        return fail(error, "not JSON that ulc reads: a number too large");
    }
    switch (read) {
    case JsonRead::kOk: break;
    // Where, not what: the parser's message goes on to quote the text it read last, which may be a key.
    case JsonRead::kNotJson: return fail(error, "not JSON: " + why.substr(0, std::min(why.find("; last read"), why.find(" '"))));
    case JsonRead::kFieldTwice: return fail(error, why);
    }
    if (!r.is_object()) return fail(error, "the recipe must be a JSON object");
    for (const auto &[name, value] : r.items()) {
        (void)value;
        if (!kFields.contains(name)) return fail(error, "unknown field \"" + name + "\"");
    }

    if (!r.contains("new_key")) return fail(error, "\"new_key\" is missing: the key each card gets");
    if (!r.contains("key_version")) return fail(error, "\"key_version\" is missing: the journal records it");
    const json &kv = r.at("key_version");
    if (!kv.is_number_unsigned() || kv.get<uint64_t>() > 0xFFFFFFFFu)
        return fail(error, "\"key_version\" must be a whole number from 0 to 4294967295");
    recipe.key_version = static_cast<uint32_t>(kv.get<uint64_t>());

    if (r.contains("key_now") && !parse_key(r, "key_now", folder, load_keys, recipe.key_now_source, recipe.key_now, error))
        return false;
    if (!r.contains("key_now") && load_keys) recipe.key_now.key = factory_key();
    if (!parse_key(r, "new_key", folder, load_keys, recipe.new_key_source, recipe.new_key, error)) return false;
    if (r.contains("div_data")) {
        const json &d = r.at("div_data");
        if (!d.is_string()) return fail(error, "\"div_data\" must be a string of hex digits");
        std::array<uint8_t, kMaxDivData> data{};
        size_t len = 0;
        std::string why;
        if (!parse_div_data(d.get<std::string>(), data.data(), len, why)) return fail(error, "\"div_data\" " + why);
        if (!recipe.new_key_source.starts_with("div:") && !recipe.key_now_source.starts_with("div:"))
            return fail(error, "\"div_data\" is given but no key is div:");
        for (GivenKey *k : {&recipe.key_now, &recipe.new_key}) {
            k->data = data;
            k->data_len = len;
        }
    }

    if (r.contains("pages")) {
        const json &pages = r.at("pages");
        if (!pages.is_object()) return fail(error, "\"pages\" must be an object of \"page\": \"8HEX\"");
        for (const auto &[name, value] : pages.items()) {
            unsigned page = 0;
            if (!parse_page_number(name, page)) return fail(error, "\"pages\": '" + name + "' is not a page number");
            if (page > card_layout::kLastPage)
                return fail(error, "\"pages\": page " + name + " is outside the card (pages 0x00-0x2F)");
            if (const char *why = not_a_data_page(page))
                return fail(error, "\"pages\": page " + hex2(page) + " " + why);
            if (recipe.pages.contains(static_cast<uint8_t>(page)))
                return fail(error, "\"pages\": page " + hex2(page) + " is given twice");
            PageBytes bytes{};
            if (!parse_page_bytes(value, "\"pages\": page " + hex2(page), bytes, error)) return false;
            recipe.pages[static_cast<uint8_t>(page)] = bytes;
        }
    }

    if (r.contains("ndef")) {
        const json &records = r.at("ndef");
        if (!records.is_array() || records.empty()) return fail(error, "\"ndef\" must be a non-empty list of records");
        if (!ndef) return fail(error, "\"ndef\": this build of ulc cannot write NDEF messages");
        std::string why;
        if (!ndef(records, recipe.ndef_area, why)) return fail(error, "\"ndef\": " + why);
        recipe.ndef_records = records;
        if (recipe.ndef_end_page() > card_layout::kLastUserPage + 1)
            return fail(error, "\"ndef\": the message does not fit in the card's user memory");
        for (const auto &[page, bytes] : recipe.pages) {
            (void)bytes;
            if (page >= recipe.ndef_first_page() && page < recipe.ndef_end_page())
                return fail(error, "\"pages\": page " + hex2(page) + " is part of the NDEF message (pages " +
                                       range_text({recipe.ndef_first_page(),
                                                   static_cast<uint8_t>(recipe.ndef_end_page() - 1)}) +
                                       ")");
        }
    }

    if (r.contains("auth0") != r.contains("auth1"))
        return fail(error, "\"auth0\" and \"auth1\" go together: from which page, and for what, the key is needed");
    if (r.contains("auth0")) {
        const json &a0 = r.at("auth0");
        unsigned v = 0;
        if (a0.is_number_unsigned()) {
            v = a0.get<uint64_t>() > 0xFF ? 0x100 : static_cast<unsigned>(a0.get<uint64_t>());
        } else if (!a0.is_string() || !parse_page_number(a0.get<std::string>(), v)) {
            return fail(error, "\"auth0\" must be a page number such as \"0x03\"");
        }
        if (v < card_layout::kPageOtp || v > card_layout::kAuth0Off)
            return fail(error, "\"auth0\" must be from 0x03 to 0x30 (0x30: nothing protected)");
        recipe.auth0 = static_cast<uint8_t>(v);
        const json &a1 = r.at("auth1");
        const std::string mode = a1.is_string() ? a1.get<std::string>() : "";
        if (mode == "write-only") recipe.auth1 = Auth1Mode::kWriteOnly;
        else if (mode == "read-write") recipe.auth1 = Auth1Mode::kReadWrite;
        else return fail(error, "\"auth1\" must be \"write-only\" or \"read-write\"");
        // A phone reads the message without a key: pages it needs must stay readable.
        if (recipe.auth1 == Auth1Mode::kReadWrite && !recipe.ndef_area.empty() && v < recipe.ndef_end_page())
            return fail(error, "\"auth0\" " + hex2(v) +
                                   " with \"read-write\" hides the NDEF message from phones (it needs pages up to " +
                                   hex2(recipe.ndef_end_page() - 1u) + " readable without a key)");
    }

    if (r.contains("irreversible") && !parse_irreversible(r.at("irreversible"), recipe, error)) return false;
    // A phone finds the message through the capability container in page 3, whose OTP bits can
    // never be cleared: the recipe says so itself.
    constexpr PageBytes kCc = {0xE1, 0x10, 0x12, 0x00};
    if (!recipe.ndef_area.empty() && recipe.otp != kCc)
        return fail(error, "\"ndef\" needs the NDEF capability container in page 3, whose bits can never be cleared: "
                           "give {\"otp\": \"E1101200\"} under \"irreversible\"");
    return !load_keys || new_key_protects(recipe, error);
}

}  // namespace

bool new_key_protects(const Recipe &recipe, std::string &error) {
    if (same_key_before_uid(recipe.key_now, recipe.new_key).value_or(false))
        return fail(error, "\"new_key\" is key_now up to the DES parity bits (the lowest bit of each byte, which DES "
                           "ignores): the cards would go on authenticating as before");
    // A master key is not a card's key: what its derived keys are worth is the user's to judge.
    if (recipe.new_key.derive) return true;
    const std::vector<NamedKey> published = default_keys();
    if (const NamedKey *k = find_up_to_parity(published, recipe.new_key.key))
        return fail(error, "\"new_key\" is " + k->name + ", a published key: it protects nothing");
    return true;
}

std::string shown_key_source(const std::string &source) {
    if (source.starts_with("div:")) return "div:" + shown_key_source(source.substr(4));
    if (source.starts_with("hex:")) return "hex: (a key in the recipe, not shown)";
    return source;
}

}  // namespace cardwork
