// The libnfc backend's reading of what the chip hands back, apart from libnfc's calls, so that
// unit tests and a fuzz target can drive it with any answer: libnfc's results as driver
// statuses, one card answer as the driver's contract wants it, and the target found at an
// activation checked against the card that was opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zeltacore_ex.h"

namespace zeltacore_nfc {

// The driver status for a negative libnfc result (NFC_E*); 0 stays 0.
Status status_of(int libnfc_result);
// libnfc's result in words for an error line: "NFC_ERFTRANS (-20)".
std::string libnfc_result_name(int libnfc_result);

// One card answer: `result` is what nfc_initiator_transceive_bytes returned, `rx` the bytes it
// received (result of them when result >= 0), with the chip's CRC handling off. Hands back, with
// the contract of ZELTAx_A_Exchange, a frame with a valid CRC_A into answer (capacity
// *answer_len), or -2 / -22 for a 4-bit ACK / NAK, or the status of what went wrong.
Status card_answer(int result, const uint8_t *rx, size_t rx_len, uint8_t *answer, uint16_t *answer_len);

// What the activation found, from libnfc's target record.
struct Target {
    uint8_t atqa[2] = {0, 0};
    uint8_t sak = 0;
    uint8_t uid[10] = {};
    size_t uid_length = 0;
};

// True for the ATQA and SAK of the Ultralight family (00 44, 00) and a 7-byte UID.
bool is_ultralight(const Target &t);
// The target at open: 0, or ZELTACORE_ERR_NFC_NOT_ULTRALIGHT with the reason in `why`.
Status check_opened(const Target &t, std::string &why);
// The target after a re-activation: 0 when it is the card opened (same UID and an Ultralight),
// else ZELTACORE_ERR_OTHER_CARD.
Status check_same_card(const Target &t, const uint8_t opened_uid[7]);

// "04 E1 5C 22" for the log lines and errors.
std::string hex_of(const uint8_t *bytes, size_t n);

}  // namespace zeltacore_nfc
