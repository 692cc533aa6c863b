// Card image files on disk, for the driver and the tool: one card in one field. Every change is
// made under the image's exclusive lock, on the image as it is on disk at that moment, and
// replaces it whole or not at all. No OpenSSL here: the tool (Windows included) links it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "card_layout.h"

namespace image_file_io {

using card_layout::Memory;

enum class Result {
    kOk,
    kMissing,     // nothing at the path
    kExists,      // create_image: something is at the path already
    kRefused,     // not a regular file, or a file with several hard links
    kBusy,        // another process held the lock for the whole wait
    kReadOnly,    // replace: the image may not be written by this process; nothing was done
    kOwner,       // replace: the new file could not be given the image's owner; nothing was done
    kFailed,      // any other failure; the reason says which
};

// What every temporary file of a save is named: the image's name, this marker, then six
// characters. Only files of that name are ever taken for leftovers of a save.
inline constexpr char kTempMarker[] = ".zeltacore-save.";

// How long a change waits for another process's lock by default.
inline constexpr int kDefaultWaitMs = 5000;

// An image held under its exclusive lock, from open() to close() or destruction.
class LockedImage {
public:
    LockedImage() = default;
    ~LockedImage() { close(); }
    LockedImage(const LockedImage &) = delete;
    LockedImage &operator=(const LockedImage &) = delete;

    // Opens `path` without blocking (a FIFO or device is refused at once, never waited on),
    // refuses anything but a regular file with one link, and takes its exclusive lock, waiting
    // at most `wait_ms`. A symbolic link is followed: the file it points to is the image. Where
    // that file lies is found from the file that was locked (the entry found by resolving the
    // path must be that very file), so a link switched meanwhile cannot redirect a later save.
    // On anything but kOk, holds nothing and puts a one-line reason (naming the file) in `error`.
    Result open(const std::string &path, int wait_ms, std::string &error);
    // False when this process may not write the image: its mode (or ACL) denies it, it has no
    // write bit at all (which counts for root too), or it is on a read-only file system.
    bool writable() const { return writable_; }
    // The image as it is on disk now; false with a reason when it is not kImageSize bytes long.
    bool read(Memory &out, std::string &error);
    // Replaces the image atomically: a 0600 temporary file beside the file a link points to,
    // flushed, given the image's owner and mode, renamed over it, in the folder found at open
    // and only while the image's name there still names the locked file. The lock stays held,
    // on the new file. kReadOnly when !writable(), kOwner when the owner cannot be kept; on any
    // failure the old image is left whole and `error` holds the system's reason.
    Result replace(const Memory &memory, std::string &error);
    // Removes temporary files that a save killed half-way left beside the image: only regular
    // files named as a save names them (kTempMarker), with one link, owned by the image's owner
    // or by this process, mode 0600 or the image's own, 0 or kImageSize bytes long.
    void remove_leftovers();
    void close();

    const std::string &path() const { return path_; }

private:
    std::string path_;    // as given
    std::string target_;  // the file itself, symbolic links resolved
    bool writable_ = false;
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
    int folder_fd_ = -1;  // the folder that holds the locked file, under the name name_
    std::string name_;
#endif
};

// Creates a new image at `path`, mode 0600, whole or not at all; kExists when anything is there.
Result create_image(const std::string &path, const Memory &memory, std::string &error);
// Any other file a command writes (ndef read --out), the same way: a 0600 temporary file of a
// random name, created exclusively without following links, beside `path`, flushed, then given
// the name. Without `replace`, kExists when anything is at `path`; with it, whatever is there
// (a link included) is replaced, never written through. Nothing but the temporary file is
// ever opened for writing.
Result write_file(const std::string &path, const uint8_t *data, size_t size, bool replace, std::string &error);

}  // namespace image_file_io
