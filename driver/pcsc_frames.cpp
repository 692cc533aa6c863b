#include "pcsc_frames.h"

#include <algorithm>
#include <cstring>

#include "crc_a.h"
#include "four_bit_answer.h"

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
constexpr uint8_t kInsGetData = 0xCA;  // FF CA 00 00 00: the UID, on both kinds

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
constexpr uint8_t kSw1NoAnswer = 0x64;    // C0 03 N 64 01: the card did not answer
constexpr uint8_t kBitsFourBitAnswer = 4;  // 92 01 04: a 4-bit answer in the last byte

// The card's commands that only ACK or NAK answer: WRITE, and COMPATIBILITY WRITE's first part.
constexpr uint8_t kCmdWrite = 0xA2;
constexpr uint8_t kCmdCompatWrite = 0xA0;

// ISO/IEC 14443-3 type A UIDs are single, double or triple size.
bool uid_size_ok(size_t n) { return n == 4 || n == 7 || n == 10; }

bool ends_ok(const Bytes &r) { return r.size() >= 2 && r[r.size() - 2] == kSw1Ok && r[r.size() - 1] == kSw2Ok; }

// One PN532 command (D4 cmd ...) through direct transmit; `reply` gets what follows D5 cmd+1.
Status pn532(Link &link, const Bytes &command, Bytes &reply) {
    if (command.size() + 1 > 255) return ZELTACORE_ERR_ARGUMENT;  // Lc is one byte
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
    if (data.size() > 255) return ZELTACORE_ERR_ARGUMENT;  // Lc is one byte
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
        // With the receive check off a 4-bit answer comes as one byte; every answer with data
        // carries two CRC bytes, so a single byte is never a frame.
        out.type = card_answer::is_ack(reply[1]) ? CardAnswer::Type::kAck : CardAnswer::Type::kNak;
    } else {
        out.type = CardAnswer::Type::kFrame;
        out.bytes.assign(reply.begin() + 1, reply.end());
    }
    return 0;
}

Status part3_transceive(Link &link, const Session &s, std::span<const uint8_t> payload, CardAnswer &out) {
    Bytes data = {kTagTransceive};
    append_ber_length(data, payload.size());
    data.insert(data.end(), payload.begin(), payload.end());
    Bytes objects;
    const Status st = part3(link, kP2Transceive, data, objects);
    if (st == ZELTACORE_ERR_NO_ANSWER) {
        out.type = CardAnswer::Type::kNone;
        return 0;
    }
    if (st != 0) return st;
    bool have_bits = false;
    uint8_t bits = 0;
    bool error = false;
    bool have_answer = false;
    for (size_t pos = 0; pos < objects.size();) {
        uint32_t tag = 0;
        size_t at = 0;
        size_t len = 0;
        if (!read_ber_tlv(objects, pos, tag, at, len)) return ZELTACORE_ERR_READER;
        if (tag == kTagBits && len >= 1) {
            have_bits = true;
            bits = objects[at];
        }
        // Every bit of the error object is a fault of the reception (CRC, collision, parity,
        // framing, ...): the answer beside it cannot be trusted.
        if (tag == kTagError) {
            for (size_t i = 0; i < len; ++i) error = error || objects[at + i] != 0;
        }
        if (tag == kTagAnswer) {
            out.bytes.assign(objects.begin() + static_cast<long>(at), objects.begin() + static_cast<long>(at + len));
            have_answer = true;
        }
    }
    if (error) {
        out.type = CardAnswer::Type::kCrcError;
    } else if (!have_answer || out.bytes.empty()) {
        out.type = CardAnswer::Type::kNone;
    } else if (out.bytes.size() == 1) {
        // Every answer of this card with data carries CRC_A, stripped or not, so one byte is a
        // 4-bit answer, also from a reader that says nothing of the bits; a whole byte alone is
        // no answer of this card.
        if (have_bits && bits != kBitsFourBitAnswer) {
            out.type = CardAnswer::Type::kCrcError;
        } else {
            out.type = card_answer::is_ack(out.bytes[0]) ? CardAnswer::Type::kAck : CardAnswer::Type::kNak;
        }
    } else if (have_bits && bits != 0 && bits != 8) {
        out.type = CardAnswer::Type::kCrcError;  // a frame that ends in part of a byte is garbled
    } else {
        out.type = CardAnswer::Type::kFrame;
        if (s.reader_checks_crc) out.bytes = card_crc::with_crc_a(std::move(out.bytes));
    }
    return 0;
}

