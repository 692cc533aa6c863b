// zelta_vreader: a virtual PC/SC reader for the tests, with the driver's emulated card in its field.
//
// It is a vpcd client: it connects to vpcd (pcscd's virtual-smart-card driver) on
// 127.0.0.1:PORT and answers pcscd's APDUs as one of two kinds of contactless reader would:
//
//   --kind acr122   an ACR122U-class reader, a PN532 behind pseudo-APDUs:
//                   FF CA 00 00 00 UID; FF 00 48 00 00 firmware "ACR122U207" (no status word);
//                   FF 00 00 00 Lc D4 ... direct transmit: D4 02 GetFirmwareVersion,
//                   D4 42 InCommunicateThru, D4 40 01 InDataExchange, D4 4A 01 00
//                   InListPassiveTarget (re-selects), D4 08 WriteRegister and D4 06 ReadRegister
//                   (63 02 TX CRC, 63 03 RX CRC, bit 7 = on). FF C2 ... gives 63 00.
//                   ATR card name 00 03 (these readers report an Ultralight C as an Ultralight).
//   --kind part3    a PC/SC 2.02 part 3 reader, the transparent exchange: FF C2 00 00 (session:
//                   81 start, 82 end, 83 RF off, 84 RF on), FF C2 00 01 (90 02 flags, 95 transceive),
//                   FF C2 00 02 (8F 02 00 03: ISO 14443-A layer 3, re-selects); FF CA UID.
//                   The ACR122U probes give 6A 81. ATR card name 00 3A. After 84 00 (RF on) the card
//                   is idle until the switch-protocol object selects it.
//
// Usage: zelta_vreader --kind acr122|part3 [options]
//   --port N             vpcd's port on 127.0.0.1 (35963, the reader "Virtual PCD 00 00";
//                        35964 is "Virtual PCD 00 01")
//   --image PATH         start from this 192-byte card image (else a factory card); nothing is
//                        saved: the card's memory lives as long as the process
//   --uid HEX            the card's 7-byte UID (14 hex digits); its check bytes are recomputed
//   --card-name HEX4     the ATR's card name (e.g. 0001 for a card that is no Ultralight)
//   --old-firmware       (acr122) direct transmit answers 61 LL; FF C0 00 00 LL fetches the data
//   --drop-after N       after N card frames the card leaves the field (the connection closes)
//   --return-after-ms M  with --drop-after: the card comes back after M ms, same memory
//   --silent-after N     after N card frames the card answers nothing any more
//   --delay-ms D         answer every APDU D ms late
//   --log FILE           every APDU, "> hex" in and "< hex" out, one a line, flushed each line
// "Card frames" are the frames handed to the card (InCommunicateThru, InDataExchange, transceive);
// re-selections and reader commands are not counted.
//
// Exit status: 0 when vpcd closes the connection (pcscd stopped) or the card left for good;
// 1 when vpcd cannot be reached within 5 s; 2 for bad options.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emu_card.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zeltacore_emu::Answer;
using zeltacore_emu::AnswerKind;
using zeltacore_emu::EmuCard;

enum class Kind { kAcr122, kPart3 };

struct Options {
    Kind kind = Kind::kAcr122;
    bool kind_given = false;
    int port = 35963;
    std::string image;
    std::optional<Bytes> uid;
    std::optional<uint16_t> card_name;
    bool old_firmware = false;
    long drop_after = -1;
    long return_after_ms = -1;
    long silent_after = -1;
    long delay_ms = 0;
    std::string log;
};

// vpcd's one-byte controls.
constexpr uint8_t kCtlPowerOff = 0x00;
constexpr uint8_t kCtlPowerOn = 0x01;
constexpr uint8_t kCtlReset = 0x02;
constexpr uint8_t kCtlGetAtr = 0x04;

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

std::string hex(const Bytes &b) {
    static const char *digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

std::optional<Bytes> parse_hex(std::string_view text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == ':') continue;
        else return std::nullopt;
        if (nibble < 0) nibble = v;
        else { out.push_back(static_cast<uint8_t>(nibble << 4 | v)); nibble = -1; }
    }
    if (nibble >= 0) return std::nullopt;
    return out;
}

