// The PC/SC backend: readers through pcsc-lite (Linux, macOS) or winscard.dll (Windows). It finds
// the reader by name, holds the card exclusively from open to close, tells the two kinds of
// reader apart, and maps every PC/SC failure to a driver status. The APDUs are in pcsc_frames.cpp.
#ifdef _WIN32
#undef UNICODE  // the ANSI entry points: reader names are char strings on both systems
#undef _UNICODE
#include <windows.h>
#endif
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "pcsc_frames.h"

namespace zeltacore {
namespace {

using zeltacore_pcsc::Bytes;
using zeltacore_pcsc::Kind;

// A second program on the reader gets this long before "reader in use".
constexpr auto kBusyWait = std::chrono::milliseconds(2000);
// How long a failed transmit may take to show as a removed card (pcscd polls every ~400 ms).
constexpr auto kRemovalWait = std::chrono::milliseconds(1200);
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr DWORD kResponseMax = 258;  // 256 data bytes and the status word
#ifdef _WIN32
// Windows stops its smart card service while no reader is plugged in.
constexpr const char *kNoServiceText = "the PC/SC service is not running (on Windows: is a reader plugged in?)";
#else
constexpr const char *kNoServiceText = "the PC/SC service is not running (start pcscd)";
#endif

std::string hex_of(LONG rv) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(static_cast<uint32_t>(rv)));
    return text;
}

// The driver status for a PC/SC failure, and a sentence for a person.
Status status_of(LONG rv, std::string *why = nullptr) {
    Status st = ZELTACORE_ERR_READER;
    const char *text = "the PC/SC call failed";
    switch (rv) {
    case static_cast<LONG>(SCARD_E_NO_SERVICE):
    case static_cast<LONG>(SCARD_E_SERVICE_STOPPED):
    case static_cast<LONG>(SCARD_E_INVALID_HANDLE):  // handles die with the service that issued them
        st = ZELTACORE_ERR_NO_SERVICE;
        text = kNoServiceText;
        break;
    case static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE):
    case static_cast<LONG>(SCARD_E_READER_UNAVAILABLE):
    case static_cast<LONG>(SCARD_E_UNKNOWN_READER):
        st = ZELTACORE_ERR_NO_READER;
        text = "the PC/SC reader is not connected";
        break;
    case static_cast<LONG>(SCARD_E_NO_SMARTCARD):
        st = ZELTACORE_ERR_NO_CARD;
        text = "no card in the reader's field";
        break;
    case static_cast<LONG>(SCARD_W_REMOVED_CARD):
    case static_cast<LONG>(SCARD_W_RESET_CARD):
    case static_cast<LONG>(SCARD_W_UNPOWERED_CARD):
        st = ZELTACORE_ERR_CARD_REMOVED;
        text = "the card left the reader's field";
        break;
    case static_cast<LONG>(SCARD_E_SHARING_VIOLATION):
        st = ZELTACORE_ERR_READER_BUSY;
        text = "the reader is in use by another program";
        break;
    case static_cast<LONG>(SCARD_E_TIMEOUT):
        st = ZELTACORE_ERR_NO_ANSWER;
        text = "the reader did not answer in time";
        break;
    default:
        break;
    }
    if (why != nullptr) *why = std::string(text) + " (PC/SC " + hex_of(rv) + ")";
    return st;
}

struct PcscReader final : BackendReader, zeltacore_pcsc::Link {
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    std::string name;
    zeltacore_pcsc::Session session;
    bool connected = false;
    bool lost_card = false;  // the card left: the handle needs SCardReconnect before the next frame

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
            if (rv == SCARD_S_SUCCESS && (state & SCARD_PRESENT) == 0) return true;
            if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER)) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(kPoll);
        }
    }
};

