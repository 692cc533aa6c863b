// The PN532 that zelta_vpn532 plays on a serial line, with the emulated card in its field: the
// chip's host frames and the commands that libnfc's pn532_uart driver sends. No I/O here: the
// pty is virtual_pn532.cpp's.
//
// Where each behaviour comes from (the PN532 User Manual as public code records it):
//   frames  libnfc libnfc/chips/pn53x.c (pn53x_build_frame, pn53x_ack_frame, pn53x_error_frame)
//           and libnfc/drivers/pn532_uart.c (pn532_uart_receive: preamble 00 00 FF, LEN and LCS,
//           extended frames FF FF LENM LENL LCS, TFI D5, command code + 1, DCS, postamble 00;
//           the ACK 00 00 FF 00 FF 00 before every answer, pn532_uart_send); nfcpy
//           src/nfc/clf/pn532.py (the same frames on its serial transport, and the 0x55 wake-up
//           that the chip ignores before a frame).
//   status  the first byte of InCommunicateThru and InDataExchange answers, 0x01 for the card's
//           timeout, 0x02 for a CRC error (libnfc pn53x.c pn53x_transceive and its error table in
//           pn53x-internal.h; nfcpy pn53x.py Chipset error names); ReadRegister's answer on a
//           PN532 is the values alone (pn53x_transceive: only the PN533 prepends a status).
//   CRC     TxMode 0x6302 and RxMode 0x6303 bit 7 (libnfc pn53x-internal.h SYMBOL_TX_CRC_ENABLE,
//           SYMBOL_RX_CRC_ENABLE); the received last bits in Control 0x633C bits 0-2 (libnfc
//           pn53x.c pn53x_initiator_transceive_bits reads them after each exchange).
//   select  InListPassiveTarget leaves both CRC bits set, whatever the host wrote before: the
//           activation's SELECT needs CRC. nfcpy's PN53x frontend clears the receive-CRC bit
//           after every activation (src/nfc/clf/pn53x.py, sense_tta: InListPassiveTarget, then
//           ReadRegister 6303 and WriteRegister 6303 with bit 7 cleared, the frames recorded in
//           its tests/test_clf_pn532.py), which is needless unless the firmware sets it. The
//           same rule as the ACR122U-class reader of tests/pcsc/reader_model.h.
//   target  D5 4B NbTg Tg SENS_RES(2) SEL_RES NFCIDLength NFCID1 (libnfc pn53x.c
//           pn53x_decode_target_data, which takes the PN532's SENS_RES bytes in this order).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crc_a.h"
#include "emu_card.h"

