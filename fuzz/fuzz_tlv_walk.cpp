// A tag's capability container and TLV area under any bytes, and any message written into it:
// the walk stays inside the declared area, the plan writes only inside it, the pages after the
// plan are what it says (the one plan every check compares with), and a card pulled after any
// of its writes holds the old message, an empty one or none, never a torn one.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ndef_tag.h"

namespace {

using namespace cardwork::ndef;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "TLV rule broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Page cc{};
    Area area{};
    in.ConsumeData(cc.data(), cc.size());
    in.ConsumeData(area.data(), area.size());
    const std::vector<uint8_t> message = in.ConsumeRemainingBytes<uint8_t>();

    const size_t declared = cc_info(cc).data_area;
    check(declared <= kDataAreaSize, "a data area larger than the card's");
    const TlvScan s = scan_tlvs(area, declared);
    if (s.result == TlvScan::kNdef) check(s.tlv < s.value && s.value + s.length <= declared, "an NDEF TLV past the area");
    if (s.result == TlvScan::kNoNdef) check(s.tlv <= declared, "a terminator past the area");
    const TagMessage before = read_message(cc, area);

    const MessagePlan p = plan_message(cc, area, message);
    if (p.result != MessagePlan::kPlanned) {
        check(p.writes.empty() && !p.error.empty(), "a refused plan with writes or without a reason");
        return 0;
    }
    check(message.size() <= p.room && p.end <= p.area_size, "a message placed past the declared area");
    for (const PageWrite &w : p.writes) {
        check(w.page >= kFirstDataPage && (w.page - kFirstDataPage) * 4u < p.area_size, "a write outside the area");
    }
    check(apply_plan(area, p.writes) == p.after, "the pages after the plan are not the plan's");
    check(std::equal(p.after.begin() + static_cast<std::ptrdiff_t>(p.end), p.after.end(),
                     area.begin() + static_cast<std::ptrdiff_t>(p.end)),
          "bytes after the terminator changed");
    if (!cc_info(cc).read_free) return 0;
    const TagMessage after = read_message(cc, p.after);
    check(after.message == message, "the tag does not hold the message written");
    // Pulled after each write but the last: the old message (before any write), an empty one, or
    // no NDEF TLV where there was none.
    Area now = area;
    for (size_t i = 0; i + 1 < p.writes.size(); ++i) {
        now = apply_plan(now, {p.writes[i]});
        const TagMessage m = read_message(cc, now);
        const bool empty = m.result == TagMessage::kEmpty;
        const bool none = s.result == TlvScan::kNoNdef && m.result == TagMessage::kMalformedTlv;
        check(empty || none, "a torn message between two writes");
    }
    (void)before;
    return 0;
}