void release(PcscReader *r) {
    if (r->connected) {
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

std::vector<std::string> list_readers(SCARDCONTEXT context, LONG &rv) {
    std::vector<std::string> names;
    DWORD length = 0;
    rv = SCardListReaders(context, nullptr, nullptr, &length);
    if (rv != SCARD_S_SUCCESS) return names;
    std::vector<char> multi(length + 1, '\0');
    rv = SCardListReaders(context, nullptr, multi.data(), &length);
    if (rv != SCARD_S_SUCCESS) return names;
    for (const char *p = multi.data(); *p != '\0'; p += std::char_traits<char>::length(p) + 1) names.emplace_back(p);
    return names;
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
    std::string wanted = arg == nullptr ? "" : arg;
    bool forced = false;
    Kind kind = Kind::kPart3;
    if (!split_kind(wanted, forced, kind)) {
        error = "unknown kind of reader in 'pcsc:" + std::string(arg) + "' (known: #acr122, #part3)";
        return ZELTACORE_ERR_NAME;
    }
    auto *r = new PcscReader;
    std::string why;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &r->context);
    if (rv != SCARD_S_SUCCESS) {
        r->context = 0;
        const Status st = status_of(rv, &why);
        return fail(r, st == ZELTACORE_ERR_READER ? Status{ZELTACORE_ERR_NO_SERVICE} : st, error,
                    st == ZELTACORE_ERR_READER ? "the PC/SC service is not running or cannot be reached (PC/SC " + hex_of(rv) + ")" : why);
    }
    const std::vector<std::string> names = list_readers(r->context, rv);
    if (rv == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE) || (rv == SCARD_S_SUCCESS && names.empty())) {
        return fail(r, ZELTACORE_ERR_NO_READER, error, "no PC/SC reader is connected");
    }
    if (rv != SCARD_S_SUCCESS) {
        const Status st = status_of(rv, &why);
        return fail(r, st, error, "cannot list the PC/SC readers: " + why);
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
    if (st == 0) st = zeltacore_pcsc::select_card(*r, r->session);
    if (st != 0) return fail(r, st, error, "the PC/SC reader '" + r->name + "' could not be set up for the card (status " + std::to_string(st) + ")");
    *out = r;
    return 0;
}

Status exchange(BackendReader *reader, uint8_t *frame, uint16_t send_count, uint8_t *answer, uint16_t *answer_len,
                int32_t timeout_us) {
    // The reader's own timeout bounds a silent card; SCardTransmit takes none.
    (void)timeout_us;
    auto *r = static_cast<PcscReader *>(reader);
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
        DWORD proto = 0;
        const LONG rv = SCardReconnect(r->card, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &proto);
        if (rv != SCARD_S_SUCCESS) {
            const Status st = status_of(rv);
            return st == ZELTACORE_ERR_NO_CARD ? Status{ZELTACORE_ERR_CARD_REMOVED} : st;
        }
        r->protocol = proto;
        r->lost_card = false;
        if (const Status st = zeltacore_pcsc::begin(*r, r->session); st != 0) return st;
    }
    return zeltacore_pcsc::select_card(*r, r->session);
}

void close(BackendReader *reader) { release(static_cast<PcscReader *>(reader)); }

std::string describe(const BackendReader *reader) {
    const auto *r = static_cast<const PcscReader *>(reader);
    return "PC/SC reader '" + r->name + "', " + (r->session.kind == Kind::kAcr122 ? "ACR122U-class" : "part 3");
}

// ---- Listing the readers ----

// A short connection to a reader's card, only to ask it: no session outlives it.
struct ProbeLink final : zeltacore_pcsc::Link {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    Status transmit(const Bytes &apdu, Bytes &response) override {
        const SCARD_IO_REQUEST *pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        BYTE buffer[kResponseMax];
        DWORD length = kResponseMax;
        const LONG rv = SCardTransmit(card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, buffer, &length);
        if (rv != SCARD_S_SUCCESS) return status_of(rv);
        response.assign(buffer, buffer + length);
        return 0;
    }
};

int32_t card_of(const uint8_t *atr, size_t length) {
    if (length == 0) return ZELTACORE_CARD_NONE;
    if (!zeltacore_pcsc::atr_is_ultralight(std::span<const uint8_t>(atr, length))) return ZELTACORE_CARD_OTHER;
    return atr[13] == 0x00 && atr[14] == 0x3A ? ZELTACORE_CARD_ULTRALIGHT_C : ZELTACORE_CARD_ULTRALIGHT;
}

