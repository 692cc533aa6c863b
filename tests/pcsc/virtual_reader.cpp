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
//   --second-uid HEX     with --return-after-ms: what comes back is another card, this UID, the
//                        memory it started from otherwise (a card swapped while the first was away)
//   --second-state FILE  with --second-uid: the second card's state file (see --state); the first
//                        card's stays in --state as it was when it left
//   --silent-after N     after N card frames the card answers nothing any more
//   --delay-ms D         answer every APDU D ms late
//   --rnd-b HEX          the card's RndB in every authentication (16 hex digits), to replay a
//                        published exchange; else a fresh random one each time
//   --log FILE           every APDU, "> hex" in and "< hex" out, one a line, flushed each line
//   --state FILE         after every APDU, before its answer goes back: the card's memory (192
//                        bytes, a card image as --image takes it) and, once the card has seen a
//                        second authentication frame, the RndA it found (8 more bytes); replaced
//                        atomically, so a test reads what the card holds once its call returned
//   --sequence LIST      one card after another instead of one card: LIST is UID[:pullN],... (14
//                        hex digits each). Each card enters the field, and leaves it once the
//                        reader has been idle --idle-leave-ms after serving it (the operator takes
//                        the finished card away), or after N card frames with :pullN (pulled
//                        halfway). The next comes --gap-ms later. A UID given again is the same
//                        card, with the memory it left with. Every card starts a factory card.
//                        --state FILE then writes each card's to FILE.UID (14 hex digits, uppercase).
//   --idle-leave-ms M    (sequence) idle time after which a served card leaves (default 400)
//   --gap-ms G           (sequence) time between two cards (default 300)
// "Card frames" are the frames handed to the card (InCommunicateThru, InDataExchange, transceive);
// re-selections and reader commands are not counted. The log is appended to.
//
// What shows through each kind (the PN532's CRC behaviour as the real chip has it):
//   acr122, RX CRC check on (default): READ's 16 bytes without CRC; ACK and NAK both status 02.
//           RX CRC check off: answers keep their 2 CRC bytes; ACK = 00 0A, NAK = 00 + code (0/1/4/5).
//           InDataExchange: ACK = status 00 with no data, NAK = status 13. Silent card: status 01;
//           InListPassiveTarget then finds no target (D5 4B 00). The registers outlive card resets;
//           every InListPassiveTarget sets both CRC bits again (see reader_model.h for the sources).
//   part3:  C0 03 00 90 00 92 01 BITS 96 02 00 00 97 L answer 90 00; BITS 04 for ACK/NAK, 00 for
//           whole bytes; the CRC is kept when flag bit 1 is set. Errors C0 03 N SW1 SW2 90 00, N the
//           failing object counted from 1 (silent card: 64 01; outside a session: 6A 81). A card
//           reset (vpcd power off or reset) ends the session.
//
// It must reach vpcd on loopback: run it where pcscd runs, inside scripts/test-pcsc.sh's network
// namespace (tests there get its path in $ZELTA_VREADER and start it through vreader_fixture.h).
//
// Exit status: 0 when vpcd closes the connection (pcscd stopped) or the card left for good;
// 1 when vpcd cannot be reached within 5 s; 2 for bad options.
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emu_card.h"
#include "reader_model.h"

namespace {

using zelta_vreader::Bytes;
using zelta_vreader::Kind;
using zelta_vreader::ReaderModel;
using zeltacore_emu::EmuCard;

struct Options {
    zelta_vreader::ReaderConfig reader;  // kind, card name, firmware, drop and silence
    bool kind_given = false;
    int port = 35963;
    std::string image;
    std::optional<Bytes> uid;
    std::optional<Bytes> rnd_b;
    std::optional<Bytes> second_uid;
    std::string second_state;
    long return_after_ms = -1;
    long delay_ms = 0;
    std::string log;
    std::string state;
    struct SequenceCard {
        Bytes uid;
        long pull_after = -1;
    };
    std::vector<SequenceCard> sequence;
    long idle_leave_ms = 400;
    long gap_ms = 300;
};

// vpcd's one-byte controls.
constexpr uint8_t kCtlPowerOff = 0x00;
constexpr uint8_t kCtlPowerOn = 0x01;
constexpr uint8_t kCtlReset = 0x02;
constexpr uint8_t kCtlGetAtr = 0x04;

// Hex digits, optionally separated by spaces or colons; nothing on an odd count or a stray character.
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

// The UID in pages 0-2, with its check bytes.
void set_uid(zeltacore_emu::Memory &memory, const Bytes &u) {
    memory[0] = u[0]; memory[1] = u[1]; memory[2] = u[2];
    memory[3] = static_cast<uint8_t>(0x88 ^ u[0] ^ u[1] ^ u[2]);  // BCC0 includes the cascade tag
    memory[4] = u[3]; memory[5] = u[4]; memory[6] = u[5]; memory[7] = u[6];
    memory[8] = static_cast<uint8_t>(u[3] ^ u[4] ^ u[5] ^ u[6]);
}

// Writes the card's memory and last RndA to `path` by way of a temporary file and a rename.
void save_state(const std::string &path, const EmuCard &card) {
    Bytes out(card.memory().begin(), card.memory().end());
    uint8_t rnd_a[8];
    if (card.last_rnd_a(rnd_a)) out.insert(out.end(), rnd_a, rnd_a + 8);
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "zelta_vreader: cannot write the state file %s: %s\n", path.c_str(), std::strerror(errno));
    }
}

