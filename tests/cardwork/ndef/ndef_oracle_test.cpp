// ulc's NDEF records against the npm registry's ndef package, an implementation nobody here
// wrote: what ulc builds parses there to the same records, and what it builds parses here to the
// records ulc would have built from the same input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "hex_text.h"
#include "ndef_message.h"
#include "subprocess.h"

namespace {

using namespace cardwork::ndef;
using Json = nlohmann::json;

std::string hex(const Bytes &b) { return test_hex::text(b.data(), b.size()); }

// One record as a test gives it, built here and in the oracle from the same input.
struct Input {
    enum Kind { kUri, kText, kMime } kind;
    std::string a;  // the URI, the text or the MIME type
    std::string lang = "en";
    Bytes payload = {};
};

Record build(const Input &in) {
    Record r;
    std::string error;
    bool ok = false;
    switch (in.kind) {
    case Input::kUri: ok = uri_record(in.a, r, error); break;
    case Input::kText: ok = text_record(in.a, in.lang, r, error); break;
    case Input::kMime: ok = mime_record(in.a, in.payload, r, error); break;
    }
    EXPECT_TRUE(ok) << in.a << ": " << error;
    return r;
}

Json oracle_input(const Input &in) {
    switch (in.kind) {
    case Input::kUri: return {{"uri", in.a}};
    case Input::kText: return {{"text", in.a}, {"lang", in.lang}};
    case Input::kMime: return {{"mime", in.a}, {"payload", hex(in.payload)}};
    }
    return {};
}

class Oracle : public ulc_test::TempFolder {
protected:
    std::string node(const std::string &op, const std::string &arg) {
        const ulc_test::Result r = run({NODE_PATH, "--no-deprecation", ORACLE_JS, NDEF_JS, op, arg});
        EXPECT_EQ(r.code, 0) << r.err;
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
};

std::vector<std::vector<Input>> messages() {
    std::vector<std::vector<Input>> all;
    // Every standard URI prefix, and none.
    std::vector<Input> uris;
    for (uint8_t code = 1; code < kUriPrefixCount; ++code) uris.push_back({Input::kUri, std::string(uri_prefix(code)) + "x"});
    uris.push_back({Input::kUri, "geo:47.37,8.54"});
    all.push_back(uris);
    all.push_back({{Input::kUri, "https://www.example.com/path?q=1&r=%C3%A9#frag"}});
    all.push_back({{Input::kUri, "https://例え.jp/パス"}});
    all.push_back({{Input::kText, "Hello, world", "en"}});
    all.push_back({{Input::kText, "Grüezi mitenand, 🙂", "de-CH"}});
    all.push_back({{Input::kText, "", "fr"}});
    all.push_back({{Input::kMime, "text/vcard", {}, {'B', 'E', 'G', 'I', 'N', ':', 'V', 'C', 'A', 'R', 'D'}}});
    all.push_back({{Input::kMime, "application/octet-stream", {}, Bytes{0x00, 0xFF, 0x80, 0x7F}}});
    // Past the short record's one-byte length (the oracle takes the long form from 255 on).
    all.push_back({{Input::kMime, "application/x-big", {}, Bytes(256, 0xA5)}});
    all.push_back({{Input::kUri, "https://a.example"}, {Input::kText, "two", "en"}, {Input::kMime, "a/b", {}, {1, 2}}});
    return all;
}

TEST_F(Oracle, WhatUlcBuildsParsesThereToTheSameRecords) {
    for (const std::vector<Input> &inputs : messages()) {
        std::vector<Record> records;
        for (const Input &in : inputs) records.push_back(build(in));
        const std::string message = hex(encode_message(records));
        const Json theirs = Json::parse(node("parse", message));
        ASSERT_EQ(theirs.size(), records.size()) << message;
        for (size_t i = 0; i < records.size(); ++i) {
            const Json &t = theirs[i];
            SCOPED_TRACE(inputs[i].a);
            EXPECT_EQ(t["tnf"], records[i].tnf);
            EXPECT_EQ(t["type"], type_text(records[i]));
            EXPECT_EQ(t["payload"], hex(records[i].payload));
            EXPECT_EQ(t["id"], "");
            // The oracle's own reading of URI and text payloads (it does not show the language).
            if (inputs[i].kind != Input::kMime) {
                EXPECT_EQ(t["value"], inputs[i].a);
            }
        }
    }
}

TEST_F(Oracle, WhatItBuildsParsesHereToWhatUlcWouldBuild) {
    for (const std::vector<Input> &inputs : messages()) {
        Json request = Json::array();
        std::vector<Record> ours;
        for (const Input &in : inputs) {
            request.push_back(oracle_input(in));
            ours.push_back(build(in));
        }
        const std::string theirs_hex = node("build", request.dump());
        Bytes theirs;
        for (size_t i = 0; i + 1 < theirs_hex.size(); i += 2) {
            theirs.push_back(static_cast<uint8_t>(std::stoul(theirs_hex.substr(i, 2), nullptr, 16)));
        }
        std::vector<Record> parsed;
        std::string error;
        ASSERT_TRUE(parse_message(theirs, parsed, error)) << theirs_hex << ": " << error;
        EXPECT_EQ(parsed, ours) << theirs_hex;
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Decoded d = decode(parsed[i]);
            if (inputs[i].kind == Input::kUri) {
                EXPECT_EQ(d.uri, inputs[i].a);
            }
            if (inputs[i].kind == Input::kText) {
                EXPECT_EQ(d.text, inputs[i].a);
                EXPECT_EQ(d.lang, inputs[i].lang);
            }
        }
        // Byte for byte too, but for the oracle's long form of a 255-byte payload (none here).
        EXPECT_EQ(theirs_hex, hex(encode_message(ours)));
    }
}

// Through ulc itself, on a card image: every record kind `ulc ndef write` makes parses in the
// oracle to the same records, and a message the oracle builds reads back in `ulc ndef read`.
class OracleCli : public Oracle {
protected:
    void SetUp() override {
        Oracle::SetUp();
        card = (dir / "card.bin").string();
        ASSERT_EQ(ulc({"card", "new", card}).code, 0);
        ASSERT_EQ(ulc({"ndef", "format", "--force"}).code, 0);
    }
    ulc_test::Result ulc(std::vector<std::string> args) {
        args.insert(args.begin(), ULC_PATH);
        if (args[1] != "card") args.insert(args.end(), {"--reader", "emu:" + card});
        return run(args);
    }
    std::string card;
};

TEST_F(OracleCli, EveryRecordKindUlcWritesParsesThereToTheSameRecords) {
    {
        std::ofstream f(dir / "p.bin", std::ios::binary);
        f << "BEGIN:VCARD\nFN:A\nEND:VCARD\n";
    }
    ulc_test::Result r = ulc({"ndef", "write", "--uri", "tel:+41441234567", "--text", "Grüezi 🙂", "--lang", "de-CH",
                              "--mime", "text/vcard", "--payload-file", "p.bin", "--uri", "urn:nfc:sn:x"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = ulc({"ndef", "read", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json ours = Json::parse(r.out);
    const Json theirs = Json::parse(node("parse", ours["message"].get<std::string>()));
    ASSERT_EQ(theirs.size(), 4u);
    ASSERT_EQ(ours["records"].size(), 4u);
    EXPECT_EQ(theirs[0]["value"], "tel:+41441234567");
    EXPECT_EQ(theirs[1]["value"], "Grüezi 🙂");
    EXPECT_EQ(theirs[2]["type"], "text/vcard");
    EXPECT_EQ(theirs[2]["payload"], ours["records"][2]["payload"]);
    EXPECT_EQ(theirs[3]["value"], "urn:nfc:sn:x");
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(theirs[i]["tnf"], ours["records"][i]["tnf"]);
        EXPECT_EQ(theirs[i]["type"], ours["records"][i]["type"]);
    }
}

TEST_F(OracleCli, AMessageTheOracleBuildsReadsBackTheSame) {
    const Json request = Json::parse(R"([{"uri":"https://www.example.com/ä?x=1"},{"text":"bonjour","lang":"fr"},
                                          {"mime":"application/json","payload":"7B7D"}])");
    const std::string message = node("build", request.dump());
    {
        std::ofstream f(dir / "m.ndef", std::ios::binary);
        for (size_t i = 0; i + 1 < message.size(); i += 2) f.put(static_cast<char>(std::stoul(message.substr(i, 2), nullptr, 16)));
    }
    ulc_test::Result r = ulc({"ndef", "write", "--message", "m.ndef"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = ulc({"ndef", "read", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json ours = Json::parse(r.out);
    EXPECT_EQ(ours["message"], message);
    const Json &records = ours["records"];
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["uri"], "https://www.example.com/ä?x=1");
    EXPECT_EQ(records[1]["text"], "bonjour");
    EXPECT_EQ(records[1]["lang"], "fr");
    EXPECT_EQ(records[2]["type"], "application/json");
    EXPECT_EQ(records[2]["text"], "{}");
}

}  // namespace
