// Reading a small input file whole (a dump, a key list) without waiting on a FIFO or a device.
#pragma once

#include <cstddef>
#include <string>

namespace cardwork {

// Reads the regular file at `path` into `out` when it holds at most `max` bytes. Opening never
// waits (a FIFO, folder or device is refused before anything is read). On failure returns false
// with a one-line reason naming the file; `what` says what the file is meant to be ("dump",
// "key list").
bool read_bounded_file(const std::string &path, size_t max, const char *what, std::string &out, std::string &error);

}  // namespace cardwork
