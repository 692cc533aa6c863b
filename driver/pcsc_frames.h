// The two kinds of PC/SC contactless reader, as APDUs: an ACR122U-class reader (a PN532 behind
// pseudo-APDUs) and a PC/SC 2.02 part 3 reader (the transparent exchange). No PC/SC calls here:
// everything goes through a Link, so the framing can be followed without a reader.
#pragma once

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
    enum class Type { kNone, kAck, kNak, kCrcError, kFrame } type = Type::kNone;
    Bytes bytes;  // kFrame: the answer followed by its CRC_A as received (or computed, see below)
};

// The state a reader keeps between exchanges.
struct Session {
    Kind kind = Kind::kPart3;
    uint8_t saved_rx_mode = 0x80;     // ACR122U-class: the PN532's RX mode register before open
    bool reader_checks_crc = false;   // part 3: the reader strips CRC_A; the driver then adds it
};

// Probes the reader: a part 3 reader starts a transparent session, an ACR122U-class reader
// answers GetFirmwareVersion. ZELTACORE_ERR_READER when it is neither.
Status probe_kind(Link &link, Kind &kind);

// Makes the reader hand back every answer raw: CRC_A kept and not checked, 4-bit answers
// visible. ACR122U-class: clears the PN532's receive-CRC bit; part 3: starts the session (again)
// and sets its flags, falling back to the reader's own check when it refuses them.
Status begin(Link &link, Session &s);
// Undoes begin: the register as it was, the part 3 session ended.
void end(Link &link, const Session &s);
// Re-activates the card (InListPassiveTarget / switch protocol to ISO 14443-A layer 3).
// ZELTACORE_ERR_NO_CARD when no card answers.
Status select_card(Link &link, const Session &s);
// Sends `payload` (the reader adds CRC_A) and decodes the card's answer.
Status transceive(Link &link, const Session &s, std::span<const uint8_t> payload, CardAnswer &out);

// The answer as ZELTAx_A_Exchange hands it over: a frame with a valid CRC_A into
// answer[0 .. *answer_len) (capacity *answer_len), ACK -2, NAK -22, no answer, CRC, overflow.
Status deliver(const CardAnswer &a, uint8_t *answer, uint16_t *answer_len);

// True for the ATR of a contactless storage card named Ultralight C (00 3A) or Ultralight (00 03).
bool atr_is_ultralight(std::span<const uint8_t> atr);

}  // namespace zeltacore_pcsc
