#include "ndef_card.h"

#include <algorithm>
#include <cstring>

#include "card_layout.h"
#include "hex.h"
#include "session.h"
#include "zeltacore_ex.h"

namespace cardwork::ndef {
namespace {

using card_layout::kPageAuth0;
using card_layout::kPageAuth1;
constexpr uint8_t kProtectFrom = card_layout::kPageOtp;  // the capability container and up
constexpr size_t kPagesPerRead = 4;

// The first page of `first`..`last` that `m` lacks, or 0 when it has them all.
uint8_t missing_page(const PagesRead &m, unsigned first, unsigned last) {
    for (unsigned p = first; p <= last; ++p) {
        if (!m.have(static_cast<uint8_t>(p))) return static_cast<uint8_t>(p);
    }
    return 0;
}

ReadResult missing(const PagesRead &m, uint8_t page) {
    ReadResult res;
    res.failed_page = page;
    // A page never asked for: the reading ended at a refusal before it, whose status says why.
    res.status = m.status[page] != ULC_OK ? m.status[page] : Status{ZELTACORE_NAK};
    return res;
}

// Reads on to page `last` and takes what the area gained.
ReadResult read_pages_to(ReaderInstance r, TagPages &tag, unsigned last) {
    read_memory_to(r, std::nullopt, tag.pages, last);
    if (const uint8_t p = missing_page(tag.pages, kFirstDataPage + tag.area_read / 4, last); p != 0) {
        return missing(tag.pages, p);
    }
    // Every area page read so far, the rest of the last READ's included.
    for (unsigned p = kFirstDataPage + tag.area_read / 4; p <= kLastDataPage && tag.pages.have(static_cast<uint8_t>(p));
         ++p) {
        std::memcpy(tag.area.data() + 4 * (p - kFirstDataPage), tag.pages.page(static_cast<uint8_t>(p)), 4);
        tag.area_read = 4 * (p - kFirstDataPage + 1);
    }
    return {};
}

// True when the TLVs of the first `known` bytes tell a reader all it needs: the NDEF TLV whole,
// or a terminator.
bool walk_done(const Area &area, size_t known) {
    const TlvScan s = scan_tlvs(area, known);
    return s.result == TlvScan::kNdef || (s.result == TlvScan::kNoNdef && s.tlv < known);
}

}  // namespace

ReadResult read_tag(ReaderInstance r, TagPages &out, size_t area_bytes, bool lock_bytes) {
    out = TagPages{};
    read_memory_to(r, std::nullopt, out.pages, kPageCc);
    if (const uint8_t p = missing_page(out.pages, card_layout::kPageLock, kPageCc); p != 0 || !out.pages.have(0)) {
        return missing(out.pages, p);
    }
    std::memcpy(out.page2.data(), out.pages.page(card_layout::kPageLock), 4);
    std::memcpy(out.cc.data(), out.pages.page(kPageCc), 4);
    const bool formatted = cc_state(out.cc) == CcState::kFormatted;
    // A reader stops at a page 3 that is no capability container; ndef lock reads on regardless.
    if (!formatted && !lock_bytes) return {};
    const size_t declared = formatted ? cc_info(out.cc).data_area : kDataAreaSize;
    while (out.area_read < declared && !walk_done(out.area, out.area_read)) {
        const unsigned next = kFirstDataPage + static_cast<unsigned>(out.area_read / 4) + kPagesPerRead - 1;
        if (ReadResult res = read_pages_to(r, out, next); res.status != ULC_OK) return res;
    }
    if (ReadResult res = read_tag_area(r, out, lock_bytes ? kDataAreaSize : area_bytes); res.status != ULC_OK) {
        return res;
    }
    if (lock_bytes) {
        read_memory_to(r, std::nullopt, out.pages, card_layout::kPageDynLock);
        if (!out.pages.have(card_layout::kPageDynLock)) return missing(out.pages, card_layout::kPageDynLock);
        std::memcpy(out.page28.data(), out.pages.page(card_layout::kPageDynLock), 4);
    }
    return {};
}

ReadResult read_tag_area(ReaderInstance r, TagPages &tag, size_t area_bytes) {
    area_bytes = std::min(area_bytes, kDataAreaSize);
    if (tag.area_read >= area_bytes) return {};
    return read_pages_to(r, tag, kFirstDataPage + static_cast<unsigned>((area_bytes + 3) / 4) - 1);
}

WriteResult write_pages(ReaderInstance r, const std::vector<PageWrite> &plan) {
    WriteResult res;
    for (const PageWrite &w : plan) {
        const Status s = ZELTAx_MifUlC_Write4(r, w.page, w.data.data());
        if (s != ULC_OK) {
            res.status = s;
            res.failed_page = w.page;
            return res;
        }
        ++res.done;
    }
    return res;
}

MessageWrite write_message(ReaderInstance r, const Bytes &message) {
    MessageWrite m;
    m.read = read_tag(r, m.before);
    if (m.read.status != ULC_OK) return m;
    // The TLV's place is known from the walk; the plan then needs the pages it changes.
    MessagePlan first = plan_message(m.before.cc, m.before.area, message);
    if (first.result == MessagePlan::kPlanned) {
        m.read = read_tag_area(r, m.before, first.tlv + 2 + message.size() + 1);
        if (m.read.status != ULC_OK) return m;
        first = plan_message(m.before.cc, m.before.area, message);
    }
    m.plan = std::move(first);
    m.error = m.plan.error;
    switch (m.plan.result) {
    case MessagePlan::kNotFormatted: m.stage = MessageWrite::kNotFormatted; return m;
    case MessagePlan::kReadOnly: m.stage = MessageWrite::kReadOnly; return m;
    case MessagePlan::kMalformed: m.stage = MessageWrite::kMalformed; return m;
    case MessagePlan::kTooBig: m.stage = MessageWrite::kTooBig; return m;
    case MessagePlan::kPlanned: break;
    }
    m.planned = m.plan.writes.size();
    m.stage = MessageWrite::kWrite;
    m.write = write_pages(r, m.plan.writes);
    if (m.write.status == ULC_OK) m.stage = MessageWrite::kDone;
    return m;
}

Status read_auth_config(ReaderInstance r, uint8_t &auth0, uint8_t &auth1) {
    uint8_t config[16];
    const Status s = ZELTAx_MifUlC_Read(r, kPageAuth0, config);
    if (s != ULC_OK) return s;
    auth0 = config[0];
    auth1 = config[4];
    return ULC_OK;
}

ProtectResult write_and_protect(ReaderInstance r, const Key &current, const Key &next, const Bytes &message,
                                const uint8_t *uid) {
    ProtectResult p;
    // Writing needs the key once the tag is protected, and a rerun may find the new key or a mix.
    CardPresence presence;
    if (uid != nullptr) {
        presence.uid_known = true;
        std::memcpy(presence.uid, uid, sizeof presence.uid);
    }
    p.opened_with = authenticate_any(r, current, next, presence);
    if (p.opened_with == KeyState::kNone) return p;

    p.stage = ProtectResult::kMessage;
    p.message = write_message(r, message);
    if (p.message.stage != MessageWrite::kDone) return p;

    p.stage = ProtectResult::kProtection;
    uint8_t config[16];
    p.protection_status = ZELTAx_MifUlC_Read(r, kPageAuth0, config);
    if (p.protection_status != ULC_OK) return p;
    if (config[0] != kProtectFrom || (config[4] & card_layout::kAuth1WriteOnly) == 0) {
        p.protection_status = write_protection(r, kProtectFrom, card_layout::kAuth1WriteOnly, config);
        if (p.protection_status != ULC_OK) return p;
        p.protection_written = true;
    }

    p.stage = ProtectResult::kKey;
    p.key = safe_change_key(r, current, next, uid);
    if (!p.key.ok()) return p;

    // As a phone sees it: selected afresh (no authentication), nothing but READs.
    p.stage = ProtectResult::kCheck;
    Status s = ZELTAx_A_SelectAgain(r, 0, 0);
    TagPages seen;
    p.check_read = read_tag(r, seen);
    if (s != ULC_OK && p.check_read.status == ULC_OK) p.check_read.status = s;
    if (p.check_read.status != ULC_OK) {
        p.check_error = "reading the tag without a key failed";
        return p;
    }
    p.check = read_message(seen.cc, seen.area);
    if (p.check.result != TagMessage::kMessage || p.check.message != message) {
        p.check_error = p.check.result == TagMessage::kMessage ? "the tag holds another message than the one written"
                                                               : p.check.error;
        return p;
    }
    // The pages a reader walks hold what the plan put there.
    const MessagePlan &plan = p.message.plan;
    for (size_t i = 0; i < std::min(plan.end, seen.area_read); ++i) {
        if (seen.area[i] != plan.after[i]) {
            p.check_error = "page " + page_hex(static_cast<unsigned>(kFirstDataPage + i / 4)) +
                            " does not hold what was written";
            return p;
        }
    }
    s = read_auth_config(r, p.auth0, p.auth1);
    if (s != ULC_OK) {
        p.check_read.status = s;
        p.check_read.failed_page = kPageAuth0;
        p.check_error = "reading AUTH0 and AUTH1 without a key failed";
        return p;
    }
    if (p.auth0 != kProtectFrom || (p.auth1 & card_layout::kAuth1WriteOnly) == 0) {
        p.check_error = "AUTH0 and AUTH1 do not protect the tag as written";
        return p;
    }
    p.stage = ProtectResult::kDone;
    return p;
}

}  // namespace cardwork::ndef
