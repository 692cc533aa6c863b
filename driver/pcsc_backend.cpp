// The PC/SC backend: readers through pcsc-lite (Linux, macOS) or winscard.dll (Windows). It finds
// the reader by name, holds the card exclusively from open to close, tells the two kinds of
// reader apart, and maps every PC/SC failure to a driver status. The APDUs are in pcsc_frames.cpp.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "pcsc_frames.h"
#include "pcsc_service.h"  // <winscard.h>, the ANSI entry points on Windows
#include "pcsc_state.h"

namespace zeltacore {
namespace {

using zeltacore_pcsc::Bytes;
using zeltacore_pcsc::Kind;
using zeltacore_pcsc::hex_of;
using zeltacore_pcsc::kResponseMax;
using zeltacore_pcsc::list_readers;
using zeltacore_pcsc::status_of;

// A second program on the reader gets this long before "reader in use".
constexpr auto kBusyWait = std::chrono::milliseconds(2000);
// How long a failed transmit may take to show as a removed card (pcscd polls every ~400 ms).
constexpr auto kRemovalWait = std::chrono::milliseconds(1200);
constexpr auto kPoll = std::chrono::milliseconds(100);

struct PcscReader final : BackendReader, zeltacore_pcsc::Link {
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    std::string name;
    zeltacore_pcsc::Session session;
    bool connected = false;
    bool lost_card = false;  // the card left: the handle needs SCardReconnect before the next frame
    Bytes uid;               // the UID of the card opened, from its first activation
    bool other_card = false; // the last re-activation found another UID: nothing goes to that card

    Status transmit(const Bytes &apdu, Bytes &response) override {
        if (lost_card) return ZELTACORE_ERR_CARD_REMOVED;
        const SCARD_IO_REQUEST *pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        BYTE buffer[kResponseMax];
        DWORD length = kResponseMax;
        const LONG rv = SCardTransmit(card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, buffer, &length);
        if (rv == SCARD_S_SUCCESS) {
            response.assign(buffer, buffer + length);
            return 0;
        }
        Status st = status_of(rv);
        if (st == ZELTACORE_ERR_NO_CARD) st = ZELTACORE_ERR_CARD_REMOVED;  // it was there at open
        // A card that just left shows first as a failed transmit, as removed only after the
        // service's next poll: wait for that, with a bound.
        if (rv == static_cast<LONG>(SCARD_E_NOT_TRANSACTED) && card_gone(kRemovalWait)) st = ZELTACORE_ERR_CARD_REMOVED;
        if (st == ZELTACORE_ERR_CARD_REMOVED) lost_card = true;
        return st;
    }

    // True when the service reports the card gone within `bound` (zero: asks once).
    bool card_gone(std::chrono::milliseconds bound) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            DWORD state = 0;
            DWORD proto = 0;
            DWORD name_length = 0;
            BYTE atr[36];
            DWORD atr_length = sizeof atr;
            const LONG rv = SCardStatus(card, nullptr, &name_length, &state, &proto, atr, &atr_length);
            if (rv == static_cast<LONG>(SCARD_W_REMOVED_CARD) || rv == static_cast<LONG>(SCARD_E_NO_SMARTCARD)) return true;
            if (rv == SCARD_S_SUCCESS && zeltacore_pcsc::pcsc_card_gone(state)) return true;
            if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER)) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(kPoll);
        }
    }
};

// A fresh connection to the card after it left (it may be back): true when the handle works again.
bool reconnect(PcscReader *r, Status &st) {
    DWORD proto = 0;
    const LONG rv = SCardReconnect(r->card, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &proto);
    if (rv != SCARD_S_SUCCESS) {
        st = status_of(rv);
        if (st == ZELTACORE_ERR_NO_CARD) st = ZELTACORE_ERR_CARD_REMOVED;
        return false;
    }
    r->protocol = proto;
    r->lost_card = false;
    return true;
}

void release(PcscReader *r) {
    if (r->connected) {
        // The reader's own settings go back also after a card was lost: the commands for them
        // need a card handle that works, so a card that is back is reconnected for them (the
        // reader commands of end() send nothing to the card itself).
        Status ignored = 0;
        if (r->lost_card) (void)reconnect(r, ignored);
        if (!r->lost_card) zeltacore_pcsc::end(*r, r->session);
        // Reset: the card's authentication must not outlive the handle for the next program.
        SCardDisconnect(r->card, SCARD_RESET_CARD);
    }
    if (r->context != 0) SCardReleaseContext(r->context);
    delete r;
}

Status fail(PcscReader *r, Status st, std::string &error, const std::string &why) {
    error = why;
    release(r);
    return st;
}


std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &n : names) out += (out.empty() ? "'" : ", '") + n + "'";
    return out;
}

