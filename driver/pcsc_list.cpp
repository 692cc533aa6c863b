// ZELTAx_A_ListReaders for PC/SC readers: each reader's state, its card's ATR and UID, and the
// kind of reader, asked without holding any card longer than the asking takes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "pcsc_frames.h"
#include "pcsc_service.h"

namespace zeltacore_pcsc {
namespace {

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

}  // namespace

Status list_readers_info(ZeltacoreReaderInfo *readers, uint32_t capacity, uint32_t *count, std::string &error) {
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

}  // namespace zeltacore_pcsc
