#include "ndef_tag.h"

#include <algorithm>

namespace cardwork::ndef {
namespace {

uint8_t area_page(size_t byte) { return static_cast<uint8_t>(kFirstDataPage + byte / 4); }

Page page_of(const Area &area, uint8_t page) {
    const size_t at = static_cast<size_t>(page - kFirstDataPage) * 4;
    return {area[at], area[at + 1], area[at + 2], area[at + 3]};
}

}  // namespace

CcState cc_state(const Page &cc) {
    if (cc == Page{0, 0, 0, 0}) return CcState::kBlank;
    // Major version 1 is the mapping this tool speaks; a reader refuses any other.
    if (cc[0] == kCcMagic && (cc[1] >> 4) == 1) return CcState::kFormatted;
    return CcState::kOther;
}

Cc cc_info(const Page &cc) {
    Cc c;
    c.data_area = std::min<size_t>(static_cast<size_t>(cc[2]) * 8, kDataAreaSize);
    c.read_free = (cc[3] >> 4) == 0;
    c.write_free = (cc[3] & 0x0F) == 0;
    c.read_only = (cc[3] & 0x0F) == kWriteAccessReadOnly;
    return c;
}

TlvScan scan_tlvs(const Area &area, size_t area_size) {
    TlvScan s;
    area_size = std::min(area_size, kDataAreaSize);
    size_t at = 0;
    while (at < area_size) {
        const uint8_t t = area[at];
        if (t == kTlvNull) {
            ++at;
            continue;
        }
        if (t == kTlvTerminator) {
            s.result = TlvScan::kNoNdef;
            s.tlv = at;
            return s;
        }
        // Every other TLV has a length: one byte, or FF and two bytes, most significant first.
        if (at + 1 >= area_size) {
            s.error = "the TLV at byte " + std::to_string(at) + " has no length";
            return s;
        }
        size_t length = area[at + 1];
        size_t value = at + 2;
        if (length == 0xFF) {
            if (at + 3 >= area_size) {
                s.error = "the TLV at byte " + std::to_string(at) + " has a cut-short length";
                return s;
            }
            length = (static_cast<size_t>(area[at + 2]) << 8) | area[at + 3];
            value = at + 4;
        }
        if (length > area_size - value) {
            s.error = "the TLV at byte " + std::to_string(at) + " (type 0x" + "0123456789ABCDEF"[t >> 4] +
                      "0123456789ABCDEF"[t & 15] + ") declares " + std::to_string(length) +
                      " bytes, more than the data area holds after it (" + std::to_string(area_size - value) + ")";
            return s;
        }
        if (t == kTlvNdef) {
            s.result = TlvScan::kNdef;
            s.tlv = at;
            s.value = value;
            s.length = length;
            return s;
        }
        // Lock and memory control TLVs, proprietary and unknown ones: skipped as a reader does.
        at = value + length;
    }
    s.result = TlvScan::kNoNdef;
    s.tlv = area_size;
    return s;
}

size_t room_for_message(size_t tlv, size_t area_size) {
    area_size = std::min(area_size, kDataAreaSize);
    return tlv + 2 <= area_size ? area_size - tlv - 2 : 0;
}

namespace {

// The writes that turn `area` into `target`, where the NDEF TLV sits at byte `tlv`, in the
// NDEF write procedure's order (see plan_message).
std::vector<PageWrite> writes_towards(const Area &area, const Area &target, size_t tlv) {
    std::vector<PageWrite> plan;
    if (target == area) return plan;  // the card holds it already
    Area now = area;
    auto write = [&](uint8_t page, const Page &data) {
        if (page_of(now, page) == data) return;
        plan.push_back({page, data});
        std::copy(data.begin(), data.end(), now.begin() + static_cast<std::ptrdiff_t>((page - kFirstDataPage) * 4));
    };
    const uint8_t length_page = area_page(tlv + 1);
    const uint8_t tag_page = area_page(tlv);
    // 1. Length 0 first: from here until the last step a reader finds an empty message.
    Page emptied = page_of(target, length_page);
    emptied[(tlv + 1) % 4] = 0;
    write(length_page, emptied);
    // 2. The TLV's tag, when it sits in the page before (only after its length reads 0).
    if (tag_page != length_page) write(tag_page, page_of(target, tag_page));
    // 3. The message and the terminator.
    for (uint8_t p = kFirstDataPage; p <= kLastDataPage; ++p) {
        if (p != length_page) write(p, page_of(target, p));
    }
    // 4. The real length, in one page write: the new message appears at once.
    write(length_page, page_of(target, length_page));
    return plan;
}

// The area with `message` in an NDEF TLV at `tlv` and the terminator after it when it is inside
// `area_size`; returns the end of what was placed. The caller has checked the room.
size_t place_message(Area &target, size_t tlv, const Bytes &message, size_t area_size) {
    target[tlv] = kTlvNdef;
    target[tlv + 1] = static_cast<uint8_t>(message.size());
    std::copy(message.begin(), message.end(), target.begin() + static_cast<std::ptrdiff_t>(tlv + 2));
    size_t end = tlv + 2 + message.size();
    if (end < area_size) target[end++] = kTlvTerminator;
    return end;
}

std::string too_big(const Bytes &message, size_t room, size_t area_size, size_t tlv) {
    std::string s = "the message is " + std::to_string(message.size()) + " bytes; the tag holds at most " +
                    std::to_string(room);
    s += " (its capability container declares a data area of " + std::to_string(area_size) + " bytes";
    if (tlv > 0) s += ", and the NDEF TLV's place is byte " + std::to_string(tlv) + " of it";
    return s + ")";
}

}  // namespace

MessagePlan plan_message(const Page &cc, const Area &area, const Bytes &message) {
    MessagePlan p;
    p.after = area;
    if (cc_state(cc) != CcState::kFormatted) {
        p.result = MessagePlan::kNotFormatted;
        p.error = "the card is not formatted for NDEF";
        return p;
    }
    const Cc info = cc_info(cc);
    p.area_size = info.data_area;
    if (info.read_only || !info.write_free) {
        p.result = MessagePlan::kReadOnly;
        p.error = "the capability container refuses writing";
        return p;
    }
    const TlvScan scan = scan_tlvs(area, p.area_size);
    if (scan.result == TlvScan::kMalformed) {
        p.result = MessagePlan::kMalformed;
        p.error = scan.error;
        return p;
    }
    p.tlv = scan.tlv;
    p.room = room_for_message(p.tlv, p.area_size);
    if (p.tlv + 2 > p.area_size || message.size() > p.room) {
        p.result = MessagePlan::kTooBig;
        p.error = p.tlv + 2 > p.area_size
                      ? "the data area that the capability container declares (" + std::to_string(p.area_size) +
                            " bytes) has no room left for an NDEF message TLV after byte " + std::to_string(p.tlv)
                      : too_big(message, p.room, p.area_size, p.tlv);
        return p;
    }
    p.end = place_message(p.after, p.tlv, message, p.area_size);
    p.writes = writes_towards(area, p.after, p.tlv);
    p.result = MessagePlan::kPlanned;
    return p;
}

bool plan_message(const Area &area, size_t tlv, const Bytes &message, std::vector<PageWrite> &plan,
                  std::string &error) {
    const size_t room = room_for_message(tlv);
    if (message.size() > room) {
        error = "the message is " + std::to_string(message.size()) + " bytes; the tag holds at most " +
                std::to_string(room);
        return false;
    }
    Area target = area;
    place_message(target, tlv, message, kDataAreaSize);
    plan = writes_towards(area, target, tlv);
    return true;
}

Area apply_plan(Area area, const std::vector<PageWrite> &plan) {
    for (const PageWrite &w : plan) {
        if (w.page < kFirstDataPage || w.page > kLastDataPage) continue;
        std::copy(w.data.begin(), w.data.end(), area.begin() + static_cast<std::ptrdiff_t>((w.page - kFirstDataPage) * 4));
    }
    return area;
}

TagMessage read_message(const Page &cc, const Area &area) {
    TagMessage m;
    if (cc_state(cc) != CcState::kFormatted) {
        m.result = TagMessage::kNotFormatted;
        m.error = cc == Page{0, 0, 0, 0} ? "the card is not formatted for NDEF (page 3 is blank)"
                                         : "the card is not formatted for NDEF (page 3 holds no capability container "
                                           "of mapping version 1)";
        return m;
    }
    const Cc info = cc_info(cc);
    if (!info.read_free) {
        m.result = TagMessage::kReadProtected;
        m.error = "the capability container says the tag is not readable without a proprietary method";
        return m;
    }
    const TlvScan s = scan_tlvs(area, info.data_area);
    if (s.result == TlvScan::kMalformed) {
        m.result = TagMessage::kMalformedTlv;
        m.error = "malformed TLV: " + s.error;
        return m;
    }
    if (s.result == TlvScan::kNoNdef) {
        m.result = TagMessage::kMalformedTlv;
        m.error = "the data area holds no NDEF message TLV";
        return m;
    }
    m.message.assign(area.begin() + static_cast<std::ptrdiff_t>(s.value),
                     area.begin() + static_cast<std::ptrdiff_t>(s.value + s.length));
    if (s.length == 0) {
        m.result = TagMessage::kEmpty;
        m.error = "the NDEF message is empty";
        return m;
    }
    std::string error;
    if (!parse_message(m.message, m.records, error)) {
        m.result = TagMessage::kMalformedMessage;
        m.error = "malformed NDEF message: " + error;
        return m;
    }
    m.result = TagMessage::kMessage;
    return m;
}

FormatNeed plan_format(const Page &cc, const Area &area, std::vector<PageWrite> &plan) {
    plan.clear();
    const CcState state = cc_state(cc);
    if (state == CcState::kOther || (state == CcState::kFormatted && !cc_is_ours(cc))) return FormatNeed::kRefuse;
    if (state == CcState::kFormatted && scan_tlvs(area, cc_info(cc).data_area).result == TlvScan::kNdef) {
        return FormatNeed::kAlready;
    }
    plan.push_back({kFirstDataPage, kEmptyNdefPage});
    if (state == CcState::kBlank) plan.push_back({kPageCc, kCc});
    return FormatNeed::kWrite;
}

std::vector<PageWrite> plan_lock(const Page &page2, const Page &cc, const Page &page28) {
    std::vector<PageWrite> plan;
    if ((cc[3] & 0x0F) != kWriteAccessReadOnly) {
        plan.push_back({kPageCc, {cc[0], cc[1], cc[2], static_cast<uint8_t>(cc[3] | kWriteAccessReadOnly)}});
    }
    // Lock byte 2: the three lock bits of pages 0x10-0x1B and 0x1C-0x27 and their two
    // block-locking bits. Lock byte 3 (counter, configuration, key) is not the data area's.
    if (page28[0] != 0xFF) plan.push_back({card_layout::kPageDynLock, {0xFF, 0x00, 0x00, 0x00}});
    // Bytes 0-1 of page 2 (BCC1, internal) are not written by the card; they are sent as read.
    if (page2[2] != 0xFF || page2[3] != 0xFF) plan.push_back({card_layout::kPageLock, {page2[0], page2[1], 0xFF, 0xFF}});
    return plan;
}

}  // namespace cardwork::ndef
