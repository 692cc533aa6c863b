#include "ndef_message.h"

#include <cstdio>

namespace cardwork::ndef {
namespace {

constexpr uint8_t kMb = 0x80, kMe = 0x40, kCf = 0x20, kSr = 0x10, kIl = 0x08;

// The NFC Forum URI Record Type Definition's table of identifier codes, in code order.
constexpr const char *kUriPrefixes[kUriPrefixCount] = {
    "",           "http://www.", "https://www.", "http://",     "https://",     "tel:",
    "mailto:",    "ftp://anonymous:anonymous@",  "ftp://ftp.",  "ftps://",      "sftp://",
    "smb://",     "nfs://",      "ftp://",       "dav://",      "news:",        "telnet://",
    "imap:",      "rtsp://",     "urn:",         "pop:",        "sip:",         "sips:",
    "tftp:",      "btspp://",    "btl2cap://",   "btgoep://",   "tcpobex://",   "irdaobex://",
    "file://",    "urn:epc:id:", "urn:epc:tag:", "urn:epc:pat:", "urn:epc:raw:", "urn:epc:",
    "urn:nfc:",
};

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

void put_utf8(uint32_t c, std::string &out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 as the text record allows it: a byte order mark, else big-endian.
bool utf16_to_utf8(const uint8_t *p, size_t n, std::string &out) {
    if (n % 2 != 0) return false;
    bool little = false;
    size_t i = 0;
    if (n >= 2 && ((p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0xFE))) {
        little = p[0] == 0xFF;
        i = 2;
    }
    auto unit = [&](size_t at) -> uint32_t {
        return little ? static_cast<uint32_t>(p[at] | (p[at + 1] << 8)) : static_cast<uint32_t>((p[at] << 8) | p[at + 1]);
    };
    for (; i < n; i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 4 > n) return false;
            const uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        put_utf8(c, out);
    }
    return true;
}

// A language tag as the text record carries it: 1 to 63 bytes of letters, digits and '-'.
bool valid_lang(const std::string &lang) {
    if (lang.empty() || lang.size() > 0x3F || lang.front() == '-' || lang.back() == '-') return false;
    for (unsigned char c : lang) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A MIME type: "type/subtype" of visible ASCII, parameters after ';' allowed, at most 255 bytes.
bool valid_mime(const std::string &type) {
    if (type.empty() || type.size() > 255) return false;
    const size_t slash = type.find('/');
    const size_t semi = type.find(';');
    const size_t end = semi == std::string::npos ? type.size() : semi;
    if (slash == std::string::npos || slash == 0 || slash + 1 >= end) return false;
    for (size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(type[i]);
        if (c <= 0x20 || c >= 0x7F || (c == '/' && i != slash)) return false;
    }
    for (size_t i = end; i < type.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(type[i]);
        if (c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

}  // namespace

bool valid_utf8(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        size_t len = 0;
        uint32_t c = 0, min = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, c = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and code points past Unicode's end are not UTF-8.
        if (c < min || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

const char *uri_prefix(uint8_t code) { return code < kUriPrefixCount ? kUriPrefixes[code] : nullptr; }

bool uri_record(const std::string &uri, Record &out, std::string &error) {
    if (uri.empty()) {
        error = "the URI is empty";
        return false;
    }
    if (!valid_utf8(uri)) {
        error = "the URI is not valid UTF-8";
        return false;
    }
    // The longest prefix that matches saves the most bytes ("urn:epc:id:" over "urn:").
    uint8_t code = 0;
    size_t best = 0;
    for (uint8_t c = 1; c < kUriPrefixCount; ++c) {
        const std::string prefix = kUriPrefixes[c];
        if (prefix.size() > best && uri.compare(0, prefix.size(), prefix) == 0) {
            code = c;
            best = prefix.size();
        }
    }
    Record r;
    r.tnf = kTnfWellKnown;
    r.type = {'U'};
    r.payload.push_back(code);
    r.payload.insert(r.payload.end(), uri.begin() + static_cast<std::ptrdiff_t>(best), uri.end());
    out = std::move(r);
    return true;
}

bool text_record(const std::string &text, const std::string &lang, Record &out, std::string &error) {
    if (!valid_lang(lang)) {
        error = "the language '" + lang + "' is not a language tag (1 to 63 letters, digits and '-', as en or de-CH)";
        return false;
    }
    if (!valid_utf8(text)) {
        error = "the text is not valid UTF-8";
        return false;
    }
    Record r;
    r.tnf = kTnfWellKnown;
    r.type = {'T'};
    // Status byte: bit 7 clear for UTF-8, bit 6 reserved (0), bits 0-5 the language's length.
    r.payload.push_back(static_cast<uint8_t>(lang.size()));
    r.payload.insert(r.payload.end(), lang.begin(), lang.end());
    r.payload.insert(r.payload.end(), text.begin(), text.end());
    out = std::move(r);
    return true;
}

bool mime_record(const std::string &type, const Bytes &payload, Record &out, std::string &error) {
    if (!valid_mime(type)) {
        error = "'" + type + "' is not a MIME type (type/subtype, such as text/vcard)";
        return false;
    }
    Record r;
    r.tnf = kTnfMedia;
    r.type = bytes_of(type);
    r.payload = payload;
    out = std::move(r);
    return true;
}

Bytes encode_message(const std::vector<Record> &records) {
    Bytes out;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        const bool short_record = r.payload.size() <= 0xFF;
        uint8_t header = static_cast<uint8_t>(r.tnf & 0x07);
        if (i == 0) header |= kMb;
        if (i + 1 == records.size()) header |= kMe;
        if (short_record) header |= kSr;
        if (!r.id.empty()) header |= kIl;
        out.push_back(header);
        out.push_back(static_cast<uint8_t>(r.type.size()));
        const size_t n = r.payload.size();
        if (short_record) {
            out.push_back(static_cast<uint8_t>(n));
        } else {
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
        }
        if (!r.id.empty()) out.push_back(static_cast<uint8_t>(r.id.size()));
        out.insert(out.end(), r.type.begin(), r.type.end());
        out.insert(out.end(), r.id.begin(), r.id.end());
        out.insert(out.end(), r.payload.begin(), r.payload.end());
    }
    return out;
}

bool parse_message(const uint8_t *p, size_t n, std::vector<Record> &records, std::string &error) {
    std::vector<Record> found;
    size_t at = 0;
    auto fail = [&](size_t index, const std::string &what) {
        error = "record " + std::to_string(index + 1) + " (byte " + std::to_string(at) + "): " + what;
        return false;
    };
    if (n == 0) {
        error = "the message is empty (no record)";
        return false;
    }
    // A chunked record: its first chunk (CF set) names the type and the ID, the chunks after it
    // have TNF 6 (unchanged), no type and no ID, and the last one has CF clear. Their payloads
    // make one record.
    bool in_chunks = false;
    for (size_t index = 0;; ++index) {
        if (at >= n) return fail(index, "the message ends before a record with the message-end flag");
        const uint8_t header = p[at];
        const uint8_t tnf = header & 0x07;
        const bool chunk = (header & kCf) != 0;
        if (((header & kMb) != 0) != (index == 0)) {
            return fail(index, index == 0 ? "the first record lacks the message-begin flag"
                                          : "a record after the first has the message-begin flag");
        }
        if (tnf == kTnfReserved) return fail(index, "TNF 7 is reserved");
        if (in_chunks && tnf != kTnfUnchanged) return fail(index, "a middle or last chunk without TNF 6 (unchanged)");
        if (!in_chunks && tnf == kTnfUnchanged) return fail(index, "TNF 6 (unchanged) belongs to chunked records only");
        if (chunk && (header & kMe) != 0) return fail(index, "a chunk that is not the last has the message-end flag");
        const size_t head = 2 + ((header & kSr) != 0 ? 1 : 4) + ((header & kIl) != 0 ? 1 : 0);
        if (n - at < head) return fail(index, "the record header is cut short");
        const size_t type_len = p[at + 1];
        size_t payload_len = 0;
        size_t q = at + 2;
        if ((header & kSr) != 0) {
            payload_len = p[q++];
        } else {
            for (int k = 0; k < 4; ++k) payload_len = (payload_len << 8) | p[q++];
        }
        const size_t id_len = (header & kIl) != 0 ? p[q++] : 0;
        // Compared as what is left, so that no length can wrap around.
        const size_t left = n - q;
        if (type_len > left || id_len > left - type_len || payload_len > left - type_len - id_len) {
            return fail(index, "the record runs past the end of the message");
        }
        if (in_chunks && (type_len != 0 || (header & kIl) != 0)) {
            return fail(index, "a middle or last chunk has a type or an ID");
        }
        if (tnf == kTnfEmpty && (chunk || (type_len | id_len | payload_len) != 0)) {
            return fail(index, "an empty record (TNF 0) has a type, an ID or a payload");
        }
        if ((tnf == kTnfUnknown) && type_len != 0) return fail(index, "a record of unknown type (TNF 5) has a type");
        if (tnf >= kTnfWellKnown && tnf <= kTnfExternal && type_len == 0) return fail(index, "the record has no type");
        if (in_chunks) {
            Record &r = found.back();
            r.payload.insert(r.payload.end(), p + q, p + q + payload_len);
            ++r.chunks;
            q += payload_len;
        } else {
            Record r;
            r.tnf = tnf;
            r.type.assign(p + q, p + q + type_len);
            q += type_len;
            r.id.assign(p + q, p + q + id_len);
            q += id_len;
            r.payload.assign(p + q, p + q + payload_len);
            q += payload_len;
            found.push_back(std::move(r));
        }
        in_chunks = chunk;
        at = q;
        if ((header & kMe) != 0) break;
    }
    if (at != n) {
        error = std::to_string(n - at) + " bytes follow the record with the message-end flag";
        return false;
    }
    records = std::move(found);
    return true;
}

std::string type_text(const Record &r) { return std::string(r.type.begin(), r.type.end()); }

const char *tnf_name(uint8_t tnf) {
    switch (tnf) {
    case kTnfEmpty: return "empty";
    case kTnfWellKnown: return "well-known";
    case kTnfMedia: return "MIME";
    case kTnfAbsoluteUri: return "absolute URI";
    case kTnfExternal: return "external";
    case kTnfUnknown: return "unknown";
    case kTnfUnchanged: return "unchanged";
    default: return "reserved";
    }
}

Decoded decode(const Record &r) {
    Decoded d;
    if (r.tnf == kTnfWellKnown && r.type == Bytes{'U'}) {
        if (r.payload.empty()) {
            d.problem = "a URI record without its prefix code";
            return d;
        }
        const char *prefix = uri_prefix(r.payload[0]);
        if (prefix == nullptr) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "a URI record with the reserved prefix code 0x%02X", r.payload[0]);
            d.problem = buf;
            return d;
        }
        if (!valid_utf8(r.payload.data() + 1, r.payload.size() - 1)) {
            d.problem = "a URI record that is not valid UTF-8";
            return d;
        }
        d.kind = Decoded::kUri;
        d.uri = std::string(prefix) + std::string(r.payload.begin() + 1, r.payload.end());
        return d;
    }
    if (r.tnf == kTnfWellKnown && r.type == Bytes{'T'}) {
        if (r.payload.empty()) {
            d.problem = "a text record without its status byte";
            return d;
        }
        const uint8_t status = r.payload[0];
        const size_t lang_len = status & 0x3F;
        if ((status & 0x40) != 0 || lang_len == 0 || lang_len + 1 > r.payload.size()) {
            d.problem = "a text record whose status byte does not fit its payload";
            return d;
        }
        const std::string lang(r.payload.begin() + 1, r.payload.begin() + 1 + static_cast<std::ptrdiff_t>(lang_len));
        if (!valid_lang(lang)) {
            d.problem = "a text record whose language is not a language tag";
            return d;
        }
        const uint8_t *text = r.payload.data() + 1 + lang_len;
        const size_t text_len = r.payload.size() - 1 - lang_len;
        d.utf16 = (status & 0x80) != 0;
        if (d.utf16 ? !utf16_to_utf8(text, text_len, d.text) : !valid_utf8(text, text_len)) {
            d.problem = d.utf16 ? "a text record that is not valid UTF-16" : "a text record that is not valid UTF-8";
            d.text.clear();
            return d;
        }
        if (!d.utf16) d.text.assign(text, text + text_len);
        d.kind = Decoded::kText;
        d.lang = lang;
        return d;
    }
    if (r.tnf == kTnfMedia) {
        d.kind = Decoded::kMime;
        d.text = type_text(r);
        return d;
    }
    return d;
}

}  // namespace cardwork::ndef
