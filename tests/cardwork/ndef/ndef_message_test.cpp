// NDEF records and messages: the builders, the strict parser and the decoded view.
#include "ndef_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_text.h"

namespace {

using namespace cardwork::ndef;

Bytes from_hex(const std::string &hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}
std::string hex(const Bytes &b) { return test_hex::text(b.data(), b.size()); }

Record uri(const std::string &u) {
    Record r;
    std::string error;
    EXPECT_TRUE(uri_record(u, r, error)) << error;
    return r;
}
Record text(const std::string &t, const std::string &lang) {
    Record r;
    std::string error;
    EXPECT_TRUE(text_record(t, lang, r, error)) << error;
    return r;
}

TEST(NdefBuild, APublishedTextTagReadsTheSame) {
    // The "elephant" text record of an NXP community answer on Type 2 Tag memory (NFC Forum
    // Type 2 Tag 1.1 example): 03 0F D1 01 0B 54 02 65 6E 65 6C 65 70 68 61 6E 74 FE.
    EXPECT_EQ(hex(encode_message({text("elephant", "en")})), "D1010B5402656E656C657068616E74");
}

TEST(NdefBuild, UriTakesTheLongestStandardPrefix) {
    struct Case {
        const char *uri;
        const char *payload;
    };
    const Case cases[] = {
        {"https://www.example.com", "026578616D706C652E636F6D"},
        {"http://example.com", "036578616D706C652E636F6D"},
        {"tel:+41", "052B3431"},
        {"ftp://anonymous:anonymous@x", "0778"},
        {"ftp://ftp.x", "0878"},
        {"ftp://x", "0D78"},
        {"urn:nfc:sn", "23736E"},        // not "urn:" (0x13)
        {"urn:epc:id:7", "1E37"},         // not "urn:epc:" (0x22)
        {"urn:x", "1378"},
        {"geo:1,2", "0067656F3A312C32"},  // no prefix
        {"HTTPS://WWW.X", "0048545450533A2F2F5757572E58"},  // prefixes are case-sensitive
    };
    for (const Case &c : cases) {
        const Record r = uri(c.uri);
        EXPECT_EQ(r.tnf, kTnfWellKnown);
        EXPECT_EQ(r.type, Bytes{'U'});
        EXPECT_EQ(hex(r.payload), c.payload) << c.uri;
        EXPECT_EQ(decode(r).uri, c.uri);
    }
}

TEST(NdefBuild, BadInputIsRefusedWithAReason) {
    Record r;
    std::string error;
    EXPECT_FALSE(uri_record("", r, error));
    EXPECT_FALSE(uri_record("http://\xC3", r, error));
    EXPECT_NE(error.find("UTF-8"), std::string::npos);
    for (const char *lang : {"", "e n", "-en", "en_US", "\xC3\xA9"}) EXPECT_FALSE(text_record("x", lang, r, error)) << lang;
    EXPECT_FALSE(text_record("x", std::string(64, 'a'), r, error));
    EXPECT_TRUE(text_record("x", std::string(63, 'a'), r, error));
    EXPECT_FALSE(text_record("\xED\xA0\x80", "en", r, error));  // a surrogate in UTF-8
    EXPECT_FALSE(text_record("\xC0\xAF", "en", r, error));      // an overlong form
    for (const char *type : {"", "text", "/plain", "text/", "te xt/plain", "a/b/c", "text/pl\xC3\xA9"}) {
        EXPECT_FALSE(mime_record(type, {}, r, error)) << type;
    }
    EXPECT_TRUE(mime_record("text/plain; charset=utf-8", {}, r, error)) << error;
}

TEST(NdefParse, RoundTripsShortLongAndIdentifiedRecords) {
    Record withId;
    withId.tnf = kTnfExternal;
    withId.type = {'a', ':', 'b'};
    withId.id = {'i', 'd'};
    withId.payload = {1, 2, 3};
    Record big;
    std::string error;
    ASSERT_TRUE(mime_record("application/octet-stream", Bytes(300, 0xA5), big, error));
    Record empty;  // TNF 0
    const std::vector<Record> records = {uri("https://x.org"), withId, big, empty, text("\xE2\x82\xAC", "de-CH")};
    const Bytes message = encode_message(records);
    std::vector<Record> back;
    ASSERT_TRUE(parse_message(message, back, error)) << error;
    EXPECT_EQ(back, records);
    // Only the 300-byte payload takes the four-byte length.
    EXPECT_EQ(message[0], 0x91);  // MB, SR, well-known
    EXPECT_EQ(message.back(), 0xAC);
}

// A record sent in three chunks reads as the one record it is.
TEST(NdefParse, AChunkedRecordIsJoined) {
    std::vector<Record> records;
    std::string error;
    // "U" 04 'a' | TNF 6: 'b' 'c' | TNF 6, ME: 'd'.
    ASSERT_TRUE(parse_message(from_hex("B10102550461" "3600026263" "56000164"), records, error)) << error;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].chunks, 3u);
    EXPECT_EQ(decode(records[0]).uri, "https://abcd");
    EXPECT_EQ(encode_message(records), from_hex("D10105550461626364"));  // written whole
}

