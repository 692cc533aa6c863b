// ulc ndef read: the tag's message record by record, as JSON, or raw into a file.
#include <cstdio>

#include "image_file_io.h"
#include "image_target.h"
#include "ndef_card.h"
#include "ndef_cmd.h"
#include "output.h"
#include "reader.h"
#include "status_text.h"
#include "system.h"
#include "terminal_text.h"

namespace ulc_tool {
namespace {

using ndef::Bytes;
using ndef::Decoded;
using ndef::Record;

bool printable(const Bytes &b) {
    if (!ndef::valid_utf8(b.data(), b.size())) return false;
    for (uint8_t c : b) {
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
        if (c == 0x7F) return false;
    }
    return true;
}

std::string as_text(const Bytes &b) { return std::string(b.begin(), b.end()); }
// What the tag says, as the terminal may show it: its text escaped where it could act on the terminal.
std::string shown(const std::string &s) { return terminal_text(s); }
std::string shown(const Bytes &b) { return terminal_text(b.data(), b.size()); }

// One record in one line.
std::string record_line(const Record &r) {
    const Decoded d = ndef::decode(r);
    std::string s;
    switch (d.kind) {
    case Decoded::kUri: s = "URI " + shown(d.uri); break;
    case Decoded::kText: s = "text (" + shown(d.lang) + (d.utf16 ? ", UTF-16" : "") + "): " + shown(d.text); break;
    case Decoded::kMime:
        s = "MIME " + shown(d.text) + ", " + std::to_string(r.payload.size()) + " bytes: " +
            hex_bytes(r.payload.data(), r.payload.size());
        if (!r.payload.empty() && printable(r.payload)) s += "\n    as text: " + shown(r.payload);
        break;
    case Decoded::kOther:
        s = std::string(ndef::tnf_name(r.tnf)) + " record";
        if (!r.type.empty()) s += " of type " + (printable(r.type) ? shown(r.type) : hex_bytes(r.type.data(), r.type.size()));
        if (!d.problem.empty()) s += " (" + shown(d.problem) + ")";
        s += ", " + std::to_string(r.payload.size()) + " bytes";
        if (!r.payload.empty()) s += ": " + hex_bytes(r.payload.data(), r.payload.size());
        break;
    }
    if (!r.id.empty()) s += "  [ID " + (printable(r.id) ? shown(r.id) : hex_bytes(r.id.data(), r.id.size())) + "]";
    if (r.chunks > 1) s += "  (sent in " + std::to_string(r.chunks) + " chunks, joined)";
    return s;
}

Json record_json(const Record &r) {
    const Decoded d = ndef::decode(r);
    Json j;
    j["tnf"] = r.tnf;
    const bool type_text = printable(r.type);
    j["type"] = type_text ? ndef::type_text(r) : hex_bytes(r.type.data(), r.type.size(), "");
    j["type_encoding"] = type_text ? "text" : "hex";
    if (!r.id.empty()) j["id"] = hex_bytes(r.id.data(), r.id.size(), "");
    if (r.chunks > 1) j["chunks"] = r.chunks;
    switch (d.kind) {
    case Decoded::kUri:
        j["kind"] = "uri";
        j["uri"] = d.uri;
        break;
    case Decoded::kText:
        j["kind"] = "text";
        j["lang"] = d.lang;
        j["encoding"] = d.utf16 ? "UTF-16" : "UTF-8";
        j["text"] = d.text;
        break;
    case Decoded::kMime:
        j["kind"] = "mime";
        j["payload"] = hex_bytes(r.payload.data(), r.payload.size(), "");
        if (!r.payload.empty() && printable(r.payload)) j["text"] = as_text(r.payload);
        break;
    case Decoded::kOther:
        j["kind"] = "other";
        j["payload"] = hex_bytes(r.payload.data(), r.payload.size(), "");
        if (!d.problem.empty()) j["problem"] = d.problem;
        break;
    }
    return j;
}

// The raw message into `path`, whole or not at all, the way card images are written: a private
// temporary file of a random name beside it, created exclusively and without following links,
// then renamed. Nothing else at `path` or beside it is ever opened for writing.
Step write_message_file(const std::string &command, const std::string &path, const Bytes &message, bool force) {
    std::string error;
    const image_file_io::Result r = image_file_io::write_file(path, message.data(), message.size(), force, error);
    if (r == image_file_io::Result::kExists) {
        return usage_error(command, "'" + path + "' exists; add --force to replace it", false);
    }
    if (r != image_file_io::Result::kOk) return fail(command, error, kExitCard);
    return Step::go_on();
}

}  // namespace

int run_ndef_read(const Args &a, const NdefOptions &n) {
    const std::string command = "ndef " + n.action;
    if (n.out) {
        if (n.out->empty()) return usage_error(command, "--out needs a file name").exit_code();
        if (!folder_exists(*n.out)) return usage_error(command, "the folder of '" + *n.out + "' does not exist").exit_code();
        if (Step s = check_target(command, *n.out, n.force); s.stopped()) return s.exit_code();
        if (a.reader.rfind("emu:", 0) == 0 && same_file(a.reader.substr(4), *n.out)) {
            return usage_error(command, "--out names the reader's own card image").exit_code();
        }
    } else if (n.force) {
        return usage_error(command, "--force goes with --out").exit_code();
    }
    Card card;
    if (Step s = open_card(a, card); s.stopped()) return s.exit_code();
    ndef::TagPages tag;
    const ndef::ReadResult r = ndef::read_tag(card.handle(), tag);
    if (r.status != ULC_OK) {
        const bool cc = r.failed_page <= ndef::kPageCc;
        const Step s = card_error(command,
                                  cc ? "reading the capability container (page 3) failed: to a phone this is no NDEF tag"
                                     : "reading page " + page_hex(r.failed_page) + ", which the message needs, failed",
                                  r.status);
        if (r.status == ZELTACORE_NAK && !card.key) {
            tell(command, "the card refused: reading may be protected (AUTH0, AUTH1); give --key KEY");
        }
        return s.exit_code();
    }
    const ndef::TagMessage m = ndef::read_message(tag.cc, tag.area);
    // An empty message is what a freshly formatted tag holds: read, not a failure.
    if (m.result != ndef::TagMessage::kMessage && m.result != ndef::TagMessage::kEmpty) {
        const Step s = fail(command, m.error, kExitCard);
        if (m.result == ndef::TagMessage::kMalformedMessage) {
            tell(command, "the NDEF TLV holds " + std::to_string(m.message.size()) +
                              " bytes: " + hex_bytes(m.message.data(), m.message.size()));
        }
        return s.exit_code();
    }
    if (n.out) {
        if (Step s = write_message_file(command, *n.out, m.message, n.force); s.stopped()) return s.exit_code();
    }
    const ndef::Cc cc = ndef::cc_info(tag.cc);
    if (a.json) {
        Json j;
        j["capability_container"] = hex_bytes(tag.cc.data(), 4, "");
        j["read_only"] = cc.read_only;
        j["message_bytes"] = m.message.size();
        j["message"] = hex_bytes(m.message.data(), m.message.size(), "");
        Json records = Json::array();
        for (const Record &rec : m.records) records.push_back(record_json(rec));
        j["records"] = records;
        print_json(j);
    } else {
        const char *access = cc.read_only ? "read-only" : cc.write_free ? "readable and writable" : "readable";
        if (m.records.empty()) {
            std::printf("NDEF message, empty: no record (capability container %s: %s)\n",
                        hex_bytes(tag.cc.data(), 4).c_str(), access);
        } else {
            std::printf("NDEF message, %zu bytes, %zu record%s (capability container %s: %s)\n", m.message.size(),
                        m.records.size(), m.records.size() == 1 ? "" : "s", hex_bytes(tag.cc.data(), 4).c_str(), access);
        }
        for (size_t i = 0; i < m.records.size(); ++i) {
            std::printf("Record %zu: %s\n", i + 1, record_line(m.records[i]).c_str());
        }
    }
    if (n.out) {
        std::fprintf(a.json ? stderr : stdout, "Wrote %s (%zu bytes, the raw NDEF message)\n", n.out->c_str(),
                     m.message.size());
    }
    return kExitOk;
}

}  // namespace ulc_tool
