// The two kinds of PC/SC contactless reader, as APDUs: an ACR122U-class reader (a PN532 behind
// pseudo-APDUs) and a PC/SC 2.02 part 3 reader (the transparent exchange). No PC/SC calls here:
// everything goes through a Link, so the framing can be followed without a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zeltacore_ex.h"

namespace zeltacore_pcsc {

using Bytes = std::vector<uint8_t>;

enum class Kind { kAcr122, kPart3 };

// Carries one APDU to the reader. Returns 0 and the whole response (status word included), or a
// driver status for a PC/SC failure (card removed, service stopped, ...).
class Link {
public:
    virtual ~Link() = default;
    virtual Status transmit(const Bytes &apdu, Bytes &response) = 0;
};

// What came back from the card for one frame.
struct CardAnswer {
    // kWriteNotAcked: a WRITE was answered with a frame, where only ACK or NAK can come.
    enum class Type { kNone, kAck, kNak, kCrcError, kFrame, kWriteNotAcked } type = Type::kNone;
    Bytes bytes;  // kFrame: the answer followed by its CRC_A as received (or computed, see below)
};

// The state a reader keeps between exchanges.
struct Session {
    Kind kind = Kind::kPart3;
    // ACR122U-class: the PN532's RX mode register as the reader had it before the first begin;
    // read once, so that a reconnection cannot save the driver's own value over it.
    bool have_saved_rx_mode = false;
    uint8_t saved_rx_mode = 0x80;
    // ACR122U-class: the RX mode as an activation leaves it (speed and framing of 106 kbps type
    // A, which every activation sets alike), read after the first one; later ones only write it.
    bool have_active_rx_mode = false;
    uint8_t active_rx_mode = 0x80;
    bool reader_checks_crc = false;   // part 3: the reader strips CRC_A; the driver then adds it
};

// The longest payload (frame without CRC_A) each kind of reader can carry in one short APDU:
// ACR122U-class Lc = D4 42 + payload; part 3 Lc = 95, a long-form length (81 LL) and the payload.
inline constexpr size_t kMaxPayloadAcr122 = 255 - 2;
inline constexpr size_t kMaxPayloadPart3 = 255 - 3;

// Probes the reader: a part 3 reader starts a transparent session, an ACR122U-class reader
// answers GetFirmwareVersion. ZELTACORE_ERR_READER when it is neither.
Status probe_kind(Link &link, Kind &kind);

// Prepares the reader, at open and after each reconnection. ACR122U-class: saves the PN532's
// receive mode the first time (select_card then sets the CRC mode after each activation); part 3:
// starts the session (again) and sets its flags so that answers keep their CRC_A and 4-bit answers
// are visible, falling back to the reader's own check when it refuses them.
Status begin(Link &link, Session &s);
// Undoes begin: the register as the reader had it, the part 3 session ended.
void end(Link &link, const Session &s);
// Re-activates the card (InListPassiveTarget / switch protocol to ISO 14443-A layer 3) and puts
// the card's UID into `uid` (the activation's answer / GET DATA). ACR122U-class: then turns the
// receive-CRC check off again, as the activation turned it on. ZELTACORE_ERR_NO_CARD when no
// card answers.
Status select_card(Link &link, Session &s, Bytes &uid);
// Sends `payload` (the reader adds CRC_A) and decodes the card's answer. A payload longer than
// the kind can carry is ZELTACORE_ERR_ARGUMENT, and nothing is sent.
Status transceive(Link &link, const Session &s, std::span<const uint8_t> payload, CardAnswer &out);

// The answer as ZELTAx_A_Exchange hands it over: a frame with a valid CRC_A into
// answer[0 .. *answer_len) (capacity *answer_len), ACK -2, NAK -22, no answer, CRC, overflow,
// and a WRITE not acknowledged.
Status deliver(const CardAnswer &a, uint8_t *answer, uint16_t *answer_len);

// BER-TLV lengths as ISO/IEC 8825-1 writes them: one byte below 128, else 81 LL or 82 HH LL.
void append_ber_length(Bytes &out, size_t length);
// Reads one BER-TLV (tag of one or more bytes, short or long-form length) at `pos`; on success
// sets the tag, the value's offset and length, and moves `pos` past it. False when it runs past
// the end or uses an indefinite or over-long length.
bool read_ber_tlv(std::span<const uint8_t> data, size_t &pos, uint32_t &tag, size_t &value_at, size_t &length);

// True for the ATR of a contactless storage card named Ultralight C (00 3A) or Ultralight (00 03).
bool atr_is_ultralight(std::span<const uint8_t> atr);

}  // namespace zeltacore_pcsc
