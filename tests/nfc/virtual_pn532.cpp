// zelta_vpn532: a virtual PN532 on a serial line for the tests, with the driver's emulated card
// in its field. It opens a pseudo-terminal and speaks the PN532's host frames on it, so that
// libnfc's own pn532_uart driver reaches it as a board on a serial port ("pn532_uart:/dev/pts/N").
// The chip is pn532_model.h's; this file is the line.
//
// Usage: zelta_vpn532 --pty-file FILE [options]
//   --pty-file FILE      once the line is ready, the pty's path is written here (replaced
//                        atomically): what the connection string names
//   --image PATH         start from this 192-byte card image (else a factory card)
//   --uid HEX            the card's 7-byte UID (14 hex digits); its check bytes are recomputed
//   --atqa HEX4 --sak HEX2   what the activation reports (an Ultralight: 0044 and 00)
//   --drop-after N       after N card frames the card leaves the field
//   --return-after-ms M  with --drop-after: the card comes back after M ms, same memory
//   --return-uid HEX     with --return-after-ms: another card (a factory card of that UID) comes
//   --silent-after N     after N card frames the card answers nothing any more
//   --log FILE           every command and answer, "> D4 ..." and "< D5 ...", one a line
//   --state FILE         after every command, before its answer goes back: the card's memory
//                        and the RndA of its last authentication, as zelta_vreader writes it
// "Card frames" are InCommunicateThru and InDataExchange. SIGTERM ends it (exit 0).
//
// The line as libnfc treats it (the pty's side): the slave stays open here too, so that the
// master never reads EIO when libnfc closes it, and it is set raw (no echo) before libnfc
// opens it, since libnfc puts the old settings back at close.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "card_layout.h"
#include "emu_card.h"
#include "pn532_model.h"

namespace {

using zelta_vpn532::Bytes;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
    std::string pty_file;
    std::string image;
    std::optional<Bytes> uid;
    std::optional<Bytes> return_uid;
    zelta_vpn532::CardConfig card;
    long return_after_ms = -1;
    std::string log;
    std::string state;
};

std::optional<Bytes> parse_hex(std::string_view text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        if (nibble < 0) nibble = v;
        else { out.push_back(static_cast<uint8_t>(nibble << 4 | v)); nibble = -1; }
    }
    if (nibble >= 0) return std::nullopt;
    return out;
}

std::string hex(const Bytes &b) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

[[noreturn]] void usage(const std::string &why) {
    std::fprintf(stderr,
                 "zelta_vpn532: %s\n"
                 "usage: zelta_vpn532 --pty-file FILE [--image PATH] [--uid HEX14] [--atqa HEX4] [--sak HEX2]\n"
                 "       [--drop-after N] [--return-after-ms M] [--return-uid HEX14] [--silent-after N]\n"
                 "       [--log FILE] [--state FILE]\n",
                 why.c_str());
    std::exit(2);
}

long number(const char *text, const char *name) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < 0) usage(std::string(name) + " wants a number >= 0");
    return v;
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) usage("missing value after " + std::string(a));
        const char *v = argv[++i];
        if (a == "--pty-file") o.pty_file = v;
        else if (a == "--image") o.image = v;
        else if (a == "--uid" || a == "--return-uid") {
            auto u = parse_hex(v);
            if (!u || u->size() != 7) usage(std::string(a) + " wants 7 bytes in hex");
            (a == "--uid" ? o.uid : o.return_uid) = u;
        } else if (a == "--atqa") {
            auto b = parse_hex(v);
            if (!b || b->size() != 2) usage("--atqa wants 2 bytes in hex");
            o.card.atqa = {(*b)[0], (*b)[1]};
        } else if (a == "--sak") {
            auto b = parse_hex(v);
            if (!b || b->size() != 1) usage("--sak wants 1 byte in hex");
            o.card.sak = (*b)[0];
        } else if (a == "--drop-after") o.card.drop_after = number(v, "--drop-after");
        else if (a == "--return-after-ms") o.return_after_ms = number(v, "--return-after-ms");
        else if (a == "--silent-after") o.card.silent_after = number(v, "--silent-after");
        else if (a == "--log") o.log = v;
        else if (a == "--state") o.state = v;
        else usage("unknown option " + std::string(a));
    }
    if (o.pty_file.empty()) usage("--pty-file is required");
    if (o.return_after_ms >= 0 && o.card.drop_after < 0) usage("--return-after-ms needs --drop-after");
    if (o.return_uid && o.return_after_ms < 0) usage("--return-uid needs --return-after-ms");
    return o;
}

void set_uid(zeltacore_emu::Memory &m, const Bytes &u) {
    m[0] = u[0]; m[1] = u[1]; m[2] = u[2];
    m[3] = static_cast<uint8_t>(0x88 ^ u[0] ^ u[1] ^ u[2]);  // BCC0 includes the cascade tag
    m[4] = u[3]; m[5] = u[4]; m[6] = u[5]; m[7] = u[6];
    m[8] = static_cast<uint8_t>(u[3] ^ u[4] ^ u[5] ^ u[6]);
}

