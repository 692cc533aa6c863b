// How the card image files' messages name a file, the same on every platform.
#pragma once

#include <string>

namespace image_file_io {

inline std::string quoted(const std::string &path) { return "card image '" + path + "'"; }

}  // namespace image_file_io
