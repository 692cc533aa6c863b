// NDEF messages from outside (a tag, a --message file) under any bytes: the parser either
// refuses them or gives records that encode back to a message of the same records, and what
// ulc shows of any bytes on a terminal holds no control character and no broken UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ndef_message.h"
#include "terminal_text.h"

namespace {

using namespace cardwork::ndef;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "NDEF message rule broken: %s\n", what);
        std::abort();
    }
}

void check_terminal_text(const uint8_t *p, size_t n) {
    const std::string s = cardwork::terminal_text(p, n);
    const auto *b = reinterpret_cast<const uint8_t *>(s.data());
    check(valid_utf8(b, s.size()), "terminal text is not UTF-8");
    for (size_t i = 0; i < s.size(); ++i) {
        check(b[i] >= 0x20 && b[i] != 0x7F, "a control character reaches the terminal");
        check(!(b[i] == 0xC2 && i + 1 < s.size() && b[i + 1] >= 0x80 && b[i + 1] <= 0x9F), "a C1 control reaches the terminal");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_terminal_text(data, size);
    std::vector<Record> records;
    std::string error;
    if (!parse_message(data, size, records, error)) {
        check(!error.empty(), "a refusal without a reason");
        check(records.empty(), "records written on a refusal");
        return 0;
    }
    check(!records.empty(), "a message without records");
    for (const Record &r : records) {
        const Decoded d = decode(r);
        if (d.kind == Decoded::kUri) check(valid_utf8(d.uri), "a URI shown that is not UTF-8");
        if (d.kind == Decoded::kText) check(valid_utf8(d.text), "a text shown that is not UTF-8");
        check_terminal_text(r.type.data(), r.type.size());
    }
    // What ulc would write of these records is a message that parses to the same records.
    const Bytes again = encode_message(records);
    std::vector<Record> back;
    check(parse_message(again, back, error), "the records encode to a message that does not parse");
    check(back == records, "the records do not survive encoding");
    return 0;
}