bool card_present(SCARDCONTEXT context, const std::string &name) {
    SCARD_READERSTATE state{};
    state.szReader = name.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(context, 0, &state, 1) != SCARD_S_SUCCESS) return false;
    return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
}

// Splits "NAME#kind"; false for an unknown kind.
bool split_kind(std::string &name, bool &forced, Kind &kind) {
    forced = false;
    const size_t hash = name.rfind('#');
    if (hash == std::string::npos) return true;
    const std::string suffix = name.substr(hash + 1);
    name.resize(hash);
    forced = true;
    if (suffix == "acr122") kind = Kind::kAcr122;
    else if (suffix == "part3") kind = Kind::kPart3;
    else return false;
    return true;
}

Status open(const char *arg, BackendReader **out, std::string &error) {
    *out = nullptr;
    const std::string whole = arg == nullptr ? "" : arg;
    std::string wanted = whole;
    bool forced = false;
    Kind kind = Kind::kPart3;
    const bool kind_known = split_kind(wanted, forced, kind);
    const std::string unknown_kind = "unknown kind of reader in 'pcsc:" + whole + "' (known: #acr122, #part3)";
    auto *r = new PcscReader;
    std::string why;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &r->context);
    // Without a list of readers the name is read as NAME#kind, as it always was.
    if (rv != SCARD_S_SUCCESS && !kind_known) {
        r->context = 0;
        return fail(r, ZELTACORE_ERR_NAME, error, unknown_kind);
    }
    if (rv != SCARD_S_SUCCESS) {
        r->context = 0;
        const Status st = status_of(rv, &why);
        return fail(r, st == ZELTACORE_ERR_READER ? Status{ZELTACORE_ERR_NO_SERVICE} : st, error,
                    st == ZELTACORE_ERR_READER ? "the PC/SC service is not running or cannot be reached (PC/SC " + hex_of(rv) + ")" : why);
    }
    const std::vector<std::string> names = list_readers(r->context, rv);
    if ((rv != SCARD_S_SUCCESS || names.empty()) && !kind_known) return fail(r, ZELTACORE_ERR_NAME, error, unknown_kind);
    if (rv == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE) || (rv == SCARD_S_SUCCESS && names.empty())) {
        return fail(r, ZELTACORE_ERR_NO_READER, error, "no PC/SC reader is connected");
    }
    if (rv != SCARD_S_SUCCESS) {
        const Status st = status_of(rv, &why);
        return fail(r, st, error, "cannot list the PC/SC readers: " + why);
    }
    // A reader's own name may hold '#' (and 'ulc readers' prints it whole): the whole name
    // first, and only when no reader has it, the part after the last '#' as the kind.
    if (forced && std::any_of(names.begin(), names.end(), [&](const std::string &n) { return n.find(whole) != std::string::npos; })) {
        wanted = whole;
        forced = false;
    } else if (!kind_known) {
        return fail(r, ZELTACORE_ERR_NAME, error, unknown_kind);
    }

    if (wanted.empty()) {
        for (const auto &n : names) {
            if (card_present(r->context, n)) {
                r->name = n;
                break;
            }
        }
        if (r->name.empty()) return fail(r, ZELTACORE_ERR_NO_CARD, error, "no card in any PC/SC reader (readers: " + joined(names) + ")");
    } else {
        std::vector<std::string> matches;
        for (const auto &n : names) {
            if (n == wanted) {
                matches = {n};
                break;
            }
            if (n.find(wanted) != std::string::npos) matches.push_back(n);
        }
        if (matches.empty()) {
            return fail(r, ZELTACORE_ERR_NO_READER, error, "no PC/SC reader named '" + wanted + "' (readers: " + joined(names) + ")");
        }
        if (matches.size() > 1) {
            return fail(r, ZELTACORE_ERR_NAME, error, "'" + wanted + "' matches several PC/SC readers: " + joined(matches) + "; give more of the name");
        }
        r->name = matches.front();
        if (!card_present(r->context, r->name)) return fail(r, ZELTACORE_ERR_NO_CARD, error, "no card in the PC/SC reader '" + r->name + "'");
    }

    // Exclusive from open to close: an authentication is several exchanges, nobody may slip in.
    const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
    for (;;) {
        rv = SCardConnect(r->context, r->name.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                          &r->card, &r->protocol);
        if (rv != static_cast<LONG>(SCARD_E_SHARING_VIOLATION) || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPoll);
    }
    if (rv != SCARD_S_SUCCESS) {
        const Status st = status_of(rv, &why);
        if (st == ZELTACORE_ERR_READER_BUSY) return fail(r, st, error, "the PC/SC reader '" + r->name + "' is in use by another program");
        if (st == ZELTACORE_ERR_CARD_REMOVED) return fail(r, ZELTACORE_ERR_NO_CARD, error, "no card in the PC/SC reader '" + r->name + "'");
        return fail(r, st, error, "cannot connect to the PC/SC reader '" + r->name + "': " + why);
    }
    r->connected = true;

    BYTE atr[36];
    DWORD atr_length = sizeof atr;
    DWORD state = 0;
    DWORD proto = 0;
    DWORD name_length = 0;
    rv = SCardStatus(r->card, nullptr, &name_length, &state, &proto, atr, &atr_length);
    if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER)) {
        const Status st = status_of(rv, &why);
        return fail(r, st, error, "cannot read the card's ATR in '" + r->name + "': " + why);
    }
    if (!zeltacore_pcsc::atr_is_ultralight(std::span<const uint8_t>(atr, atr_length))) {
        std::string text;
        for (DWORD i = 0; i < atr_length; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, i ? " %02X" : "%02X", atr[i]);
            text += b;
        }
        return fail(r, ZELTACORE_ERR_NOT_ULTRALIGHT, error, "the card in '" + r->name + "' is not a MIFARE Ultralight (ATR " + text + ")");
    }

    if (!forced) {
        const Status st = zeltacore_pcsc::probe_kind(*r, kind);
        if (st == ZELTACORE_ERR_READER) {
            return fail(r, st, error, "the PC/SC reader '" + r->name + "' is neither ACR122U-class nor a part 3 reader (name '#acr122' or '#part3' to force one)");
        }
        if (st != 0) return fail(r, st, error, "the PC/SC reader '" + r->name + "' failed while being probed (status " + std::to_string(st) + ")");
    }
    r->session.kind = kind;
    Status st = zeltacore_pcsc::begin(*r, r->session);
    if (st == 0) st = zeltacore_pcsc::select_card(*r, r->session, r->uid);
    if (st != 0) return fail(r, st, error, "the PC/SC reader '" + r->name + "' could not be set up for the card (status " + std::to_string(st) + ")");
    *out = r;
    return 0;
}