bool only_ack_answers(std::span<const uint8_t> payload) {
    return !payload.empty() && (payload[0] == kCmdWrite || payload[0] == kCmdCompatWrite);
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
        if (s.have_saved_rx_mode) return 0;
        if (const Status st = pn532(link, {kPnReadRegister, kRegRxModeHigh, kRegRxModeLow}, reply); st != 0) return st;
        if (reply.size() != 1) return ZELTACORE_ERR_READER;
        s.saved_rx_mode = reply[0];
        s.have_saved_rx_mode = true;
        return 0;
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
        if (s.have_saved_rx_mode) {
            (void)pn532(link, {kPnWriteRegister, kRegRxModeHigh, kRegRxModeLow, s.saved_rx_mode}, reply);
        }
    } else {
        (void)part3(link, kP2Session, {kTagEndSession, 0x00}, reply);
    }
}

Status select_card(Link &link, Session &s, Bytes &uid) {
    uid.clear();
    Bytes reply;
    if (s.kind == Kind::kAcr122) {
        // One target at 106 kbps type A; D5 4B 00 means none was found. The answer: NbTg, Tg,
        // ATQA (2), SAK, the UID's length and the UID.
        if (const Status st = pn532(link, {kPnInListPassiveTarget, 0x01, kPnBaud106TypeA}, reply); st != 0) return st;
        if (reply.empty() || reply[0] < 1) return ZELTACORE_ERR_NO_CARD;
        if (reply.size() < 6 || reply.size() < 6u + reply[5] || !uid_size_ok(reply[5])) return ZELTACORE_ERR_READER;
        uid.assign(reply.begin() + 6, reply.begin() + 6 + reply[5]);
        // The activation needs CRC and leaves the PN532's CRC bits set, whatever was written
        // before: the receive check goes off again after every one. nfcpy does the same after
        // each activation of a Type 2 tag (src/nfc/clf/pn53x.py, Device.sense_tta: read
        // CIU_RxMode, write it back with bit 7 cleared; tests/test_clf_pn532.py,
        // test_sense_tta_target_is_tt2, records 4A 0100, 06 6303, 08 63037f). The register is
        // written after every activation; it is read after the first only, since each one sets
        // the same speed and framing bits beside the CRC bit.
        if (!s.have_active_rx_mode) {
            if (const Status st = pn532(link, {kPnReadRegister, kRegRxModeHigh, kRegRxModeLow}, reply); st != 0) return st;
            if (reply.size() != 1) return ZELTACORE_ERR_READER;
            s.active_rx_mode = static_cast<uint8_t>(reply[0] & ~kRxCrcEnable);
            s.have_active_rx_mode = true;
        }
        return pn532(link, {kPnWriteRegister, kRegRxModeHigh, kRegRxModeLow, s.active_rx_mode}, reply);
    }
    const Status st = part3(link, kP2SwitchProtocol, {kTagSwitchProtocol, 0x02, kProtoIso14443A, kLayer3}, reply);
    if (st != 0) return st == ZELTACORE_ERR_NO_ANSWER ? Status{ZELTACORE_ERR_NO_CARD} : st;
    Bytes r;
    if (const Status got = link.transmit({kClaReader, kInsGetData, 0x00, 0x00, 0x00}, r); got != 0) return got;
    if (!ends_ok(r) || !uid_size_ok(r.size() - 2)) return ZELTACORE_ERR_READER;
    uid.assign(r.begin(), r.end() - 2);
    return 0;
}