namespace zelta_vpn532 {

using Bytes = std::vector<uint8_t>;

// ---- Host frames ----

inline constexpr uint8_t kTfiHost = 0xD4;  // host to PN532
inline constexpr uint8_t kTfiChip = 0xD5;  // PN532 to host
inline const Bytes kAckFrame = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
// The chip's answer to a command it does not know or cannot parse ("syntax error").
inline const Bytes kErrorFrame = {0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00};

// One information frame around `payload` (TFI and data): normal up to 254 bytes, else extended.
inline Bytes frame_of(const Bytes &payload) {
    Bytes f = {0x00, 0x00, 0xFF};
    const size_t len = payload.size();
    if (len <= 0xFE) {
        f.push_back(static_cast<uint8_t>(len));
        f.push_back(static_cast<uint8_t>(0x100 - len));  // LCS: LEN + LCS = 0 mod 256
    } else {
        f.insert(f.end(), {0xFF, 0xFF, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
        f.push_back(static_cast<uint8_t>(0x100 - ((len >> 8) + len) % 0x100));
    }
    uint8_t sum = 0;
    for (uint8_t b : payload) sum = static_cast<uint8_t>(sum + b);
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(static_cast<uint8_t>(0x100 - sum));  // DCS: TFI + data + DCS = 0 mod 256
    f.push_back(0x00);                               // postamble
    return f;
}

// What the parser took out of the stream.
struct HostFrame {
    enum class Kind { kInformation, kAck, kNack } kind = Kind::kInformation;
    Bytes payload;  // TFI and data, for kInformation
};

// Takes the next whole frame out of `buffer` (consumed bytes removed), skipping wake-up bytes,
// preambles and anything that is no valid frame. Nothing while a frame is still incomplete.
inline std::optional<HostFrame> next_frame(Bytes &buffer) {
    for (;;) {
        size_t start = 0;
        while (start + 1 < buffer.size() && !(buffer[start] == 0x00 && buffer[start + 1] == 0xFF)) ++start;
        if (start + 1 >= buffer.size()) {
            // Keep a last 00 that may begin a start code.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(buffer.empty() ? 0 : buffer.size() - 1));
            return std::nullopt;
        }
        const size_t at = start + 2;  // after 00 FF
        if (buffer.size() < at + 2) return std::nullopt;
        const uint8_t len = buffer[at], lcs = buffer[at + 1];
        if (len == 0x00 && lcs == 0xFF) {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at + 2));
            return HostFrame{HostFrame::Kind::kAck, {}};
        }
        if (len == 0xFF && lcs == 0x00) {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at + 2));
            return HostFrame{HostFrame::Kind::kNack, {}};
        }
        size_t body = at + 2, length = len;
        if (len == 0xFF && lcs == 0xFF) {  // extended frame
            if (buffer.size() < at + 5) return std::nullopt;
            length = static_cast<size_t>(buffer[at + 2] << 8 | buffer[at + 3]);
            if (static_cast<uint8_t>(buffer[at + 2] + buffer[at + 3] + buffer[at + 4]) != 0) {
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
                continue;
            }
            body = at + 5;
        } else if (static_cast<uint8_t>(len + lcs) != 0) {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));  // no frame here: look further
            continue;
        }
        if (buffer.size() < body + length + 1) return std::nullopt;  // data and DCS still to come
        uint8_t sum = 0;
        for (size_t i = 0; i <= length; ++i) sum = static_cast<uint8_t>(sum + buffer[body + i]);
        Bytes payload(buffer.begin() + static_cast<long>(body), buffer.begin() + static_cast<long>(body + length));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(body + length + 1));  // a postamble 00 is skipped later
        if (sum != 0 || length == 0 || payload[0] != kTfiHost) continue;  // a wrong checksum: the chip stays silent
        return HostFrame{HostFrame::Kind::kInformation, std::move(payload)};
    }
}

// ---- The chip ----

struct CardConfig {
    std::array<uint8_t, 2> atqa = {0x00, 0x44};  // SENS_RES of an Ultralight
    uint8_t sak = 0x00;                          // SEL_RES
    long drop_after = -1;    // card frames before the card leaves the field (-1: never)
    long silent_after = -1;  // card frames before the card answers nothing any more (-1: never)
};

class Pn532 {
public:
    // Commands (PN532 User Manual section 7, as libnfc's pn53x-internal.h names them).
    static constexpr uint8_t kDiagnose = 0x00;
    static constexpr uint8_t kGetFirmwareVersion = 0x02;
    static constexpr uint8_t kReadRegister = 0x06;
    static constexpr uint8_t kWriteRegister = 0x08;
    static constexpr uint8_t kSetParameters = 0x12;
    static constexpr uint8_t kSamConfiguration = 0x14;
    static constexpr uint8_t kPowerDown = 0x16;
    static constexpr uint8_t kRfConfiguration = 0x32;
    static constexpr uint8_t kInDataExchange = 0x40;
    static constexpr uint8_t kInCommunicateThru = 0x42;
    static constexpr uint8_t kInDeselect = 0x44;
    static constexpr uint8_t kInListPassiveTarget = 0x4A;
    static constexpr uint8_t kInRelease = 0x52;
    static constexpr uint8_t kInSelect = 0x54;
    // CIU registers.
    static constexpr uint16_t kRegTxMode = 0x6302;   // bit 7: append CRC_A
    static constexpr uint16_t kRegRxMode = 0x6303;   // bit 7: check and strip CRC_A
    static constexpr uint16_t kRegControl = 0x633C;  // bits 0-2: valid bits of the last byte received
    static constexpr uint16_t kRegBitFraming = 0x633D;  // bits 0-2: bits of the last byte sent
    static constexpr uint8_t kCrcBit = 0x80;
    // Status bytes.
    static constexpr uint8_t kOk = 0x00;
    static constexpr uint8_t kTimeout = 0x01;
    static constexpr uint8_t kCrcError = 0x02;
    static constexpr uint8_t kNakError = 0x13;  // InDataExchange: the card refused (as tests/pcsc/reader_model.h)

