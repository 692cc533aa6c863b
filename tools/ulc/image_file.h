// Card image files (192 bytes: the 48 pages in card order, key pages included), written whole or not at all.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "secret.h"

namespace ulc_tool {

inline constexpr size_t kImageSize = 192;
using Image = std::array<uint8_t, kImageSize>;

// A factory card with this UID (check bytes computed) and key (each half stored byte-reversed).
Image factory_image(const uint8_t uid[7], const Key &key);
// The UID of the driver's factory card, so that `card new` and the reader "emu" look alike.
extern const uint8_t kDefaultUid[7];

// Writes `image` to `path` through a temporary file in the same folder, flushed, then renamed
// over the target; a failure leaves whatever was at `path` as it was. Refuses an existing
// file unless `overwrite`. On failure returns false with a one-line reason.
bool write_image_atomically(const std::string &path, const Image &image, bool overwrite, std::string &error);

// True when both paths name the same existing file.
bool same_file(const std::string &a, const std::string &b);

}  // namespace ulc_tool
