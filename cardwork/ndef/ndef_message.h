// NDEF records and messages: building the kinds ulc writes (URI, text, MIME), parsing any
// message strictly, and the decoded form that `ulc ndef read` shows.
//
// The record layout is the NFC Forum's NDEF format: a header byte (MB 0x80, ME 0x40, CF 0x20,
// SR 0x10, IL 0x08, TNF in bits 0-2), the type length, a payload length of one byte (SR) or
// four (most significant first), the ID length when IL is set, then type, ID and payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cardwork::ndef {

using Bytes = std::vector<uint8_t>;

// Type Name Format, the header's low three bits.
enum Tnf : uint8_t {
    kTnfEmpty = 0,
    kTnfWellKnown = 1,
    kTnfMedia = 2,        // the type is a MIME type (RFC 2046)
    kTnfAbsoluteUri = 3,
    kTnfExternal = 4,
    kTnfUnknown = 5,
    kTnfUnchanged = 6,    // only in the middle chunks of a chunked record
    kTnfReserved = 7,
};

struct Record {
    uint8_t tnf = kTnfEmpty;
    Bytes type;
    Bytes id;
    Bytes payload;
    // The chunks the record came in (parse_message joins a chunked record's payloads); the
    // encoder writes every record whole. Not part of what the record is.
    size_t chunks = 1;
    bool operator==(const Record &o) const { return tnf == o.tnf && type == o.type && id == o.id && payload == o.payload; }
};

// Builders. Each checks its input and says what is wrong instead of building a record a phone
// would misread; on success `out` holds the record.
// A URI record (well-known type "U"): the longest standard prefix becomes its code.
bool uri_record(const std::string &uri, Record &out, std::string &error);
// A text record (well-known type "T"), UTF-8; `lang` is an IANA language tag such as "en" or "de-CH".
bool text_record(const std::string &text, const std::string &lang, Record &out, std::string &error);
// A MIME record: `type` as "type/subtype" (parameters allowed), the payload as given.
bool mime_record(const std::string &type, const Bytes &payload, Record &out, std::string &error);

// The message of `records` in order: MB on the first, ME on the last, the short form for
// payloads up to 255 bytes. No records: no bytes.
Bytes encode_message(const std::vector<Record> &records);

// Parses a whole message; false, with a sentence in `error`, for anything but a well-formed
// message that fills `n` bytes exactly. A chunked record is joined into one (Record::chunks). `records` is written only on success.
bool parse_message(const uint8_t *p, size_t n, std::vector<Record> &records, std::string &error);
inline bool parse_message(const Bytes &b, std::vector<Record> &records, std::string &error) {
    return parse_message(b.data(), b.size(), records, error);
}

// The standard URI prefixes, indexed by their code (0x00 = none .. 0x23); codes past the table
// are reserved.
const char *uri_prefix(uint8_t code);
inline constexpr uint8_t kUriPrefixCount = 0x24;

// What a record says, for showing it.
struct Decoded {
    enum Kind { kUri, kText, kMime, kOther } kind = kOther;
    std::string uri;   // kUri: in full
    std::string lang;  // kText
    std::string text;  // kText: as UTF-8 (a UTF-16 text is converted); kMime: the type
    bool utf16 = false;
    std::string problem;  // kOther for a URI or text record that does not hold what its type says
};
Decoded decode(const Record &r);

// The record's type as text: "U", "text/plain", "urn:nfc:ext:..." as given.
std::string type_text(const Record &r);
const char *tnf_name(uint8_t tnf);

bool valid_utf8(const uint8_t *p, size_t n);
inline bool valid_utf8(const std::string &s) {
    return valid_utf8(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

}  // namespace cardwork::ndef
