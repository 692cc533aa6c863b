// The two kinds of contactless reader that zelta_vreader plays, with the emulated card in their
// field: what each answers to pcscd's APDUs (see virtual_reader.cpp's head comment for the
// commands). No I/O here: the vpcd connection is virtual_reader.cpp's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu_card.h"

namespace zelta_vreader {

using Bytes = std::vector<uint8_t>;

enum class Kind { kAcr122, kPart3 };

struct ReaderConfig {
    Kind kind = Kind::kAcr122;
    std::optional<uint16_t> card_name;  // the ATR's card name; else the kind's own
    bool old_firmware = false;          // ACR122U: 61 LL, then GET RESPONSE
    long drop_after = -1;               // card frames before the card leaves (-1: never)
    long silent_after = -1;             // card frames before the card goes silent (-1: never)
};

namespace detail {

using zeltacore_emu::Answer;
using zeltacore_emu::AnswerKind;
using zeltacore_emu::EmuCard;

// Pseudo-APDU class and instructions.
constexpr uint8_t kClaReader = 0xFF;
constexpr uint8_t kInsGetData = 0xCA;         // FF CA 00 00 00: UID
constexpr uint8_t kInsDirect = 0x00;          // FF 00 00 00 Lc D4 ...: PN532 command; FF 00 48: firmware
constexpr uint8_t kInsGetResponse = 0xC0;     // FF C0 00 00 LL (old firmware)
constexpr uint8_t kInsTransparent = 0xC2;     // part 3 transparent exchange

// PN532 commands (host to PN532 D4, PN532 to host D5 with command + 1).
constexpr uint8_t kPnHost = 0xD4;
constexpr uint8_t kPnReply = 0xD5;
constexpr uint8_t kPnGetFirmwareVersion = 0x02;
constexpr uint8_t kPnReadRegister = 0x06;
constexpr uint8_t kPnWriteRegister = 0x08;
constexpr uint8_t kPnInDataExchange = 0x40;
constexpr uint8_t kPnInCommunicateThru = 0x42;
constexpr uint8_t kPnInListPassiveTarget = 0x4A;
constexpr uint16_t kRegTxMode = 0x6302;  // bit 7: the PN532 appends CRC_A
constexpr uint16_t kRegRxMode = 0x6303;  // bit 7: the PN532 checks and strips CRC_A
constexpr uint8_t kPnOk = 0x00;
constexpr uint8_t kPnTimeout = 0x01;     // no answer from the card
constexpr uint8_t kPnCrcError = 0x02;    // what a 4-bit answer looks like with the RX check on
constexpr uint8_t kPnNakError = 0x13;    // InDataExchange: the card refused (NAK)

// Part 3 data objects.
constexpr uint8_t kTagStartSession = 0x81;
constexpr uint8_t kTagEndSession = 0x82;
constexpr uint8_t kTagRfOff = 0x83;
constexpr uint8_t kTagRfOn = 0x84;
constexpr uint8_t kTagFlags = 0x90;
constexpr uint8_t kTagBits = 0x92;
constexpr uint8_t kTagTransceive = 0x95;
constexpr uint8_t kTagError = 0x96;
constexpr uint8_t kTagAnswer = 0x97;
constexpr uint8_t kTagSwitchProtocol = 0x8F;
constexpr uint8_t kTagTimer = 0x5F;  // 5F 46 04 timer: accepted, no effect
constexpr uint8_t kTagStatus = 0xC0;
constexpr uint16_t kFlagHostTxCrc = 0x0001;
constexpr uint16_t kFlagKeepRxCrc = 0x0002;

constexpr uint16_t kNameUltralight = 0x0003;
constexpr uint16_t kNameUltralightC = 0x003A;

inline Bytes with_sw(Bytes b, uint8_t sw1, uint8_t sw2) {
    b.push_back(sw1);
    b.push_back(sw2);
    return b;
}

}  // namespace detail

// Uppercase hex bytes separated by spaces, as the log writes them.
inline std::string to_hex(const Bytes &b) {
    static const char *digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

using namespace detail;  // the wire constants, for the class below

// One reader with one card in its field. apdu() answers a command APDU as the reader would;
// field_off()/field_on() follow vpcd's power controls. "Card frames" (counted for --drop-after
// and --silent-after) are those handed to the card; reader commands and re-selections are not.
class ReaderModel {
public:
    ReaderModel(const ReaderConfig &config, const zeltacore_emu::Memory &memory) : opt_(config), card_(memory) {
        take_uid();
    }

    // Another card is put in the field (the one before left it): its memory, its UID.
    void swap_card(const zeltacore_emu::Memory &memory) {
        card_ = detail::EmuCard(memory);
        take_uid();
    }

    Bytes atr() const {
        uint16_t name = opt_.card_name ? *opt_.card_name
                                       : (opt_.kind == Kind::kAcr122 ? kNameUltralight : kNameUltralightC);
        Bytes a = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06,
                   0x03,  // ISO 14443-A part 3
                   static_cast<uint8_t>(name >> 8), static_cast<uint8_t>(name), 0x00, 0x00, 0x00, 0x00};
        uint8_t tck = 0;
        for (size_t i = 1; i < a.size(); ++i) tck ^= a[i];  // from T0 on
        a.push_back(tck);
        return a;
    }

    // The field goes off (vpcd power off, the card leaving): the card forgets its session and
    // a part 3 reader its transparent session.
    void field_off() {
        card_.power_off();
        session_ = false;
        flags_ = 0;
        pending_.clear();
    }
    void field_on() { if (!silent()) card_.select(); }

    Bytes apdu(const Bytes &c) {
        if (c.size() < 4) return with_sw({}, 0x67, 0x00);
        if (c[0] != kClaReader) return with_sw({}, 0x6E, 0x00);
        if (c[1] == kInsGetData && c[2] == 0x00 && c[3] == 0x00) return with_sw(Bytes(uid_.begin(), uid_.end()), 0x90, 0x00);
        return opt_.kind == Kind::kAcr122 ? acr122(c) : part3(c);
    }

    // True once the card has taken --drop-after frames.
    long card_frames() const { return frames_; }
    // The card itself, for a look at its memory from outside the radio link.
    const detail::EmuCard &card() const { return card_; }
    detail::EmuCard &card() { return card_; }
    bool drop_due() const { return opt_.drop_after >= 0 && !dropped_ && frames_ >= opt_.drop_after; }
    void mark_dropped() { dropped_ = true; }

private:
    void take_uid() {
        const auto &m = card_.memory();
        uid_ = {m[0], m[1], m[2], m[4], m[5], m[6], m[7]};
    }

    bool silent() const { return opt_.silent_after >= 0 && frames_ >= opt_.silent_after; }

    Answer to_card(Bytes frame, bool add_crc) {
        if (silent()) { ++frames_; return {}; }
        ++frames_;
        if (add_crc) {
            uint8_t crc[2];
            card_crc::crc_a_append(frame, crc);
            frame.push_back(crc[0]);
            frame.push_back(crc[1]);
        }
        return card_.handle_frame(frame);
    }

    // ---- ACR122U-class ----
    Bytes acr122(const Bytes &c) {
        if (c[1] == kInsDirect && c[2] == 0x48 && c[3] == 0x00) {
            const char *fw = "ACR122U207";
            return Bytes(fw, fw + 10);
        }
        if (c[1] == kInsGetResponse && opt_.old_firmware) {
            if (pending_.empty()) return with_sw({}, 0x6A, 0x81);
            Bytes data = std::move(pending_);
            pending_.clear();
            return with_sw(data, 0x90, 0x00);
        }
        if (c[1] == kInsDirect && c[2] == 0x00 && c[3] == 0x00 && c.size() >= 5) {
            size_t lc = c[4];
            if (c.size() < 5 + lc || lc < 2 || c[5] != kPnHost) return with_sw({}, 0x63, 0x00);
            Bytes reply = pn532(Bytes(c.begin() + 6, c.begin() + 5 + static_cast<long>(lc)));
            if (reply.empty()) return with_sw({}, 0x63, 0x00);
            if (opt_.old_firmware) {
                pending_ = reply;
                return {0x61, static_cast<uint8_t>(reply.size())};
            }
            return with_sw(reply, 0x90, 0x00);
        }
        return with_sw({}, 0x63, 0x00);  // FF C2 and anything else this reader does not know
    }

    // One PN532 command (after D4); its reply from D5 on, or empty when the PN532 would refuse it.
    Bytes pn532(const Bytes &p) {
        if (p.empty()) return {};
        const uint8_t cmd = p[0];
        Bytes r = {kPnReply, static_cast<uint8_t>(cmd + 1)};
        switch (cmd) {
        case kPnGetFirmwareVersion:
            r.insert(r.end(), {0x32, 0x01, 0x06, 0x07});  // PN532, v1.6, ISO A/B and 18092
            return r;
        case kPnWriteRegister:
            if ((p.size() - 1) % 3 != 0) return {};
            for (size_t i = 1; i + 2 < p.size(); i += 3) {
                const uint16_t reg = static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
                if (reg == kRegTxMode) tx_crc_ = p[i + 2] & 0x80;
                if (reg == kRegRxMode) rx_crc_ = p[i + 2] & 0x80;
            }
            return r;
        case kPnReadRegister:
            if ((p.size() - 1) % 2 != 0) return {};
            for (size_t i = 1; i + 1 < p.size(); i += 2) {
                const uint16_t reg = static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
                uint8_t v = 0;
                if (reg == kRegTxMode) v = tx_crc_ ? 0x80 : 0x00;
                if (reg == kRegRxMode) v = rx_crc_ ? 0x80 : 0x00;
                r.push_back(v);
            }
            return r;
        case kPnInListPassiveTarget:
            if (p.size() < 3 || p[1] == 0 || p[2] != 0x00) return {};  // 106 kbps type A only
            if (silent()) { r.push_back(0x00); return r; }             // no target found
            // The firmware's activation sends REQA, anticollision and SELECT with CRC, and leaves
            // both CRC bits set whatever the host wrote before. Public PN53x code treats it so:
            // nfcpy clears the receive-CRC bit again after every activation (src/nfc/clf/pn53x.py,
            // Device.sense_tta; tests/test_clf_pn532.py, test_sense_tta_target_is_tt2: 4A 0100,
            // then 06 6303, then 08 63037f), and the AOSP PN532 test utilities
            // (testutils/pn532/pn532.py) drop their register cache at InListPassiveTarget.
            tx_crc_ = true;
            rx_crc_ = true;
            card_.select();
            r.insert(r.end(), {0x01, 0x01, 0x00, 0x44, 0x00, 0x07});  // 1 target, Tg 1, ATQA, SAK, UID length
            r.insert(r.end(), uid_.begin(), uid_.end());
            return r;
        case kPnInCommunicateThru: {
            const Answer a = to_card(Bytes(p.begin() + 1, p.end()), tx_crc_);
            switch (a.kind) {
            case AnswerKind::kNone: r.push_back(kPnTimeout); break;
            case AnswerKind::kAck:
            case AnswerKind::kNak:
                if (rx_crc_) { r.push_back(kPnCrcError); break; }  // too short for a CRC: an error
                r.push_back(kPnOk);
                r.push_back(a.kind == AnswerKind::kAck ? 0x0A : a.nak_code);
                break;
            case AnswerKind::kFrame:
                r.push_back(kPnOk);
                r.insert(r.end(), a.bytes.begin(), a.bytes.begin() + (rx_crc_ ? a.length - 2 : a.length));
                break;
            }
            return r;
        }
        case kPnInDataExchange: {
            if (p.size() < 2 || p[1] != 0x01) return {};
            const Answer a = to_card(Bytes(p.begin() + 2, p.end()), tx_crc_);
            switch (a.kind) {
            case AnswerKind::kNone: r.push_back(kPnTimeout); break;
            case AnswerKind::kAck: r.push_back(kPnOk); break;
            case AnswerKind::kNak: r.push_back(kPnNakError); break;
            case AnswerKind::kFrame:
                r.push_back(kPnOk);
                r.insert(r.end(), a.bytes.begin(), a.bytes.begin() + (rx_crc_ ? a.length - 2 : a.length));
                break;
            }
            return r;
        }
        default:
            return {};
        }
    }

    // ---- PC/SC part 3 ----
    static Bytes status(uint8_t index, uint8_t sw1, uint8_t sw2) {
        return {kTagStatus, 0x03, index, sw1, sw2};
    }

    Bytes part3(const Bytes &c) {
        if (c[1] != kInsTransparent || c[2] != 0x00 || c.size() < 5) return with_sw({}, 0x6A, 0x81);
        const size_t lc = c[4];
        if (c.size() < 5 + lc) return with_sw({}, 0x67, 0x00);
        const Bytes data(c.begin() + 5, c.begin() + 5 + static_cast<long>(lc));
        Bytes out;
        uint8_t index = 0;
        for (size_t i = 0; i < data.size();) {
            ++index;
            const uint8_t tag = data[i];
            const size_t head = tag == kTagTimer ? 3 : 2;  // 5F 46 is a two-byte tag
            if (i + head > data.size()) return with_sw(status(index, 0x67, 0x00), 0x90, 0x00);
            const size_t len = data[i + head - 1];
            if (i + head + len > data.size()) return with_sw(status(index, 0x67, 0x00), 0x90, 0x00);
            const Bytes value(data.begin() + static_cast<long>(i + head), data.begin() + static_cast<long>(i + head + len));
            i += head + len;
            if (c[3] == 0x00) {  // session management
                switch (tag) {
                case kTagStartSession: session_ = true; flags_ = 0; continue;
                case kTagEndSession: session_ = false; flags_ = 0; continue;
                case kTagRfOff: card_.power_off(); continue;
                case kTagRfOn: continue;  // the card is idle until the protocol switch selects it
                case kTagTimer: continue;
                default: return with_sw(status(index, 0x6A, 0x81), 0x90, 0x00);
                }
            }
            if (!session_) return with_sw(status(index, 0x6A, 0x81), 0x90, 0x00);
            if (c[3] == 0x02 && tag == kTagSwitchProtocol) {
                if (value != Bytes{0x00, 0x03}) return with_sw(status(index, 0x6A, 0x81), 0x90, 0x00);
                if (silent()) return with_sw(status(index, 0x64, 0x01), 0x90, 0x00);
                card_.select();
                continue;
            }
            if (c[3] == 0x01 && tag == kTagFlags && len == 2) { flags_ = static_cast<uint16_t>(value[0] << 8 | value[1]); continue; }
            if (c[3] == 0x01 && tag == kTagTimer) continue;
            if (c[3] == 0x01 && tag == kTagTransceive) {
                const Answer a = to_card(value, !(flags_ & kFlagHostTxCrc));
                if (a.kind == AnswerKind::kNone) return with_sw(status(index, 0x64, 0x01), 0x90, 0x00);
                Bytes answer;
                uint8_t bits = 0;  // 0: every bit of the last byte is valid
                if (a.kind == AnswerKind::kFrame) {
                    answer.assign(a.bytes.begin(), a.bytes.begin() + ((flags_ & kFlagKeepRxCrc) ? a.length : a.length - 2));
                } else {
                    answer.push_back(a.kind == AnswerKind::kAck ? 0x0A : a.nak_code);
                    bits = 4;
                }
                out.insert(out.end(), {kTagBits, 0x01, bits, kTagError, 0x02, 0x00, 0x00, kTagAnswer,
                                       static_cast<uint8_t>(answer.size())});
                out.insert(out.end(), answer.begin(), answer.end());
                continue;
            }
            return with_sw(status(index, 0x6A, 0x81), 0x90, 0x00);
        }
        Bytes reply = status(0, 0x90, 0x00);
        reply.insert(reply.end(), out.begin(), out.end());
        return with_sw(reply, 0x90, 0x00);
    }

    ReaderConfig opt_;
    detail::EmuCard card_;
    std::array<uint8_t, 7> uid_{};
    long frames_ = 0;
    bool dropped_ = false;
    bool tx_crc_ = true;  // the PN532's defaults
    bool rx_crc_ = true;
    bool session_ = false;
    uint16_t flags_ = 0;
    Bytes pending_;  // old firmware: the data GET RESPONSE fetches
};

}  // namespace zelta_vreader