// Serves one connection; returns when vpcd closes it or the card is due to leave the field:
// pulled after its frames, or (idle_ms >= 0) taken away once served and left idle that long.
void serve(int fd, ReaderModel &reader, const Options &opt, const std::string &state, FILE *log, long idle_ms = -1) {
    bool served = false;
    auto last_apdu = std::chrono::steady_clock::now();
    for (;;) {
        // Idle counts from the last APDU: pcscd's presence checks (vpcd controls) keep coming.
        if (idle_ms >= 0 && served) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                last_apdu + std::chrono::milliseconds(idle_ms) - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) return;
        }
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
        if (log) std::fprintf(log, "> %s\n", zelta_vreader::to_hex(msg).c_str());
        const Bytes reply = reader.apdu(msg);
        served = true;
        last_apdu = std::chrono::steady_clock::now();
        if (!state.empty()) save_state(state, reader.card());
        if (opt.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt.delay_ms));
        if (log) { std::fprintf(log, "< %s\n", zelta_vreader::to_hex(reply).c_str()); std::fflush(log); }
        if (!send_msg(fd, reply)) return;
        if (reader.drop_due()) return;
    }
}

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "zelta_vreader: %s\n"
                 "usage: zelta_vreader --kind acr122|part3 [--port N] [--image PATH] [--uid HEX14]\n"
                 "       [--card-name HEX4] [--old-firmware] [--drop-after N] [--return-after-ms M]\n"
                 "       [--silent-after N] [--delay-ms D] [--log FILE] [--state FILE]\n"
                 "       [--sequence UID[:pullN],... [--idle-leave-ms M] [--gap-ms G]]\n",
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
        if (a == "--old-firmware") { o.reader.old_firmware = true; continue; }
        if (i + 1 >= argc) usage(("missing value after " + std::string(a)).c_str());
        const char *v = argv[++i];
        if (a == "--kind") {
            o.kind_given = true;
            if (std::string_view(v) == "acr122") o.reader.kind = Kind::kAcr122;
            else if (std::string_view(v) == "part3") o.reader.kind = Kind::kPart3;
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
            o.reader.card_name = static_cast<uint16_t>((*b)[0] << 8 | (*b)[1]);
        } else if (a == "--drop-after") o.reader.drop_after = number(v, "--drop-after");
        else if (a == "--return-after-ms") o.return_after_ms = number(v, "--return-after-ms");
        else if (a == "--silent-after") o.reader.silent_after = number(v, "--silent-after");
        else if (a == "--delay-ms") o.delay_ms = number(v, "--delay-ms");
        else if (a == "--rnd-b") {
            o.rnd_b = parse_hex(v);
            if (!o.rnd_b || o.rnd_b->size() != 8) usage("--rnd-b wants 8 bytes in hex");
        } else if (a == "--log") o.log = v;
        else if (a == "--state") o.state = v;
        else if (a == "--sequence") {
            std::string_view list = v;
            while (!list.empty()) {
                const size_t comma = list.find(',');
                std::string_view item = list.substr(0, comma);
                list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
                Options::SequenceCard c;
                const size_t colon = item.find(':');
                if (colon != std::string_view::npos) {
                    const std::string_view pull = item.substr(colon + 1);
                    if (!pull.starts_with("pull")) usage("--sequence: after ':' comes pullN");
                    c.pull_after = number(std::string(pull.substr(4)).c_str(), "--sequence pull");
                    item = item.substr(0, colon);
                }
                const auto uid = parse_hex(item);
                if (!uid || uid->size() != 7) usage("--sequence wants UIDs of 7 bytes in hex");
                c.uid = *uid;
                o.sequence.push_back(c);
            }
            if (o.sequence.empty()) usage("--sequence names no card");
        } else if (a == "--idle-leave-ms") o.idle_leave_ms = number(v, "--idle-leave-ms");
        else if (a == "--gap-ms") o.gap_ms = number(v, "--gap-ms");
        else if (a == "--second-uid") {
            o.second_uid = parse_hex(v);
            if (!o.second_uid || o.second_uid->size() != 7) usage("--second-uid wants 7 bytes in hex");
        } else if (a == "--second-state") o.second_state = v;
        else usage(("unknown option " + std::string(a)).c_str());
    }
    if (!o.kind_given) usage("--kind is required");
    if (o.return_after_ms >= 0 && o.reader.drop_after < 0) usage("--return-after-ms needs --drop-after");
    if (!o.sequence.empty() && (o.uid || !o.image.empty() || o.reader.drop_after >= 0 || o.second_uid))
        usage("--sequence gives each card its UID and pull: not with --uid, --image, --drop-after or --second-uid");
    if (o.second_uid && o.return_after_ms < 0) usage("--second-uid needs --return-after-ms");
    if (!o.second_state.empty() && !o.second_uid) usage("--second-state needs --second-uid");
    return o;
}

