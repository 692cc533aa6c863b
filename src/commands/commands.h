// Card command codes and frame sizes shared by the page, key and authentication commands.
#pragma once

#include <cstdint>

namespace ulc {

constexpr uint8_t kCmdRead = 0x30;
constexpr uint8_t kCmdWrite = 0xA2;
constexpr uint8_t kCmdAuthenticate = 0x1A;
constexpr uint8_t kAnswerMore = 0xAF;  // "additional frame": AUTHENTICATE's answer and the reader's reply
constexpr uint8_t kAnswerOk = 0x00;

constexpr uint8_t kFirstKeyPage = 0x2C;

constexpr uint16_t kFrameBufferSize = 64;  // READ, WRITE and AUTHENTICATE
constexpr uint16_t kReadPayload = 2;
constexpr uint16_t kReadAnswer = 16;
constexpr uint16_t kWritePayload = 6;

}  // namespace ulc