// Connects to the card in `info->name` for a moment: its UID and the kind of reader.
void ask_card(SCARDCONTEXT context, ZeltacoreReaderInfo &info) {
    ProbeLink link;
    // Exclusive while asking, as at open, and no wait: a holder makes the reader "in use".
    LONG rv = SCardConnect(context, info.name, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &link.card,
                           &link.protocol);
    if (rv == static_cast<LONG>(SCARD_E_SHARING_VIOLATION)) {
        info.slot = ZELTACORE_SLOT_IN_USE;
        return;
    }
    if (rv != SCARD_S_SUCCESS) {
        const Status st = status_of(rv);
        // The card left between the look and the connection.
        if (st == ZELTACORE_ERR_NO_CARD || st == ZELTACORE_ERR_CARD_REMOVED) {
            info.slot = ZELTACORE_SLOT_EMPTY;
            info.card = ZELTACORE_CARD_NONE;
            info.atr_length = 0;
            return;
        }
        info.slot = ZELTACORE_SLOT_FAILED;
        info.status = st;
        return;
    }
    // FF CA 00 00 00, GET DATA: the UID, on both kinds of reader.
    Bytes response;
    Status st = link.transmit({0xFF, 0xCA, 0x00, 0x00, 0x00}, response);
    if (st == 0 && response.size() >= 2 + 4 && response.size() <= 2 + sizeof info.uid &&
        response[response.size() - 2] == 0x90 && response[response.size() - 1] == 0x00) {
        info.uid_length = static_cast<uint8_t>(response.size() - 2);
        std::memcpy(info.uid, response.data(), info.uid_length);
    } else if (st == 0) {
        st = ZELTACORE_ERR_READER;
    }
    Kind kind = Kind::kPart3;
    const Status probed = zeltacore_pcsc::probe_kind(link, kind);
    if (probed == 0) {
        info.kind = kind == Kind::kAcr122 ? ZELTACORE_KIND_ACR122 : ZELTACORE_KIND_PART3;
        // The part 3 probe starts a transparent session: ended here, as the reader was.
        if (kind == Kind::kPart3) {
            zeltacore_pcsc::Session session;
            session.kind = kind;
            zeltacore_pcsc::end(link, session);
        }
    }
    info.status = st != 0 ? st : probed;
    SCardDisconnect(link.card, SCARD_LEAVE_CARD);
}

Status list(ZeltacoreReaderInfo *readers, uint32_t capacity, uint32_t *count, std::string &error) {
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) {
        const Status st = status_of(rv, &error);
        if (st != ZELTACORE_ERR_READER) return st;
        error = "the PC/SC service is not running or cannot be reached (PC/SC " + hex_of(rv) + ")";
        return ZELTACORE_ERR_NO_SERVICE;
    }
    const std::vector<std::string> names = list_readers(context, rv);
    if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) {
        std::string why;
        const Status st = status_of(rv, &why);
        error = "cannot list the PC/SC readers: " + why;
        SCardReleaseContext(context);
        return st;
    }
    *count = static_cast<uint32_t>(names.size());
    const size_t listed = std::min<size_t>(names.size(), capacity);
    for (size_t i = 0; i < listed; ++i) {
        ZeltacoreReaderInfo &info = readers[i];
        info = ZeltacoreReaderInfo{};
        std::snprintf(info.name, sizeof info.name, "%s", names[i].c_str());
        SCARD_READERSTATE state{};
        state.szReader = names[i].c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        rv = SCardGetStatusChange(context, 0, &state, 1);
        if (rv != SCARD_S_SUCCESS) {
            info.slot = ZELTACORE_SLOT_FAILED;
            info.status = status_of(rv);
            continue;
        }
        if ((state.dwEventState & (SCARD_STATE_UNAVAILABLE | SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE)) != 0) {
            info.slot = ZELTACORE_SLOT_FAILED;
            info.status = ZELTACORE_ERR_NO_READER;
            continue;
        }
        if ((state.dwEventState & SCARD_STATE_PRESENT) == 0) {
            info.slot = ZELTACORE_SLOT_EMPTY;
            continue;
        }
        info.slot = ZELTACORE_SLOT_CARD;
        info.atr_length = static_cast<uint8_t>(std::min<size_t>(state.cbAtr, sizeof info.atr));
        std::memcpy(info.atr, state.rgbAtr, info.atr_length);
        info.card = card_of(info.atr, info.atr_length);
        if ((state.dwEventState & SCARD_STATE_EXCLUSIVE) != 0) {
            info.slot = ZELTACORE_SLOT_IN_USE;
            continue;
        }
        ask_card(context, info);
    }
    SCardReleaseContext(context);
    if (names.size() > capacity) {
        error = std::to_string(names.size()) + " PC/SC readers are connected, room for " + std::to_string(capacity);
        return ZELTACORE_ERR_OVERFLOW;
    }
    return 0;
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
    .list = list,
    // The emulated card's test hooks have no PC/SC counterpart.
    .power_off = nullptr,
    .last_nak = nullptr,
    .peek = nullptr,
    .last_rnd_a = nullptr,
};

}  // namespace zeltacore