    Pn532(const CardConfig &config, const zeltacore_emu::Memory &memory) : config_(config), card_(memory) {
        // The firmware's CRC on both ways; everything else of the CIU starts at 0 here.
        registers_[kRegTxMode] = kCrcBit;
        registers_[kRegRxMode] = kCrcBit;
    }

    // One command (payload from TFI D4 on); the answer's payload from D5 on, or nothing for a
    // command this chip refuses (the caller sends the error frame).
    Bytes command(const Bytes &p) {
        if (p.size() < 2 || p[0] != kTfiHost) return {};
        const uint8_t cmd = p[1];
        const Bytes args(p.begin() + 2, p.end());
        Bytes r = {kTfiChip, static_cast<uint8_t>(cmd + 1)};
        switch (cmd) {
        case kDiagnose:
            // NumTst 00, the communication line test: the parameters come back as they went.
            if (args.empty() || args[0] != 0x00) return {};
            r.insert(r.end(), args.begin(), args.end());
            return r;
        case kGetFirmwareVersion:
            r.insert(r.end(), {0x32, 0x01, 0x06, 0x07});  // IC PN532, version 1.6, ISO A/B and 18092
            return r;
        case kReadRegister:
            if (args.empty() || args.size() % 2 != 0) return {};
            for (size_t i = 0; i + 1 < args.size(); i += 2) r.push_back(registers_[address(args, i)]);
            return r;
        case kWriteRegister:
            if (args.empty() || args.size() % 3 != 0) return {};
            for (size_t i = 0; i + 2 < args.size(); i += 3) registers_[address(args, i)] = args[i + 2];
            return r;
        case kSetParameters:
        case kSamConfiguration:
            return r;  // no status byte in either answer
        case kPowerDown:
            r.push_back(kOk);
            return r;
        case kRfConfiguration:
            // CfgItem 01, RF field: bit 0 of the value. A field switched off powers the card down.
            if (args.size() >= 2 && args[0] == 0x01 && (args[1] & 0x01) == 0) field_off();
            return r;
        case kInListPassiveTarget: return list_passive_target(args, r);
        case kInCommunicateThru: return communicate_thru(args, r);
        case kInDataExchange: return data_exchange(args, r);
        case kInDeselect:
        case kInRelease:
        case kInSelect:
            r.push_back(kOk);
            return r;
        default:
            return {};
        }
    }

    // The card leaves the field (its memory stays with it) and, later, comes back; `other`
    // puts a different card there instead.
    void card_leaves() {
        present_ = false;
        card_.power_off();
    }
    void card_returns(const std::optional<zeltacore_emu::Memory> &other) {
        if (other) card_ = zeltacore_emu::EmuCard(*other);
        card_.power_off();  // idle until the next activation
        present_ = true;
        frames_ = 0;
        config_.drop_after = -1;
    }
    bool drop_due() const { return present_ && config_.drop_after >= 0 && frames_ >= config_.drop_after; }
    const zeltacore_emu::EmuCard &card() const { return card_; }
    bool crc_on(uint16_t reg) const {
        const auto it = registers_.find(reg);
        return it != registers_.end() && (it->second & kCrcBit) != 0;
    }

private:
    static uint16_t address(const Bytes &a, size_t i) { return static_cast<uint16_t>(a[i] << 8 | a[i + 1]); }
    bool silent() const { return config_.silent_after >= 0 && frames_ >= config_.silent_after; }
    void field_off() { card_.power_off(); }