// The cards of --sequence, one after another; each UID keeps its memory between presentations.
int run_sequence(const Options &opt, FILE *log) {
    std::map<Bytes, zeltacore_emu::Memory> cards;
    for (size_t i = 0; i < opt.sequence.size(); ++i) {
        const Options::SequenceCard &c = opt.sequence[i];
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt.gap_ms));
        auto it = cards.find(c.uid);
        if (it == cards.end()) {
            zeltacore_emu::Memory m = EmuCard::factory_memory();
            set_uid(m, c.uid);
            it = cards.emplace(c.uid, m).first;
        }
        zelta_vreader::ReaderConfig config = opt.reader;
        config.drop_after = c.pull_after;
        ReaderModel reader(config, it->second);
        std::string state;
        if (!opt.state.empty()) {
            std::string name = zelta_vreader::to_hex(c.uid);
            std::erase(name, ' ');
            state = opt.state + "." + name;
            save_state(state, reader.card());
        }
        const int fd = connect_bounded(opt.port);
        if (fd < 0) {
            std::fprintf(stderr, "zelta_vreader: no vpcd listening on 127.0.0.1:%d (gave up after 5 s)\n", opt.port);
            return 1;
        }
        if (log) { std::fprintf(log, "# card %s in the field\n", zelta_vreader::to_hex(c.uid).c_str()); std::fflush(log); }
        serve(fd, reader, opt, state, log, opt.idle_leave_ms);
        close(fd);
        reader.field_off();
        it->second = reader.card().memory();
        if (log) { std::fprintf(log, "# card %s left the field\n", zelta_vreader::to_hex(c.uid).c_str()); std::fflush(log); }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Gone with the test that started it, even one that crashed before stopping it: an orphan
    // would keep the test's output pipe open and CTest waiting.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) return 1;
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
    const zeltacore_emu::Memory base = memory;
    if (opt.uid) set_uid(memory, *opt.uid);

    FILE *log = nullptr;
    if (!opt.log.empty()) {
        log = std::fopen(opt.log.c_str(), "a");
        if (!log) { std::fprintf(stderr, "zelta_vreader: cannot open the log %s: %s\n", opt.log.c_str(), std::strerror(errno)); return 2; }
    }

    if (!opt.sequence.empty()) {
        const int rc = run_sequence(opt, log);
        if (log) std::fclose(log);
        return rc;
    }

    ReaderModel reader(opt.reader, memory);
    Bytes fixed_rnd_b = opt.rnd_b.value_or(Bytes{});  // lives as long as the reader
    if (opt.rnd_b) {
        reader.card().set_random_source(
            [](void *context, uint8_t out[8]) { std::memcpy(out, static_cast<const Bytes *>(context)->data(), 8); },
            &fixed_rnd_b);
    }
    if (!opt.state.empty()) save_state(opt.state, reader.card());
    int fd = connect_bounded(opt.port);
    if (fd < 0) {
        std::fprintf(stderr, "zelta_vreader: no vpcd listening on 127.0.0.1:%d (gave up after 5 s)\n", opt.port);
        return 1;
    }
    serve(fd, reader, opt, opt.state, log);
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
            std::string state = opt.state;
            if (opt.second_uid) {
                zeltacore_emu::Memory second = base;
                set_uid(second, *opt.second_uid);
                reader.swap_card(second);
                state = opt.second_state;
                if (!state.empty()) save_state(state, reader.card());
                if (log) { std::fprintf(log, "# another card in the field\n"); std::fflush(log); }
            } else if (log) {
                std::fprintf(log, "# card back in the field\n");
                std::fflush(log);
            }
            serve(fd, reader, opt, state, log);
            close(fd);
        }
    }
    if (log) std::fclose(log);
    return 0;
}
