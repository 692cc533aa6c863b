// NDEF for the Python package: records in and out as cardwork builds and reads them, and the
// writes of `ulc ndef write` with and without --protect.
#include <string>
#include <vector>

#include "facade.h"
#include "ndef_card.h"
#include "ndef_message.h"
#include "status_text.h"

namespace zelta_ulc_core {
namespace {

namespace ndef = cardwork::ndef;

Json record_json(const ndef::Record &r) {
    const ndef::Decoded d = ndef::decode(r);
    Json j = Json::object();
    j["tnf"] = r.tnf;
    j["type"] = hex(r.type.data(), r.type.size());
    j["id"] = hex(r.id.data(), r.id.size());
    j["payload"] = hex(r.payload.data(), r.payload.size());
    switch (d.kind) {
    case ndef::Decoded::kUri:
        j["kind"] = "uri";
        j["uri"] = d.uri;
        break;
    case ndef::Decoded::kText:
        j["kind"] = "text";
        j["lang"] = d.lang;
        j["encoding"] = d.utf16 ? "UTF-16" : "UTF-8";
        j["text"] = d.text;
        break;
    case ndef::Decoded::kMime:
        j["kind"] = "mime";
        j["mime_type"] = d.text;
        break;
    case ndef::Decoded::kOther:
        j["kind"] = "other";
        if (!d.problem.empty()) j["problem"] = d.problem;
        break;
    }
    return j;
}

Json records_json(const std::vector<ndef::Record> &records) {
    Json list = Json::array();
    for (const ndef::Record &r : records) list.push_back(record_json(r));
    return list;
}

std::string text_of(const char *p, size_t n) { return p == nullptr ? std::string() : std::string(p, n); }

// What write_message found, when it did not write the message: the status and the sentence.
int16_t message_failure(const ndef::MessageWrite &m, char *out, size_t out_size) {
    const std::string cc = hex(m.before.cc.data(), m.before.cc.size());
    switch (m.stage) {
    case ndef::MessageWrite::kRead:
        return failure(m.read.status,
                       "reading page " + cardwork::page_hex(m.read.failed_page) + " failed: " +
                           cardwork::describe_status(m.read.status),
                       out, out_size, {{"page", m.read.failed_page}});
    case ndef::MessageWrite::kNotFormatted:
        return failure(ZELTA_ULC_CORE_ERR_NOT_FORMATTED,
                       "the card is not formatted for NDEF (page 3 holds " + cc + "); nothing was written", out,
                       out_size);
    case ndef::MessageWrite::kReadOnly:
        return failure(ZELTA_ULC_CORE_ERR_READ_ONLY_TAG,
                       "the tag is read-only: its capability container (page 3: " + cc +
                           ") refuses writing; nothing was written",
                       out, out_size);
    case ndef::MessageWrite::kMalformed:
        return failure(ZELTA_ULC_CORE_ERR_MALFORMED_TAG,
                       "the data area holds a malformed TLV (" + m.error + "); nothing was written", out, out_size);
    case ndef::MessageWrite::kTooBig:
        return failure(ZELTA_ULC_CORE_ERR_TOO_BIG, m.error + "; nothing was written", out, out_size);
    case ndef::MessageWrite::kWrite:
        return failure(m.write.status,
                       "writing page " + cardwork::page_hex(m.write.failed_page) + " failed after " +
                           std::to_string(m.write.done) + " of " + std::to_string(m.planned) +
                           " page writes: " + cardwork::describe_status(m.write.status) +
                           (m.write.done == 0 && m.write.status == ZELTACORE_NAK
                                ? "; nothing was written"
                                : "; the card holds the old message, an empty one or the new one, never a torn "
                                  "one: write it again to finish"),
                       out, out_size, {{"page", m.write.failed_page}, {"written", m.write.done}});
    case ndef::MessageWrite::kDone: break;
    }
    return 0;
}

int16_t protect(ReaderInstance reader, const ndef::Bytes &message, const ZeltaUlcCoreKey *current,
                const ZeltaUlcCoreKey *next, char *out, size_t out_size) {
    cardwork::KeyPair keys;
    // The tag's own key must protect it: a published one would not.
    if (const int16_t s = two_keys(reader, current, next, true, "protect_with", keys, out, out_size); s != 0) {
        return s;
    }
    const ndef::ProtectResult p = ndef::write_and_protect(reader, keys.current, keys.next, message, keys.uid);
    using P = ndef::ProtectResult;
    if (p.stage == P::kAuth) {
        return failure(ULC_ERR_AUTH_REFUSED,
                       "the card accepts neither the current key nor the new one nor any mix of the two that a key "
                       "change cut short leaves; nothing was written",
                       out, out_size);
    }
    if (p.stage == P::kMessage) return message_failure(p.message, out, out_size);
    Json j = Json::object();
    j["planned"] = p.message.planned;
    if (p.stage == P::kProtection) {
        return failure(p.protection_status,
                       "setting AUTH1 and AUTH0 failed: " + cardwork::describe_status(p.protection_status) +
                           "; the message is written: run the same call again to finish",
                       out, out_size, j);
    }
    j["protection_written"] = p.protection_written;
    j["key"] = key_change_json(p.key);
    if (p.stage == P::kKey) {
        const Json &lines = j["key"]["lines"];
        return failure(key_change_status(p.key),
                       (lines.empty() ? std::string("the key change failed") : lines[0].get<std::string>()) +
                           "; the message is written and protected: run the same call again to finish",
                       out, out_size, j);
    }
    if (p.stage == P::kCheck) {
        std::string what = "the check without a key failed: " + p.check_error;
        if (p.check_read.status != ULC_OK) {
            what += " (page " + cardwork::page_hex(p.check_read.failed_page) + ": " +
                    cardwork::describe_status(p.check_read.status) + ")";
        }
        return failure(ZELTA_ULC_CORE_ERR_CHECK, what + "; run the same call again", out, out_size, j);
    }
    j["records"] = records_json(p.check.records);
    j["auth0"] = p.auth0;
    j["auth1"] = p.auth1;
    return answer(0, j, out, out_size);
}

}  // namespace
}  // namespace zelta_ulc_core

