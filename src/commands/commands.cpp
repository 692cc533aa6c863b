// READ, WRITE and the key change: plain card commands, no cryptography.
#include "commands.h"

#include <cstring>

#include "../crypto/wipe.h"
#include "../link/ulc_exchange.h"
#include "zelta_mifulc_ex.h"

using namespace ulc;

extern "C" {

ZELTA_MIFULC_API Status ZELTAx_MifUlC_Read(ReaderInstance reader, uint8_t page, uint8_t data[16]) {
    uint8_t frame[kFrameBufferSize];
    frame[0] = kCmdRead;
    frame[1] = page;
    uint16_t length = sizeof frame;
    const Status status = ulc_exchange(reader, frame, kReadPayload, frame, &length);
    if (status != ULC_OK) return status;
    if (length != kReadAnswer) return ULC_ERR_LENGTH;
    if (data != nullptr) std::memcpy(data, frame, kReadAnswer);
    return ULC_OK;
}

ZELTA_MIFULC_API Status ZELTAx_MifUlC_Write4(ReaderInstance reader, uint8_t page, const uint8_t data[4]) {
    if (data == nullptr) return ULC_ERR_NULL_BUFFER;
    uint8_t frame[kFrameBufferSize];
    frame[0] = kCmdWrite;
    frame[1] = page;
    std::memcpy(frame + 2, data, 4);  // bytes 2..5: the page's four data bytes
    uint16_t length = sizeof frame;
    const Status status = ulc_exchange(reader, frame, kWritePayload, frame, &length);
    // The frame may hold key bytes (ChangeKey), and behind them the driver's CRC_A of them and
    // whatever it answered: all of it goes no further than this call.
    secure_wipe(frame, sizeof frame);
    // The card's 4-bit ACK is the driver's -2; a full answer is not examined.
    if (status == ULC_DRV_WRITE_COMPLETE) return ULC_OK;
    return status;
}

ZELTA_MIFULC_API Status ZELTAx_MifUlC_Write(ReaderInstance reader, uint8_t first_page, const uint8_t data[16]) {
    uint8_t page = first_page;
    for (int i = 0; i < 4; ++i) {
        const Status status = ZELTAx_MifUlC_Write4(reader, page, data == nullptr ? nullptr : data + 4 * i);
        if (status != ULC_OK) return status;
        page = static_cast<uint8_t>(page + 1);  // wraps at 8 bits
    }
    return ULC_OK;
}

ZELTA_MIFULC_API Status ZELTAx_MifUlC_ChangeKey(ReaderInstance reader, const uint8_t key[16]) {
    if (key == nullptr) return ULC_ERR_NULL_BUFFER;
    // The card keeps each 8-byte half in reverse byte order: pages 0x2C-0x2D hold K1, 0x2E-0x2F K2.
    uint8_t image[16];
    for (int i = 0; i < 8; ++i) {
        image[i] = key[7 - i];
        image[8 + i] = key[15 - i];
    }
    const Status status = ZELTAx_MifUlC_Write(reader, kFirstKeyPage, image);
    secure_wipe(image, sizeof image);
    return status;
}

}  // extern "C"