    std::array<uint8_t, 7> uid() const {
        const auto &m = card_.memory();
        return {m[0], m[1], m[2], m[4], m[5], m[6], m[7]};
    }

    // D4 4A MaxTg BrTy [InitiatorData]. BrTy 00 is 106 kbit/s type A, the only kind of card
    // here; FeliCa (01, 02), type B (03) and Jewel (04) find no target.
    Bytes list_passive_target(const Bytes &a, Bytes r) {
        if (a.size() < 2 || a[0] == 0 || a[1] > 0x04) return {};
        if (a[1] != 0x00) {
            r.push_back(0x00);
            return r;
        }
        // The activation's SELECT needs CRC: the firmware leaves both bits set.
        registers_[kRegTxMode] |= kCrcBit;
        registers_[kRegRxMode] |= kCrcBit;
        if (!present_ || silent()) {
            r.push_back(0x00);  // no target found
            return r;
        }
        card_.select();
        const auto id = uid();
        r.insert(r.end(), {0x01, 0x01, config_.atqa[0], config_.atqa[1], config_.sak, 0x07});
        r.insert(r.end(), id.begin(), id.end());
        return r;
    }

    // The frame to the card, with the chip's CRC when TxMode says so; its answer as the host
    // sees it.
    zeltacore_emu::Answer to_card(Bytes frame) {
        const bool answers = present_ && !silent();  // the frame counts either way
        ++frames_;
        if (!answers) return {};
        if ((registers_[kRegBitFraming] & 0x07) != 0) return {};  // a short frame: nothing this card answers
        if (crc_on(kRegTxMode)) {
            uint8_t crc[2];
            card_crc::crc_a_append(frame, crc);
            frame.push_back(crc[0]);
            frame.push_back(crc[1]);
        }
        return card_.handle_frame(frame);
    }

    Bytes communicate_thru(const Bytes &a, Bytes r) {
        using zeltacore_emu::AnswerKind;
        const zeltacore_emu::Answer ans = to_card(a);
        uint8_t &control = registers_[kRegControl];
        control = static_cast<uint8_t>(control & ~0x07);
        switch (ans.kind) {
        case AnswerKind::kNone: r.push_back(kTimeout); break;
        case AnswerKind::kAck:
        case AnswerKind::kNak:
            if (crc_on(kRegRxMode)) {
                r.push_back(kCrcError);  // four bits cannot hold a CRC: an error with the check on
                break;
            }
            r.push_back(kOk);
            r.push_back(ans.kind == AnswerKind::kAck ? 0x0A : ans.nak_code);
            control = static_cast<uint8_t>(control | 0x04);
            break;
        case AnswerKind::kFrame:
            r.push_back(kOk);
            r.insert(r.end(), ans.bytes.begin(), ans.bytes.begin() + (crc_on(kRegRxMode) ? ans.length - 2 : ans.length));
            break;
        }
        return r;
    }

    // D4 40 Tg data: the chip handles the card's ACK itself; a NAK is an error status.
    Bytes data_exchange(const Bytes &a, Bytes r) {
        using zeltacore_emu::AnswerKind;
        if (a.empty() || a[0] != 0x01) return {};
        const zeltacore_emu::Answer ans = to_card(Bytes(a.begin() + 1, a.end()));
        switch (ans.kind) {
        case AnswerKind::kNone: r.push_back(kTimeout); break;
        case AnswerKind::kAck: r.push_back(kOk); break;
        case AnswerKind::kNak: r.push_back(kNakError); break;
        case AnswerKind::kFrame:
            r.push_back(kOk);
            r.insert(r.end(), ans.bytes.begin(), ans.bytes.begin() + (crc_on(kRegRxMode) ? ans.length - 2 : ans.length));
            break;
        }
        return r;
    }

    CardConfig config_;
    zeltacore_emu::EmuCard card_;
    std::map<uint16_t, uint8_t> registers_;
    long frames_ = 0;
    bool present_ = true;
};

}  // namespace zelta_vpn532