using namespace zelta_ulc_core;

extern "C" int16_t zelta_ulc_core_ndef_parse(const uint8_t *message, size_t length, char *out, size_t out_size) {
    return guarded(out, out_size, [&]() -> int16_t {
        if (message == nullptr && length != 0) return failure(ZELTA_ULC_CORE_ERR_ARGUMENT, "no message", out, out_size);
        std::vector<ndef::Record> records;
        std::string error;
        if (!ndef::parse_message(message, length, records, error)) {
            return failure(ZELTA_ULC_CORE_ERR_INPUT, "not an NDEF message: " + error, out, out_size);
        }
        return answer(0, Json{{"records", records_json(records)}}, out, out_size);
    });
}

extern "C" int16_t zelta_ulc_core_ndef_encode(const ZeltaUlcCoreRecord *records, size_t count, uint8_t *message,
                                              size_t capacity, size_t *length, char *out, size_t out_size) {
    return guarded(out, out_size, [&]() -> int16_t {
        if ((records == nullptr && count != 0) || message == nullptr || length == nullptr) {
            return failure(ZELTA_ULC_CORE_ERR_ARGUMENT, "no records or no room for the message", out, out_size);
        }
        std::vector<ndef::Record> built(count);
        for (size_t i = 0; i < count; ++i) {
            const ZeltaUlcCoreRecord &in = records[i];
            const std::string value = text_of(in.value, in.value_length);
            std::string error;
            bool ok = false;
            switch (in.kind) {
            case ZELTA_ULC_CORE_URI: ok = ndef::uri_record(value, built[i], error); break;
            case ZELTA_ULC_CORE_TEXT:
                ok = ndef::text_record(value, text_of(in.lang, in.lang_length), built[i], error);
                break;
            case ZELTA_ULC_CORE_MIME:
                ok = ndef::mime_record(value,
                                       in.payload == nullptr ? ndef::Bytes()
                                                             : ndef::Bytes(in.payload, in.payload + in.payload_length),
                                       built[i], error);
                break;
            default: return failure(ZELTA_ULC_CORE_ERR_ARGUMENT, "unknown record kind", out, out_size);
            }
            if (!ok) return failure(ZELTA_ULC_CORE_ERR_INPUT, error, out, out_size, {{"record", i}});
        }
        const ndef::Bytes m = ndef::encode_message(built);
        if (m.size() > ndef::kMaxMessage) {
            return failure(ZELTA_ULC_CORE_ERR_TOO_BIG,
                           "the message is " + std::to_string(m.size()) + " bytes; the tag holds at most " +
                               std::to_string(ndef::kMaxMessage),
                           out, out_size);
        }
        if (m.size() > capacity) return failure(ZELTA_ULC_CORE_ERR_SPACE, "no room for the message", out, out_size);
        std::copy(m.begin(), m.end(), message);
        *length = m.size();
        return answer(0, Json::object(), out, out_size);
    });
}

