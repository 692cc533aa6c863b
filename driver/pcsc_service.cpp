// PC/SC failures as driver statuses, and the reader list, for the PC/SC backend and its listing.
#include "pcsc_service.h"

#include <cstdio>

namespace zeltacore_pcsc {
namespace {

#ifdef _WIN32
// Windows stops its smart card service while no reader is plugged in.
constexpr const char *kNoServiceText = "the PC/SC service is not running (on Windows: is a reader plugged in?)";
#else
constexpr const char *kNoServiceText = "the PC/SC service is not running (start pcscd)";
#endif

}  // namespace

std::string hex_of(LONG rv) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(static_cast<uint32_t>(rv)));
    return text;
}

// The driver status for a PC/SC failure, and a sentence for a person.
Status status_of(LONG rv, std::string *why) {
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

}  // namespace zeltacore_pcsc