Status exchange(BackendReader *reader, uint8_t *frame, uint16_t send_count, uint8_t *answer, uint16_t *answer_len,
                int32_t timeout_us) {
    // The reader's own timeout bounds a silent card; SCardTransmit takes none.
    (void)timeout_us;
    auto *r = static_cast<PcscReader *>(reader);
    if (r->other_card) return ZELTACORE_ERR_OTHER_CARD;
    // The reader adds CRC_A: send the payload only.
    const Bytes payload(frame, frame + (send_count - 2));
    zeltacore_pcsc::CardAnswer a;
    if (const Status st = zeltacore_pcsc::transceive(*r, r->session, payload, a); st != 0) return st;
    // A reader that lost its card may report only the card's silence: say which it was.
    if (a.type == zeltacore_pcsc::CardAnswer::Type::kNone && r->card_gone(std::chrono::milliseconds(0))) {
        r->lost_card = true;
        return ZELTACORE_ERR_CARD_REMOVED;
    }
    return zeltacore_pcsc::deliver(a, answer, answer_len);
}

Status select_again(BackendReader *reader) {
    auto *r = static_cast<PcscReader *>(reader);
    if (r->lost_card) {
        // The card may be back: a fresh connection to it, set up as at open.
        Status st = 0;
        if (!reconnect(r, st)) return st;
        if (st = zeltacore_pcsc::begin(*r, r->session); st != 0) return st;
    }
    // Whatever came back is activated and its UID compared with the one opened before anything
    // is sent to it: a card swapped in while the first was away is not written to.
    Bytes uid;
    if (const Status st = zeltacore_pcsc::select_card(*r, r->session, uid); st != 0) return st;
    r->other_card = uid != r->uid;
    return r->other_card ? Status{ZELTACORE_ERR_OTHER_CARD} : Status{0};
}

void close(BackendReader *reader) { release(static_cast<PcscReader *>(reader)); }

std::string describe(const BackendReader *reader) {
    const auto *r = static_cast<const PcscReader *>(reader);
    return "PC/SC reader '" + r->name + "', " + (r->session.kind == Kind::kAcr122 ? "ACR122U-class" : "part 3");
}

}  // namespace

extern const Backend kPcscBackend = {
    .prefix = "pcsc",
    .name_forms = "pcsc, pcsc:NAME, pcsc:NAME#acr122, pcsc:NAME#part3",
    .open = open,
    .exchange = exchange,
    .select_again = select_again,
    .close = close,
    .describe = describe,
    .list = zeltacore_pcsc::list_readers_info,
    // The emulated card's test hooks have no PC/SC counterpart.
    .power_off = nullptr,
    .last_nak = nullptr,
    .peek = nullptr,
    .last_rnd_a = nullptr,
};

}  // namespace zeltacore