Status transceive(Link &link, const Session &s, std::span<const uint8_t> payload, CardAnswer &out) {
    out = CardAnswer{};
    if (payload.size() > (s.kind == Kind::kAcr122 ? kMaxPayloadAcr122 : kMaxPayloadPart3)) return ZELTACORE_ERR_ARGUMENT;
    const Status st =
        s.kind == Kind::kAcr122 ? acr122_transceive(link, payload, out) : part3_transceive(link, s, payload, out);
    // A card stores a page before it answers ACK: a WRITE answered otherwise is not done for sure.
    if (st == 0 && out.type == CardAnswer::Type::kFrame && only_ack_answers(payload)) {
        out.type = CardAnswer::Type::kWriteNotAcked;
    }
    return st;
}

Status deliver(const CardAnswer &a, uint8_t *answer, uint16_t *answer_len) {
    switch (a.type) {
    case CardAnswer::Type::kNone: return ZELTACORE_ERR_NO_ANSWER;
    case CardAnswer::Type::kAck: return ZELTACORE_ACK;
    case CardAnswer::Type::kNak: return ZELTACORE_NAK;
    case CardAnswer::Type::kCrcError: return ZELTACORE_ERR_CRC;
    case CardAnswer::Type::kWriteNotAcked: return ZELTACORE_ERR_NOT_ACKED;
    case CardAnswer::Type::kFrame: break;
    }
    const uint16_t capacity = *answer_len;
    if (a.bytes.size() > capacity) {
        if (capacity > 0) std::memcpy(answer, a.bytes.data(), capacity);
        return ZELTACORE_ERR_OVERFLOW;
    }
    if (!a.bytes.empty()) std::memcpy(answer, a.bytes.data(), a.bytes.size());
    if (!card_crc::crc_a_ok(a.bytes)) return ZELTACORE_ERR_CRC;
    *answer_len = static_cast<uint16_t>(a.bytes.size());
    return 0;
}

void append_ber_length(Bytes &out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFF) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(length)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    }
}

bool read_ber_tlv(std::span<const uint8_t> data, size_t &pos, uint32_t &tag, size_t &value_at, size_t &length) {
    size_t i = pos;
    if (i >= data.size()) return false;
    tag = data[i++];
    if ((tag & 0x1F) == 0x1F) {
        // More tag bytes follow, each with bit 8 set but the last (5F 46: two bytes).
        for (int more = 0;; ++more) {
            if (i >= data.size() || more == 3) return false;
            tag = tag << 8 | data[i];
            if ((data[i++] & 0x80) == 0) break;
        }
    }
    if (i >= data.size()) return false;
    const uint8_t first = data[i++];
    if (first < 0x80) {
        length = first;
    } else {
        // 80 (indefinite) has no place in these objects; more than three length bytes neither.
        const size_t count = first & 0x7F;
        if (count == 0 || count > 3 || i + count > data.size()) return false;
        length = 0;
        for (size_t k = 0; k < count; ++k) length = length << 8 | data[i++];
    }
    if (length > data.size() - i) return false;
    value_at = i;
    pos = i + length;
    return true;
}

bool atr_is_ultralight(std::span<const uint8_t> atr) {
    // 3B 8F 80 01 80 4F 0C, the PC/SC RID A0 00 00 03 06, SS = 03 (ISO 14443-A part 3), name NN NN.
    static constexpr uint8_t kHead[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03};
    if (atr.size() < sizeof kHead + 2 || !std::equal(std::begin(kHead), std::end(kHead), atr.begin())) return false;
    const uint16_t name = static_cast<uint16_t>(atr[13] << 8 | atr[14]);
    return name == 0x003A || name == 0x0003;
}

}  // namespace zeltacore_pcsc
