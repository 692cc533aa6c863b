// NDEF on the card through a reader: reading the tag, writing a message by the plan of
// ndef_tag.h, and the one safe step that writes a message, protects the tag against writing
// and gives it its own key. Each returns what happened; the commands say it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "keychange.h"
#include "session.h"
#include "ndef_tag.h"
#include "zelta_mifulc_ex.h"

namespace cardwork::ndef {

// The tag as read_tag read it. Pages not read are zero.
struct TagPages {
    Page page2{};   // BCC1, internal, static lock bytes
    Page cc{};      // page 3
    Area area{};    // pages 4 to 0x27: the first `area_read` bytes as read
    Page page28{};  // dynamic lock bytes, when asked for
    size_t area_read = 0;
    PagesRead pages;  // the session's reading, to read on from
};

struct ReadResult {
    Status status = ULC_OK;
    uint8_t failed_page = 0;  // the first page needed that the card refused or did not give
};
// Reads the tag as a phone does, through the session's page reader: pages 0 to 3 (the UID, the
// lock bytes, the capability container), then, on a formatted tag, the data area four pages a
// READ only as far as the TLV walk needs (to the NDEF TLV's end, the terminator, or the end of
// the area the container declares), and on to at least `area_bytes` bytes of it (a writer needs
// the pages its plan changes). `lock_bytes`: page 0x28 too, read on through the whole area.
// Without an authentication, a page that AUTH0 protects from reading is refused; the card is
// then silent until it is selected again.
ReadResult read_tag(ReaderInstance r, TagPages &out, size_t area_bytes = 0, bool lock_bytes = false);
// Reads on, on a tag read_tag read: at least `area_bytes` bytes of its data area.
ReadResult read_tag_area(ReaderInstance r, TagPages &tag, size_t area_bytes);

struct WriteResult {
    Status status = ULC_OK;
    size_t done = 0;          // writes that the card acknowledged
    uint8_t failed_page = 0;  // when status is not ULC_OK
};
// Carries out `plan` in order, stopping at the first write that fails.
WriteResult write_pages(ReaderInstance r, const std::vector<PageWrite> &plan);

// What writing a message found and did.
struct MessageWrite {
    enum Stage {
        kRead,          // reading the tag failed (read.status)
        kNotFormatted,  // no capability container: nothing written
        kReadOnly,      // the container says read-only (ndef lock): nothing written
        kMalformed,     // the TLV area is not one a reader can walk: nothing written (error)
        kTooBig,        // the message does not fit in the declared area from the NDEF TLV's place
                        // (error names both sizes): nothing written
        kWrite,         // a write failed (write)
        kDone,
    } stage = kRead;
    ReadResult read;
    WriteResult write;
    size_t planned = 0;  // page writes the plan held (0: the card held the message already)
    std::string error;
    TagPages before;     // the tag as read
    MessagePlan plan;    // what was to be written, and the data area after it (plan.after)
};
// Reads the tag and writes `message` into its NDEF TLV, only the pages that change.
MessageWrite write_message(ReaderInstance r, const Bytes &message);

// The one safe step: the message, then AUTH1 write-only and AUTH0 = 0x03 (every page from the
// capability container up, configuration and key pages included, needs the key to be written),
// then the key through the resumable key change, then a look at the tag without any key, as a
// phone sees it. The capability container's access byte is left as it is, so that phones still
// take the tag for a writable NDEF tag and read it. Each stage looks at the card first and
// writes only what is not yet there, so running it again after an interruption finishes it.
struct ProtectResult {
    enum Stage { kAuth, kMessage, kProtection, kKey, kCheck, kDone } stage = kAuth;
    KeyState opened_with = KeyState::kNone;  // the key that opened the card at the start
    MessageWrite message;
    bool protection_written = false;  // false: AUTH0 and AUTH1 were set already
    Status protection_status = ULC_OK;
    KeyChangeResult key;
    // The look without a key: the tag read as a phone reads it, and compared with the plan's
    // pages (message.plan.after) as far as a reader walks them.
    ReadResult check_read;
    TagMessage check;
    uint8_t auth0 = 0, auth1 = 0;
    std::string check_error;  // what the look found wrong
};
// `uid`, when given, is the card's UID: the key change then tells this card from another one put
// on the reader while it was away, as change-key does.
ProtectResult write_and_protect(ReaderInstance r, const Key &current, const Key &next, const Bytes &message,
                                const uint8_t *uid = nullptr);

// AUTH0 and AUTH1 as the card holds them (pages 0x2A and 0x2B, byte 0).
Status read_auth_config(ReaderInstance r, uint8_t &auth0, uint8_t &auth1);

}  // namespace cardwork::ndef