extern "C" int16_t zelta_ulc_core_ndef_read(ReaderInstance reader, char *out, size_t out_size) {
    return guarded(out, out_size, [&]() -> int16_t {
        ndef::TagPages tag;
        const ndef::ReadResult r = ndef::read_tag(reader, tag);
        if (r.status != ULC_OK) {
            return failure(r.status,
                           "reading page " + cardwork::page_hex(r.failed_page) + " failed: " +
                               cardwork::describe_status(r.status),
                           out, out_size, {{"page", r.failed_page}});
        }
        const ndef::TagMessage m = ndef::read_message(tag.cc, tag.area);
        using T = ndef::TagMessage;
        switch (m.result) {
        case T::kMessage:
        case T::kEmpty:
            return answer(0, Json{{"message", hex(m.message.data(), m.message.size())}, {"records", records_json(m.records)}},
                          out, out_size);
        case T::kNotFormatted: return failure(ZELTA_ULC_CORE_ERR_NOT_FORMATTED, m.error, out, out_size);
        case T::kReadProtected: return failure(ZELTA_ULC_CORE_ERR_READ_PROTECTED_TAG, m.error, out, out_size);
        case T::kMalformedTlv:
        case T::kMalformedMessage:
            return failure(ZELTA_ULC_CORE_ERR_MALFORMED_TAG, m.error, out, out_size,
                           {{"message", hex(m.message.data(), m.message.size())}});
        }
        return failure(ZELTA_ULC_CORE_ERR_INTERNAL, "unknown tag state", out, out_size);
    });
}

extern "C" int16_t zelta_ulc_core_ndef_write(ReaderInstance reader, const uint8_t *message, size_t length,
                                             const ZeltaUlcCoreKey *current, const ZeltaUlcCoreKey *protect_with,
                                             char *out, size_t out_size) {
    return guarded(out, out_size, [&]() -> int16_t {
        if (message == nullptr && length != 0) return failure(ZELTA_ULC_CORE_ERR_ARGUMENT, "no message", out, out_size);
        const ndef::Bytes bytes(message, message + length);
        // Checked before the reader is asked, as ulc checks --message.
        std::vector<ndef::Record> records;
        std::string error;
        if (!ndef::parse_message(bytes, records, error)) {
            return failure(ZELTA_ULC_CORE_ERR_INPUT, "not an NDEF message: " + error + "; nothing was sent", out,
                           out_size);
        }
        if (bytes.size() > ndef::kMaxMessage) {
            return failure(ZELTA_ULC_CORE_ERR_TOO_BIG,
                           "the message is " + std::to_string(bytes.size()) + " bytes; the tag holds at most " +
                               std::to_string(ndef::kMaxMessage) + ": nothing was sent",
                           out, out_size);
        }
        if (protect_with != nullptr) return protect(reader, bytes, current, protect_with, out, out_size);
        const ndef::MessageWrite m = ndef::write_message(reader, bytes);
        if (m.stage != ndef::MessageWrite::kDone) return message_failure(m, out, out_size);
        return answer(0, Json{{"planned", m.planned}}, out, out_size);
    });
}