bool write_file_atomically(const std::string &path, const Bytes &bytes) {
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

void save_state(const std::string &path, const zeltacore_emu::EmuCard &card) {
    Bytes out(card.memory().begin(), card.memory().end());
    uint8_t rnd_a[8];
    if (card.last_rnd_a(rnd_a)) out.insert(out.end(), rnd_a, rnd_a + 8);
    if (!write_file_atomically(path, out)) {
        std::fprintf(stderr, "zelta_vpn532: cannot write the state file %s: %s\n", path.c_str(), std::strerror(errno));
    }
}

bool write_all(int fd, const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = write(fd, b.data() + done, b.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // Gone with the test that started it, even one that crashed before stopping it: an orphan
    // would keep the test's output pipe open and CTest waiting.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) return 1;
    const Options opt = parse(argc, argv);
    zeltacore_emu::Memory memory = zeltacore_emu::EmuCard::factory_memory();
    if (!opt.image.empty()) {
        std::ifstream in(opt.image, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        zeltacore_emu::EmuCard probe;
        std::string error;
        if (!in || !zeltacore_emu::load_card_image(bytes, probe, error)) {
            std::fprintf(stderr, "zelta_vpn532: cannot use the card image %s: %s\n", opt.image.c_str(), error.c_str());
            return 2;
        }
        memory = probe.memory();
    }
    if (opt.uid) set_uid(memory, *opt.uid);
    std::optional<zeltacore_emu::Memory> returning;
    if (opt.return_uid) {
        returning = zeltacore_emu::EmuCard::factory_memory();
        set_uid(*returning, *opt.return_uid);
    }
    FILE *log = nullptr;
    if (!opt.log.empty() && (log = std::fopen(opt.log.c_str(), "a")) == nullptr) {
        std::fprintf(stderr, "zelta_vpn532: cannot open the log %s\n", opt.log.c_str());
        return 2;
    }

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
        std::fprintf(stderr, "zelta_vpn532: no pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string slave_path = ptsname(master);
    const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave < 0 || tcgetattr(slave, &raw) != 0) {
        std::fprintf(stderr, "zelta_vpn532: cannot open %s: %s\n", slave_path.c_str(), std::strerror(errno));
        return 1;
    }
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    zelta_vpn532::Pn532 chip(opt.card, memory);
    if (!opt.state.empty()) save_state(opt.state, chip.card());
    if (!write_file_atomically(opt.pty_file, Bytes(slave_path.begin(), slave_path.end()))) {
        std::fprintf(stderr, "zelta_vpn532: cannot write %s\n", opt.pty_file.c_str());
        return 1;
    }

    Bytes pending, last_answer;
    bool card_coming_back = false;
    Clock::time_point card_back_at{};
    while (!g_stop) {
        if (card_coming_back && Clock::now() >= card_back_at) {
            chip.card_returns(returning);
            card_coming_back = false;
            if (log) { std::fprintf(log, "# card back in the field\n"); std::fflush(log); }
        }
        pollfd p = {master, POLLIN, 0};
        const int ready = poll(&p, 1, 20);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0 || (p.revents & POLLIN) == 0) continue;
        uint8_t buf[512];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        pending.insert(pending.end(), buf, buf + n);
        while (auto f = zelta_vpn532::next_frame(pending)) {
            if (f->kind == zelta_vpn532::HostFrame::Kind::kAck) continue;  // the host aborts: nothing runs
            if (f->kind == zelta_vpn532::HostFrame::Kind::kNack) {         // send the last answer again
                if (!last_answer.empty()) write_all(master, last_answer);
                continue;
            }
            if (log) std::fprintf(log, "> %s\n", hex(f->payload).c_str());
            const Bytes reply = chip.command(f->payload);
            if (!opt.state.empty()) save_state(opt.state, chip.card());
            Bytes out = zelta_vpn532::kAckFrame;
            const Bytes answer = reply.empty() ? zelta_vpn532::kErrorFrame : zelta_vpn532::frame_of(reply);
            out.insert(out.end(), answer.begin(), answer.end());
            last_answer = answer;
            if (log) { std::fprintf(log, "< %s\n", reply.empty() ? "error frame" : hex(reply).c_str()); std::fflush(log); }
            if (!write_all(master, out)) break;
            if (chip.drop_due()) {
                chip.card_leaves();
                if (log) { std::fprintf(log, "# card left the field\n"); std::fflush(log); }
                if (opt.return_after_ms >= 0) {
                    card_coming_back = true;
                    card_back_at = Clock::now() + std::chrono::milliseconds(opt.return_after_ms);
                }
            }
        }
    }
    if (log) std::fclose(log);
    close(slave);
    close(master);
    std::remove(opt.pty_file.c_str());
    return 0;
}
