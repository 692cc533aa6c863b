#include "nfc_frames.h"

#include <nfc/nfc.h>  // the NFC_E* values only: nothing here calls libnfc

#include <cstdio>
#include <cstring>
#include <span>

#include "crc_a.h"
#include "four_bit_answer.h"

namespace zeltacore_nfc {
namespace {

// The upper bits of the byte a 4-bit answer arrives in (card/four_bit_answer.h decodes the rest).
constexpr uint8_t kFourBitMask = 0x0F;
constexpr size_t kCrcSize = 2;
constexpr size_t kUidSize = 7;
// ATQA and SAK of the Ultralight family as the PN53x reports them (SENS_RES then SEL_RES).
constexpr uint8_t kUltralightAtqa[2] = {0x00, 0x44};
constexpr uint8_t kUltralightSak = 0x00;

}  // namespace

Status status_of(int result) {
    switch (result) {
    case NFC_SUCCESS: return 0;
    // The chip's own failures of the radio exchange: its timeout waiting for the card, and with
    // CRC handling off its parity, framing or collision errors. No valid answer came.
    case NFC_ERFTRANS: return ZELTACORE_ERR_NO_ANSWER;
    // The host's timeout: the chip itself did not answer on the line.
    case NFC_ETIMEOUT: return ZELTACORE_ERR_NFC_TIMEOUT;
    case NFC_ETGRELEASED: return ZELTACORE_ERR_CARD_REMOVED;
    case NFC_EOVFLOW: return ZELTACORE_ERR_OVERFLOW;
    case NFC_ENOTSUCHDEV: return ZELTACORE_ERR_NFC_NO_DEVICE;
    default: return ZELTACORE_ERR_NFC_DEVICE;  // NFC_EIO, NFC_EINVARG, NFC_ECHIP, NFC_EDEVNOTSUPP, ...
    }
}

std::string libnfc_result_name(int result) {
    const char *name = "libnfc error";
    switch (result) {
    case NFC_SUCCESS: name = "NFC_SUCCESS"; break;
    case NFC_EIO: name = "NFC_EIO"; break;
    case NFC_EINVARG: name = "NFC_EINVARG"; break;
    case NFC_EDEVNOTSUPP: name = "NFC_EDEVNOTSUPP"; break;
    case NFC_ENOTSUCHDEV: name = "NFC_ENOTSUCHDEV"; break;
    case NFC_EOVFLOW: name = "NFC_EOVFLOW"; break;
    case NFC_ETIMEOUT: name = "NFC_ETIMEOUT"; break;
    case NFC_EOPABORTED: name = "NFC_EOPABORTED"; break;
    case NFC_ENOTIMPL: name = "NFC_ENOTIMPL"; break;
    case NFC_ETGRELEASED: name = "NFC_ETGRELEASED"; break;
    case NFC_ERFTRANS: name = "NFC_ERFTRANS"; break;
    case NFC_EMFCAUTHFAIL: name = "NFC_EMFCAUTHFAIL"; break;
    case NFC_ESOFT: name = "NFC_ESOFT"; break;
    case NFC_ECHIP: name = "NFC_ECHIP"; break;
    default: break;
    }
    return std::string(name) + " (" + std::to_string(result) + ")";
}

Status card_answer(int result, const uint8_t *rx, size_t rx_len, uint8_t *answer, uint16_t *answer_len) {
    if (result < 0) return status_of(result);
    const size_t n = static_cast<size_t>(result);
    if (n == 0 || n > rx_len) return ZELTACORE_ERR_NO_ANSWER;  // nothing of the card's arrived
    if (n == 1) {
        // One byte is a 4-bit answer: the chip keeps only the bits received, so a byte with
        // any of the upper four set is no 4-bit answer and no frame (too short for CRC_A).
        if ((rx[0] & ~kFourBitMask) != 0) return ZELTACORE_ERR_CRC;
        return ::card_answer::is_ack(rx[0]) ? static_cast<Status>(ZELTACORE_ACK) : static_cast<Status>(ZELTACORE_NAK);
    }
    if (n <= kCrcSize) return ZELTACORE_ERR_CRC;  // a frame without room for data and CRC_A
    if (!card_crc::crc_a_ok(std::span<const uint8_t>(rx, n))) return ZELTACORE_ERR_CRC;
    if (n > *answer_len) {
        if (*answer_len > 0) std::memcpy(answer, rx, *answer_len);
        return ZELTACORE_ERR_OVERFLOW;
    }
    std::memcpy(answer, rx, n);
    *answer_len = static_cast<uint16_t>(n);
    return 0;
}

bool is_ultralight(const Target &t) {
    return t.atqa[0] == kUltralightAtqa[0] && t.atqa[1] == kUltralightAtqa[1] && t.sak == kUltralightSak &&
           t.uid_length == kUidSize;
}

Status check_opened(const Target &t, std::string &why) {
    if (is_ultralight(t)) return 0;
    const size_t uid_length = t.uid_length <= sizeof t.uid ? t.uid_length : sizeof t.uid;
    why = "the card is not a MIFARE Ultralight (ATQA " + hex_of(t.atqa, 2) + ", SAK " + hex_of(&t.sak, 1) +
          ", UID " + (uid_length > 0 ? hex_of(t.uid, uid_length) : std::string("none")) +
          "; an Ultralight has ATQA 00 44, SAK 00 and a 7-byte UID)";
    return ZELTACORE_ERR_NFC_NOT_ULTRALIGHT;
}

Status check_same_card(const Target &t, const uint8_t opened_uid[7]) {
    if (!is_ultralight(t) || std::memcmp(t.uid, opened_uid, kUidSize) != 0) return ZELTACORE_ERR_OTHER_CARD;
    return 0;
}

std::string hex_of(const uint8_t *bytes, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        s += b;
    }
    return s;
}

}  // namespace zeltacore_nfc
