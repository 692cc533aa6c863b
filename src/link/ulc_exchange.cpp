#include "ulc_exchange.h"

#include "zeltacore_ops.h"

namespace ulc {

namespace {
constexpr uint16_t kCrcABytes = 2;
}  // namespace

Status ulc_exchange(ReaderInstance reader, uint8_t *frame, uint16_t n, uint8_t *answer, uint16_t *answer_len) {
    const Status status = ZELTAx_A_Exchange(reader, frame, static_cast<uint16_t>(n + kCrcABytes), answer, answer_len,
                                            ZELTACORE_OPT_CRC_A, ZELTACORE_TIMEOUT_US);
    if (status != 0) return status;
    if (answer_len == nullptr) return ULC_OK;
    if (*answer_len < kCrcABytes) return ULC_ERR_LENGTH;
    *answer_len = static_cast<uint16_t>(*answer_len - kCrcABytes);
    return ULC_OK;
}

}  // namespace ulc
