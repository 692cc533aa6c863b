// The framed exchange: the library's only path to the driver for card frames. Named after its
// function, not its folder: the folder is on the include path of programs built against the
// driver, where a "link.h" would hide the system's <link.h>.
#pragma once

#include <cstdint>

#include "zelta_mifulc_ex.h"

namespace ulc {

// Sends n payload bytes of `frame` (the driver adds CRC_A behind them) and receives the answer
// into `answer`, whose capacity *answer_len holds on entry. Returns the driver's status
// unchanged when it is not 0; ULC_ERR_LENGTH when fewer than the two CRC_A bytes came back;
// else 0 with *answer_len set to the answer's length without its CRC_A. A null answer_len
// is passed to the driver as it is and gives 0 on the driver's success.
Status ulc_exchange(ReaderInstance reader, uint8_t *frame, uint16_t n, uint8_t *answer, uint16_t *answer_len);

}  // namespace ulc
