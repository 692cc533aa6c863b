#include "ndef_card.h"

#include <cstring>

#include "card_layout.h"
#include "session.h"
#include "zeltacore_ex.h"

namespace cardwork::ndef {
namespace {

using card_layout::kPageAuth0;
using card_layout::kPageAuth1;
constexpr uint8_t kProtectFrom = card_layout::kPageOtp;  // the capability container and up

}  // namespace

ReadResult read_tag(ReaderInstance r, TagPages &out) {
    ReadResult res;
    uint8_t bytes[4 * 40];
    // Pages 2 to 0x29 in ten READs; pages 0x29 and beyond are not used.
    for (uint8_t i = 0; i < 10; ++i) {
        const uint8_t page = static_cast<uint8_t>(card_layout::kPageLock + 4 * i);
        const Status s = ZELTAx_MifUlC_Read(r, page, bytes + 16 * i);
        if (s != ULC_OK) {
            res.status = s;
            res.failed_page = page;
            return res;
        }
    }
    std::memcpy(out.page2.data(), bytes, 4);
    std::memcpy(out.cc.data(), bytes + 4, 4);
    std::memcpy(out.area.data(), bytes + 8, kDataAreaSize);
    std::memcpy(out.page28.data(), bytes + 8 + kDataAreaSize, 4);
    return res;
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
    if (cc_state(m.before.cc) != CcState::kFormatted) {
        m.stage = MessageWrite::kNotFormatted;
        return m;
    }
    const Cc cc = cc_info(m.before.cc);
    if (cc.read_only || !cc.write_free) {
        m.stage = MessageWrite::kReadOnly;
        return m;
    }
    const TlvScan scan = scan_tlvs(m.before.area, cc.data_area);
    if (scan.result == TlvScan::kMalformed) {
        m.stage = MessageWrite::kMalformed;
        m.error = scan.error;
        return m;
    }
    // No NDEF TLV yet: it takes the terminator's place (or the end of what the container declares).
    std::vector<PageWrite> plan;
    if (scan.tlv >= kDataAreaSize - 1 || !plan_message(m.before.area, scan.tlv, message, plan, m.error)) {
        if (m.error.empty()) m.error = "the data area has no room left for an NDEF message TLV";
        m.stage = MessageWrite::kTooBig;
        return m;
    }
    m.planned = plan.size();
    m.stage = MessageWrite::kWrite;
    m.write = write_pages(r, plan);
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
