#include "pcsc_frames.h"

#include <algorithm>
#include <cstring>

#include "crc_a.h"

namespace zeltacore_pcsc {
namespace {

// ---- Pseudo-APDUs common to both kinds ----
constexpr uint8_t kClaReader = 0xFF;
constexpr uint8_t kSw1Ok = 0x90;
constexpr uint8_t kSw2Ok = 0x00;
constexpr uint8_t kSw1MoreData = 0x61;  // old ACR122U firmware: 61 LL, then GET RESPONSE
constexpr uint8_t kInsGetResponse = 0xC0;

// ---- ACR122U-class: PN532 commands behind FF 00 00 00 Lc ----
constexpr uint8_t kInsDirect = 0x00;
constexpr uint8_t kPnHost = 0xD4;   // host to PN532
constexpr uint8_t kPnReply = 0xD5;  // PN532 to host, then the command + 1
constexpr uint8_t kPnGetFirmwareVersion = 0x02;
constexpr uint8_t kPnReadRegister = 0x06;
constexpr uint8_t kPnWriteRegister = 0x08;
constexpr uint8_t kPnInCommunicateThru = 0x42;
constexpr uint8_t kPnInListPassiveTarget = 0x4A;
constexpr uint8_t kPnBaud106TypeA = 0x00;
constexpr uint8_t kRegRxModeHigh = 0x63;  // CIU_RxMode 0x6303: bit 7 = check and strip CRC_A
constexpr uint8_t kRegRxModeLow = 0x03;
constexpr uint8_t kRxCrcEnable = 0x80;
constexpr uint8_t kPnStatusMask = 0x3F;   // bits 6-7 of the status byte are flags
constexpr uint8_t kPnOk = 0x00;
constexpr uint8_t kPnTimeout = 0x01;
constexpr uint8_t kAck4Bit = 0x0A;

// ---- Part 3: the transparent exchange, FF C2 00 P2 ----
constexpr uint8_t kInsTransparent = 0xC2;
constexpr uint8_t kP2Session = 0x00;
constexpr uint8_t kP2Transceive = 0x01;
constexpr uint8_t kP2SwitchProtocol = 0x02;
constexpr uint8_t kTagStartSession = 0x81;
constexpr uint8_t kTagEndSession = 0x82;
constexpr uint8_t kTagFlags = 0x90;
constexpr uint8_t kTagBits = 0x92;
constexpr uint8_t kTagTransceive = 0x95;
constexpr uint8_t kTagError = 0x96;
constexpr uint8_t kTagAnswer = 0x97;
constexpr uint8_t kTagSwitchProtocol = 0x8F;
constexpr uint8_t kTagStatus = 0xC0;
constexpr uint8_t kProtoIso14443A = 0x00;
constexpr uint8_t kLayer3 = 0x03;
constexpr uint8_t kFlagKeepRxCrc = 0x02;  // low byte of the 16-bit flags: keep RX CRC, do not check
constexpr uint8_t kErrCrc = 0x01;         // bit 0 of the error object
constexpr uint8_t kSw1NoAnswer = 0x64;    // C0 03 N 64 01: the card did not answer

bool ends_ok(const Bytes &r) { return r.size() >= 2 && r[r.size() - 2] == kSw1Ok && r[r.size() - 1] == kSw2Ok; }

// One PN532 command (D4 cmd ...) through direct transmit; `reply` gets what follows D5 cmd+1.
Status pn532(Link &link, const Bytes &command, Bytes &reply) {
    Bytes apdu = {kClaReader, kInsDirect, 0x00, 0x00, static_cast<uint8_t>(command.size() + 1), kPnHost};
    apdu.insert(apdu.end(), command.begin(), command.end());
    Bytes r;
    if (const Status st = link.transmit(apdu, r); st != 0) return st;
    if (r.size() == 2 && r[0] == kSw1MoreData) {
        const Bytes get_response = {kClaReader, kInsGetResponse, 0x00, 0x00, r[1]};
        if (const Status st = link.transmit(get_response, r); st != 0) return st;
    }
    // Status words other than 90 00 (63 00, 63 27, 6A 81, ...) are the reader refusing.
    if (!ends_ok(r) || r.size() < 4 || r[0] != kPnReply || r[1] != static_cast<uint8_t>(command[0] + 1)) {
        return ZELTACORE_ERR_READER;
    }
    reply.assign(r.begin() + 2, r.end() - 2);
    return 0;
}

// A part 3 command; `objects` gets the data objects after the C0 status object. The card's
// silence is ZELTACORE_ERR_NO_ANSWER; any other failing object is the reader refusing.
Status part3(Link &link, uint8_t p2, const Bytes &data, Bytes &objects) {
    Bytes apdu = {kClaReader, kInsTransparent, 0x00, p2, static_cast<uint8_t>(data.size())};
    apdu.insert(apdu.end(), data.begin(), data.end());
    apdu.push_back(0x00);  // Le
    Bytes r;
    if (const Status st = link.transmit(apdu, r); st != 0) return st;
    if (!ends_ok(r) || r.size() < 7 || r[0] != kTagStatus || r[1] != 0x03) return ZELTACORE_ERR_READER;
    if (r[3] == kSw1NoAnswer) return ZELTACORE_ERR_NO_ANSWER;
    if (r[3] != kSw1Ok || r[4] != kSw2Ok) return ZELTACORE_ERR_READER;
    objects.assign(r.begin() + 5, r.end() - 2);
    return 0;
}

Bytes with_crc(Bytes frame) {
    uint8_t crc[2];
    card_crc::crc_a_append(frame, crc);
    frame.push_back(crc[0]);
    frame.push_back(crc[1]);
    return frame;
}

Status acr122_transceive(Link &link, std::span<const uint8_t> payload, CardAnswer &out) {
    Bytes command = {kPnInCommunicateThru};
    command.insert(command.end(), payload.begin(), payload.end());
    Bytes reply;
    if (const Status st = pn532(link, command, reply); st != 0) return st;
    if (reply.empty()) return ZELTACORE_ERR_READER;
    const uint8_t status = reply[0] & kPnStatusMask;
    if (status == kPnTimeout) {
        out.type = CardAnswer::Type::kNone;
    } else if (status != kPnOk) {
        out.type = CardAnswer::Type::kCrcError;  // CRC, parity, framing: the answer is garbled
    } else if (reply.size() == 2) {
        // With the receive check off a 4-bit answer comes as one byte: 0A is ACK, anything else NAK.
        out.type = reply[1] == kAck4Bit ? CardAnswer::Type::kAck : CardAnswer::Type::kNak;
    } else {
        out.type = CardAnswer::Type::kFrame;
        out.bytes.assign(reply.begin() + 1, reply.end());
    }
    return 0;
}

Status part3_transceive(Link &link, const Session &s, std::span<const uint8_t> payload, CardAnswer &out) {
    Bytes data = {kTagTransceive, static_cast<uint8_t>(payload.size())};
    data.insert(data.end(), payload.begin(), payload.end());
    Bytes objects;
    const Status st = part3(link, kP2Transceive, data, objects);
    if (st == ZELTACORE_ERR_NO_ANSWER) {
        out.type = CardAnswer::Type::kNone;
        return 0;
    }
    if (st != 0) return st;
    uint8_t bits = 0;
    uint8_t error = 0;
    bool have_answer = false;
    for (size_t i = 0; i + 2 <= objects.size();) {
        const uint8_t tag = objects[i];
        const size_t len = objects[i + 1];
        if (i + 2 + len > objects.size()) return ZELTACORE_ERR_READER;
        const auto value = objects.begin() + static_cast<long>(i + 2);
        if (tag == kTagBits && len >= 1) bits = value[0];
        if (tag == kTagError && len >= 1) error = value[0];
        if (tag == kTagAnswer) {
            out.bytes.assign(value, value + static_cast<long>(len));
            have_answer = true;
        }
        i += 2 + len;
    }
    if (error & kErrCrc) {
        out.type = CardAnswer::Type::kCrcError;
    } else if (!have_answer || out.bytes.empty()) {
        out.type = CardAnswer::Type::kNone;
    } else if (bits == 4 && out.bytes.size() == 1) {
        out.type = (out.bytes[0] & 0x0F) == kAck4Bit ? CardAnswer::Type::kAck : CardAnswer::Type::kNak;
    } else {
        out.type = CardAnswer::Type::kFrame;
        if (s.reader_checks_crc) out.bytes = with_crc(std::move(out.bytes));
    }
    return 0;
}

}  // namespace

Status probe_kind(Link &link, Kind &kind) {
    Bytes objects;
    Status st = part3(link, kP2Session, {kTagStartSession, 0x00}, objects);
    if (st == 0) {
        kind = Kind::kPart3;
        return 0;
    }
    if (st != ZELTACORE_ERR_READER) return st;  // the card or the service went away
    Bytes reply;
    st = pn532(link, {kPnGetFirmwareVersion}, reply);
    if (st == 0) {
        kind = Kind::kAcr122;
        return 0;
    }
    return st;
}

Status begin(Link &link, Session &s) {
    Bytes reply;
    if (s.kind == Kind::kAcr122) {
        if (const Status st = pn532(link, {kPnReadRegister, kRegRxModeHigh, kRegRxModeLow}, reply); st != 0) return st;
        if (reply.size() != 1) return ZELTACORE_ERR_READER;
        s.saved_rx_mode = reply[0];
        const uint8_t rx_mode = static_cast<uint8_t>(reply[0] & ~kRxCrcEnable);
        return pn532(link, {kPnWriteRegister, kRegRxModeHigh, kRegRxModeLow, rx_mode}, reply);
    }
    if (const Status st = part3(link, kP2Session, {kTagStartSession, 0x00}, reply); st != 0) return st;
    const Status st = part3(link, kP2Transceive, {kTagFlags, 0x02, 0x00, kFlagKeepRxCrc}, reply);
    if (st == ZELTACORE_ERR_READER) {
        s.reader_checks_crc = true;  // a reader without the flag: it checks, the driver recomputes
        return 0;
    }
    s.reader_checks_crc = false;
    return st;
}

void end(Link &link, const Session &s) {
    Bytes reply;
    if (s.kind == Kind::kAcr122) {
        (void)pn532(link, {kPnWriteRegister, kRegRxModeHigh, kRegRxModeLow, s.saved_rx_mode}, reply);
    } else {
        (void)part3(link, kP2Session, {kTagEndSession, 0x00}, reply);
    }
}

Status select_card(Link &link, const Session &s) {
    Bytes reply;
    if (s.kind == Kind::kAcr122) {
        // One target at 106 kbps type A; D5 4B 00 means none was found.
        if (const Status st = pn532(link, {kPnInListPassiveTarget, 0x01, kPnBaud106TypeA}, reply); st != 0) return st;
        return !reply.empty() && reply[0] >= 1 ? 0 : ZELTACORE_ERR_NO_CARD;
    }
    const Status st = part3(link, kP2SwitchProtocol, {kTagSwitchProtocol, 0x02, kProtoIso14443A, kLayer3}, reply);
    return st == ZELTACORE_ERR_NO_ANSWER ? Status{ZELTACORE_ERR_NO_CARD} : st;
}

Status transceive(Link &link, const Session &s, std::span<const uint8_t> payload, CardAnswer &out) {
    out = CardAnswer{};
    return s.kind == Kind::kAcr122 ? acr122_transceive(link, payload, out) : part3_transceive(link, s, payload, out);
}

Status deliver(const CardAnswer &a, uint8_t *answer, uint16_t *answer_len) {
    switch (a.type) {
    case CardAnswer::Type::kNone: return ZELTACORE_ERR_NO_ANSWER;
    case CardAnswer::Type::kAck: return ZELTACORE_ACK;
    case CardAnswer::Type::kNak: return ZELTACORE_NAK;
    case CardAnswer::Type::kCrcError: return ZELTACORE_ERR_CRC;
    case CardAnswer::Type::kFrame: break;
    }
    const uint16_t capacity = *answer_len;
    if (a.bytes.size() > capacity) {
        if (capacity > 0) std::memcpy(answer, a.bytes.data(), capacity);
        return ZELTACORE_ERR_OVERFLOW;
    }
    std::memcpy(answer, a.bytes.data(), a.bytes.size());
    if (!card_crc::crc_a_ok(a.bytes)) return ZELTACORE_ERR_CRC;
    *answer_len = static_cast<uint16_t>(a.bytes.size());
    return 0;
}

bool atr_is_ultralight(std::span<const uint8_t> atr) {
    // 3B 8F 80 01 80 4F 0C, the PC/SC RID A0 00 00 03 06, SS = 03 (ISO 14443-A part 3), name NN NN.
    static constexpr uint8_t kHead[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03};
    if (atr.size() < sizeof kHead + 2 || !std::equal(std::begin(kHead), std::end(kHead), atr.begin())) return false;
    const uint16_t name = static_cast<uint16_t>(atr[13] << 8 | atr[14]);
    return name == 0x003A || name == 0x0003;
}

}  // namespace zeltacore_pcsc