TEST(NdefParse, MalformedMessagesAreRefusedWhole) {
    struct Case {
        const char *why;
        const char *hex;
        const char *says;
    };
    const Case cases[] = {
        {"empty", "", "empty"},
        {"first without MB", "5101015578", "message-begin"},
        {"second with MB", "910101557891010155", "message-begin"},
        {"a first chunk, then the end", "B101015578", "message-end"},
        {"a chunk with ME that is not the last", "F101015578", "not the last"},
        {"a middle chunk with a type", "B1010155785601015578", "a type or an ID"},
        {"a chunk followed by a whole record", "B1010155785101015578", "TNF 6"},
        {"TNF 7", "D701015578", "reserved"},
        {"TNF 6", "D601015578", "unchanged"},
        {"header cut", "D101", "cut short"},
        {"payload past the end", "D1010555787878", "past the end"},
        {"long length past the end", "C101FFFFFFFF55", "past the end"},
        {"no ME", "9101015578", "message-end"},
        {"bytes after ME", "D10101557800", "follow"},
        {"TNF 0 with a payload", "D0000178", "empty record"},
        {"TNF 5 with a type", "D501015578", "unknown type"},
        {"well-known without a type", "D1000178", "no type"},
        {"ID length missing", "D90101", "cut short"},
    };
    for (const Case &c : cases) {
        std::vector<Record> records = {Record{}};
        std::string error;
        const Bytes b = from_hex(c.hex);
        EXPECT_FALSE(parse_message(b, records, error)) << c.why;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.why << ": " << error;
        EXPECT_EQ(records.size(), 1u) << c.why << ": records written on failure";
    }
}

TEST(NdefDecode, TextInUtf16AndRecordsThatLieAboutThemselves) {
    struct Case {
        const char *why;
        const char *payload;
        Decoded::Kind kind;
        const char *text;
    };
    const Case cases[] = {
        {"UTF-16 big-endian", "82656E00480069", Decoded::kText, "Hi"},
        {"UTF-16 with a little-endian BOM", "82656EFFFE48006900", Decoded::kText, "Hi"},
        {"UTF-16 surrogate pair", "82656ED83DDE00", Decoded::kText, "\xF0\x9F\x98\x80"},
        {"UTF-16 odd length", "82656E0048FF", Decoded::kOther, ""},
        {"UTF-16 lone surrogate", "82656EDC00", Decoded::kOther, ""},
        {"language longer than the payload", "05656E", Decoded::kOther, ""},
        {"no language", "00414243", Decoded::kOther, ""},
        {"reserved bit 6", "42656E41", Decoded::kOther, ""},
        {"no status byte", "", Decoded::kOther, ""},
        {"bad UTF-8", "02656EC3", Decoded::kOther, ""},
    };
    for (const Case &c : cases) {
        Record r;
        r.tnf = kTnfWellKnown;
        r.type = {'T'};
        r.payload = from_hex(c.payload);
        const Decoded d = decode(r);
        EXPECT_EQ(d.kind, c.kind) << c.why;
        EXPECT_EQ(d.text, c.text) << c.why;
        if (c.kind == Decoded::kOther) {
            EXPECT_FALSE(d.problem.empty()) << c.why;
        }
    }
    Record u;
    u.tnf = kTnfWellKnown;
    u.type = {'U'};
    u.payload = {0x24, 'x'};
    EXPECT_NE(decode(u).problem.find("reserved prefix code 0x24"), std::string::npos);
    u.payload = {};
    EXPECT_EQ(decode(u).kind, Decoded::kOther);
}

}  // namespace
