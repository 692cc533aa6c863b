// The one reader of input files (dumps, key lists, key files, recipes, NDEF messages): a small
// file read whole, without waiting on a FIFO or a device and without reading more than it may hold.
#pragma once

#include <cstddef>
#include <string>

namespace cardwork {

// What read_bounded_file learned of the file besides its bytes.
struct FileFacts {
    unsigned mode = 0;       // st_mode's permission bits (0 on Windows, which has none)
    bool too_large = false;  // refused for holding more than `max` bytes
};

// Reads the regular file at `path` into `out` when it holds at most `max` bytes. Opening never
// waits, and a FIFO, folder, socket or device is refused before anything is read; the size is
// checked before reading, and again while reading (a file that grows is cut off, not followed).
// On failure returns false with a one-line reason naming the file, `what` saying what it is meant
// to be ("dump", "key list"); `out` is then wiped. `facts` (when given) is filled on both paths.
bool read_bounded_file(const std::string &path, size_t max, const char *what, std::string &out, std::string &error,
                       FileFacts *facts = nullptr);

}  // namespace cardwork
