// The card as an NFC Forum Type 2 Tag: the capability container in page 3, the TLV area from
// page 4 to 0x27, and the plans that change them a page at a time so that a card pulled at any
// moment holds something a phone reads right.
//
// References: the NFC Forum document "Type 2 Tag Operation" (1.1: 2.1.3 the capability
// container, 2.2 the dynamic memory layout and its default lock bytes, 2.3 the TLV blocks,
// 6.4.3 the NDEF write procedure) and nfcpy's src/nfc/tag/tt2.py (read_tlv, _write_ndef_data,
// _protect) and tt2_nxp.py (MifareUltralightC: "up to 142 byte NDEF message data").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "card_layout.h"
#include "ndef_message.h"

namespace cardwork::ndef {

using Page = std::array<uint8_t, 4>;

// Capability container: magic E1, mapping version 1.0, 0x12 * 8 = 144 bytes of data area (pages
// 4 to 0x27, up to the dynamic lock bytes in page 0x28, where the default layout puts them),
// read and write access 0 (free).
inline constexpr uint8_t kPageCc = card_layout::kPageOtp;
inline constexpr Page kCc = {0xE1, 0x10, 0x12, 0x00};
inline constexpr uint8_t kCcMagic = 0xE1;
inline constexpr uint8_t kWriteAccessReadOnly = 0x0F;  // the low nibble of the access byte
inline constexpr uint8_t kFirstDataPage = card_layout::kFirstUserPage;
inline constexpr uint8_t kLastDataPage = card_layout::kLastUserPage;
inline constexpr size_t kDataAreaSize = 4u * (kLastDataPage - kFirstDataPage + 1);  // 144
// The NDEF TLV at page 4 with a one-byte length: 03 LL and the message fill the area (no room
// is needed for the terminator TLV, which is then left out).
inline constexpr size_t kMaxMessage = kDataAreaSize - 2;  // 142

inline constexpr uint8_t kTlvNull = 0x00, kTlvLockControl = 0x01, kTlvMemoryControl = 0x02, kTlvNdef = 0x03,
                         kTlvProprietary = 0xFD, kTlvTerminator = 0xFE;

// Page 3 as `ulc ndef format` sees it.
enum class CcState {
    kBlank,      // all zero: format can write it
    kFormatted,  // E1, version 1.x: an NDEF tag (what the rest of the bytes say is in Cc below)
    kOther,      // other OTP bits: format refuses, since they can never be cleared
};
CcState cc_state(const Page &cc);
// True when page 3 holds exactly what format writes (so a rerun writes nothing).
inline bool cc_is_ours(const Page &cc) { return cc == kCc; }

// What a capability container tells a reader.
struct Cc {
    size_t data_area = 0;       // bytes, as declared (byte 2 * 8), capped at this card's 144
    bool read_free = false;     // read access nibble 0
    bool write_free = false;    // write access nibble 0
    bool read_only = false;     // write access nibble F
};
Cc cc_info(const Page &cc);

// The data area, pages 4 to 0x27, as read from the card.
using Area = std::array<uint8_t, kDataAreaSize>;

// Where the NDEF message TLV is, walking the TLVs from the start of the area as a reader does.
struct TlvScan {
    enum Result {
        kNdef,       // an NDEF message TLV at `tlv`: its value at `value`, `length` bytes
        kNoNdef,     // a terminator TLV at `tlv`, or the area's end (`tlv` = the end), before any NDEF TLV
        kMalformed,  // `error` says what: a TLV that runs past the area
    } result = kMalformed;
    size_t tlv = 0;
    size_t value = 0;
    size_t length = 0;
    std::string error;
};
// `area_size`: the bytes of `area` the capability container declares (at most kDataAreaSize).
TlvScan scan_tlvs(const Area &area, size_t area_size = kDataAreaSize);

// One WRITE of one page.
struct PageWrite {
    uint8_t page;
    Page data;
    bool operator==(const PageWrite &) const = default;
};

// What writing `message` does to a tag: the one plan that the writer carries out and that every
// check after a write compares the card with.
struct MessagePlan {
    enum Result {
        kPlanned,       // `writes` put the message there (none: the tag holds it already)
        kNotFormatted,  // page 3 holds no capability container
        kReadOnly,      // the container refuses writing (ndef lock, or a write access not free)
        kMalformed,     // the TLV area is not one a reader can walk (error)
        kTooBig,        // the message does not fit from the NDEF TLV's place (error names both sizes)
    } result = kNotFormatted;
    size_t area_size = 0;  // the data area the capability container declares, in bytes
    size_t tlv = 0;        // the NDEF TLV's byte in the area: where one is, else the terminator's place
    size_t room = 0;       // the largest message that fits there
    // The TLV and the terminator (when there is room for it) end before this byte: the bytes a
    // reader of the new message walks. The bytes after it are kept as they were.
    size_t end = 0;
    std::vector<PageWrite> writes;
    Area after{};  // the data area once `writes` are done: what the tag holds after the write
    std::string error;
};
// Plans `message` into the tag whose page 3 is `cc` and whose data area is `area` (as read: at
// least up to the bytes the plan changes). Room and placement come from the capability
// container: the message goes into the NDEF TLV that a reader finds in the declared area, or in
// place of its terminator, and must fit before the declared area's end. The writes follow the
// NDEF write procedure: first the page of the TLV's length byte with length 0 (and whatever of
// the new message it holds), then the TLV's tag page if that is another page, then every other
// page that changes, in rising order, and last the length page with the real length. Pages that
// already hold what they must are not written: a rerun on a card that holds the message writes
// nothing. The terminator TLV follows the message when the declared area has room; the bytes
// after it stay as they were (nothing is cleared that a reader does not walk).
MessagePlan plan_message(const Page &cc, const Area &area, const Bytes &message);

// The older form, for a data area of the card's full 144 bytes and a TLV place the caller found;
// kept for its callers. False, with both sizes in `error`, when the message does not fit.
bool plan_message(const Area &area, size_t tlv, const Bytes &message, std::vector<PageWrite> &plan,
                  std::string &error);
// The room for a message from byte `tlv` on (one-byte TLV length) in a data area of `area_size`.
size_t room_for_message(size_t tlv, size_t area_size = kDataAreaSize);

// The area after `plan` is carried out.
Area apply_plan(Area area, const std::vector<PageWrite> &plan);

// The message in `area`, or why there is none: for reading a tag. `cc` is page 3.
struct TagMessage {
    enum Result { kMessage, kEmpty, kNotFormatted, kReadProtected, kMalformedTlv, kMalformedMessage } result =
        kNotFormatted;
    Bytes message;                // kMessage and kMalformedMessage: the TLV's value
    std::vector<Record> records;  // kMessage
    std::string error;            // what is wrong, for every result but kMessage
};
TagMessage read_message(const Page &cc, const Area &area);

// `ndef format`: what it does to a card with this page 3 and data area.
enum class FormatNeed {
    kWrite,    // `plan` formats it
    kAlready,  // page 3 holds the container and the area an NDEF TLV: nothing to write
    kRefuse,   // page 3 holds other OTP bits, which can never be cleared
};
// The empty NDEF message TLV and the terminator at page 4 first, then the container in page 3:
// a card pulled in between is still blank to a reader, and a rerun finishes it. A card whose
// page 3 is formatted but whose area holds no NDEF TLV gets the TLV alone.
FormatNeed plan_format(const Page &cc, const Area &area, std::vector<PageWrite> &plan);
inline constexpr Page kEmptyNdefPage = {kTlvNdef, 0x00, kTlvTerminator, 0x00};

// `ndef lock`: page 3 with the write access nibble F, then the dynamic lock bits of the data
// area (page 0x28 byte 0: pages 0x10 to 0x27 and their block-locking bits), then the static lock
// bits (page 2 bytes 2-3: page 3 and pages 4 to 0x0F and their block-locking bits). The card ORs
// what is written into these pages. The capability container goes first, since the static lock
// bits make page 3 read-only. Pages that already hold every bit are left out.
std::vector<PageWrite> plan_lock(const Page &page2, const Page &cc, const Page &page28);

}  // namespace cardwork::ndef