Bytes with_sw(Bytes b, uint8_t sw1, uint8_t sw2) {
    b.push_back(sw1);
    b.push_back(sw2);
    return b;
}

class VirtualReader {
public:
    VirtualReader(const Options &opt, const zeltacore_emu::Memory &memory) : opt_(opt), card_(memory) {
        const auto &m = card_.memory();
        uid_ = {m[0], m[1], m[2], m[4], m[5], m[6], m[7]};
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
    bool drop_due() const { return opt_.drop_after >= 0 && !dropped_ && frames_ >= opt_.drop_after; }
    void mark_dropped() { dropped_ = true; }

private:
    bool silent() const { return opt_.silent_after >= 0 && frames_ >= opt_.silent_after; }

    Answer to_card(Bytes frame, bool add_crc) {
        if (silent()) { ++frames_; return {}; }
        ++frames_;
        if (add_crc) {
            uint8_t crc[2];
            zeltacore_emu::crc_a_append(frame, crc);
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

    const Options &opt_;
    EmuCard card_;
    std::array<uint8_t, 7> uid_{};
    long frames_ = 0;
    bool dropped_ = false;
    bool tx_crc_ = true;  // the PN532's defaults
    bool rx_crc_ = true;
    bool session_ = false;
    uint16_t flags_ = 0;
    Bytes pending_;  // old firmware: the data GET RESPONSE fetches
};

// ---- vpcd connection ----

int connect_bounded(int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool read_all(int fd, uint8_t *p, size_t n) {
    while (n) {
        // vpcd writes the length and the payload separately: without QUICKACK the delayed ACK
        // costs tens of milliseconds per APDU. The kernel clears it again, so set it every time.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool send_msg(int fd, const Bytes &payload) {
    Bytes m = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    m.insert(m.end(), payload.begin(), payload.end());
    const uint8_t *p = m.data();
    size_t n = m.size();
    while (n) {
        ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Serves one connection; returns when vpcd closes it or the card is due to leave the field.
void serve(int fd, VirtualReader &reader, const Options &opt, FILE *log) {
    for (;;) {
        uint8_t head[2];
        if (!read_all(fd, head, 2)) return;
        Bytes msg(static_cast<size_t>(head[0] << 8 | head[1]));
        if (!msg.empty() && !read_all(fd, msg.data(), msg.size())) return;
        if (msg.size() == 1) {
            switch (msg[0]) {
            case kCtlPowerOff: reader.field_off(); break;
            case kCtlPowerOn: reader.field_on(); break;
            case kCtlReset: reader.field_off(); reader.field_on(); break;
            case kCtlGetAtr: if (!send_msg(fd, reader.atr())) return; break;
            default: break;
            }
            continue;
        }
        if (log) std::fprintf(log, "> %s\n", hex(msg).c_str());
        const Bytes reply = reader.apdu(msg);
        if (opt.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt.delay_ms));
        if (log) { std::fprintf(log, "< %s\n", hex(reply).c_str()); std::fflush(log); }
        if (!send_msg(fd, reply)) return;
        if (reader.drop_due()) return;
    }
}

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "zelta_vreader: %s\n"
                 "usage: zelta_vreader --kind acr122|part3 [--port N] [--image PATH] [--uid HEX14]\n"
                 "       [--card-name HEX4] [--old-firmware] [--drop-after N] [--return-after-ms M]\n"
                 "       [--silent-after N] [--delay-ms D] [--log FILE]\n",
                 why);
    std::exit(2);
}

long number(const char *text, const char *name) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < 0) {
        std::fprintf(stderr, "zelta_vreader: %s wants a number >= 0, not \"%s\"\n", name, text);
        std::exit(2);
    }
    return v;
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--old-firmware") { o.old_firmware = true; continue; }
        if (i + 1 >= argc) usage(("missing value after " + std::string(a)).c_str());
        const char *v = argv[++i];
        if (a == "--kind") {
            o.kind_given = true;
            if (std::string_view(v) == "acr122") o.kind = Kind::kAcr122;
            else if (std::string_view(v) == "part3") o.kind = Kind::kPart3;
            else usage("--kind is acr122 or part3");
        } else if (a == "--port") {
            o.port = static_cast<int>(number(v, "--port"));
            if (o.port < 1 || o.port > 65535) usage("--port is 1 to 65535");
        } else if (a == "--image") o.image = v;
        else if (a == "--uid") {
            o.uid = parse_hex(v);
            if (!o.uid || o.uid->size() != 7) usage("--uid wants 7 bytes in hex");
        } else if (a == "--card-name") {
            auto b = parse_hex(v);
            if (!b || b->size() != 2) usage("--card-name wants 2 bytes in hex (4 digits)");
            o.card_name = static_cast<uint16_t>((*b)[0] << 8 | (*b)[1]);
        } else if (a == "--drop-after") o.drop_after = number(v, "--drop-after");
        else if (a == "--return-after-ms") o.return_after_ms = number(v, "--return-after-ms");
        else if (a == "--silent-after") o.silent_after = number(v, "--silent-after");
        else if (a == "--delay-ms") o.delay_ms = number(v, "--delay-ms");
        else if (a == "--log") o.log = v;
        else usage(("unknown option " + std::string(a)).c_str());
    }
    if (!o.kind_given) usage("--kind is required");
    if (o.return_after_ms >= 0 && o.drop_after < 0) usage("--return-after-ms needs --drop-after");
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    const Options opt = parse(argc, argv);

    zeltacore_emu::Memory memory = EmuCard::factory_memory();
    if (!opt.image.empty()) {
        std::ifstream in(opt.image, std::ios::binary);
        if (!in) { std::fprintf(stderr, "zelta_vreader: cannot open the card image %s\n", opt.image.c_str()); return 2; }
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EmuCard probe;
        std::string error;
        if (!zeltacore_emu::load_card_image(bytes, probe, error)) {
            std::fprintf(stderr, "zelta_vreader: %s: %s\n", opt.image.c_str(), error.c_str());
            return 2;
        }
        memory = probe.memory();
    }
    if (opt.uid) {
        const Bytes &u = *opt.uid;
        memory[0] = u[0]; memory[1] = u[1]; memory[2] = u[2];
        memory[3] = static_cast<uint8_t>(0x88 ^ u[0] ^ u[1] ^ u[2]);  // BCC0 includes the cascade tag
        memory[4] = u[3]; memory[5] = u[4]; memory[6] = u[5]; memory[7] = u[6];
        memory[8] = static_cast<uint8_t>(u[3] ^ u[4] ^ u[5] ^ u[6]);
    }

    FILE *log = nullptr;
    if (!opt.log.empty()) {
        log = std::fopen(opt.log.c_str(), "a");
        if (!log) { std::fprintf(stderr, "zelta_vreader: cannot open the log %s: %s\n", opt.log.c_str(), std::strerror(errno)); return 2; }
    }

    VirtualReader reader(opt, memory);
    int fd = connect_bounded(opt.port);
    if (fd < 0) {
        std::fprintf(stderr, "zelta_vreader: no vpcd listening on 127.0.0.1:%d (gave up after 5 s)\n", opt.port);
        return 1;
    }
    serve(fd, reader, opt, log);
    close(fd);
    if (reader.drop_due()) {
        reader.mark_dropped();
        reader.field_off();
        if (log) { std::fprintf(log, "# card left the field\n"); std::fflush(log); }
        if (opt.return_after_ms >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(opt.return_after_ms));
            fd = connect_bounded(opt.port);
            if (fd < 0) {
                std::fprintf(stderr, "zelta_vreader: vpcd gone on 127.0.0.1:%d when the card came back\n", opt.port);
                return 1;
            }
            if (log) { std::fprintf(log, "# card back in the field\n"); std::fflush(log); }
            serve(fd, reader, opt, log);
            close(fd);
        }
    }
    if (log) std::fclose(log);
    return 0;
}
