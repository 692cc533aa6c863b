#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#ifdef _WIN32
#include <filesystem>
#include <system_error>

#include "image_file_io.h"
#endif

#include "card_map.h"

namespace ulc_tool {

const uint8_t kDefaultUid[7] = {0x04, 0xE1, 0x5C, 0x22, 0x9A, 0x3B, 0x80};

namespace {

constexpr uint8_t kCascadeTag = 0x88;
constexpr uint8_t kInternal = 0x48;  // page 2 byte 1, as factory cards carry it

[[maybe_unused]] std::string reason(const std::string &what) { return what + ": " + std::strerror(errno); }

}  // namespace

Image factory_image(const uint8_t uid[7], const Key &key) {
    Image m{};
    m[0] = uid[0];
    m[1] = uid[1];
    m[2] = uid[2];
    m[3] = static_cast<uint8_t>(kCascadeTag ^ uid[0] ^ uid[1] ^ uid[2]);  // BCC0
    m[4] = uid[3];
    m[5] = uid[4];
    m[6] = uid[5];
    m[7] = uid[6];
    m[8] = static_cast<uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6]);  // BCC1
    m[9] = kInternal;
    m[kPageAuth0 * 4] = kAuth0Off;  // nothing protected
    m[kPageAuth1 * 4] = 0x00;
    for (size_t i = 0; i < 8; ++i) {
        m[kPageKey * 4 + i] = key.data()[7 - i];
        m[kPageKey * 4 + 8 + i] = key.data()[15 - i];
    }
    return m;
}

#ifdef _WIN32
// Windows has no link() or directory fsync: the driver's image routines (a locked, flushed
// temporary file moved over the image with MoveFileEx) do the same job there.
bool write_image_atomically(const std::string &path, const Image &image, bool overwrite, std::string &error) {
    const image_file_io::Result created = image_file_io::create_image(path, image, error);
    if (created == image_file_io::Result::kOk) return true;
    if (created != image_file_io::Result::kExists) return false;
    if (!overwrite) {
        error = "'" + path + "' exists; add --force to replace it";
        return false;
    }
    image_file_io::LockedImage locked;
    if (locked.open(path, image_file_io::kDefaultWaitMs, error) != image_file_io::Result::kOk) return false;
    return locked.replace(image, error);
}

bool same_file(const std::string &a, const std::string &b) {
    // st_ino is always 0 on Windows: ask the file system for the files' identities instead.
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}
#else
bool write_image_atomically(const std::string &path, const Image &image, bool overwrite, std::string &error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!overwrite) {
            error = "'" + path + "' exists; add --force to replace it";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = "'" + path + "' is not a regular file";
            return false;
        }
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".ulc-image-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = reason("cannot create a temporary file in '" + folder + "'");
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            error = reason("cannot write '" + temp + "'");
            ok = false;
        }
    }
    if (ok && ::fsync(fd) != 0) {
        error = reason("cannot flush '" + temp + "'");
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = reason("cannot close '" + temp + "'");
        ok = false;
    }
    if (ok && overwrite && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = reason("cannot rename the temporary file to '" + path + "'");
        ok = false;
    }
    // Without overwrite, link() fails when a file appeared at `path` since the check above.
    if (ok && !overwrite && ::link(temp.c_str(), path.c_str()) != 0) {
        error = errno == EEXIST ? "'" + path + "' exists; add --force to replace it"
                                : reason("cannot create '" + path + "'");
        ok = false;
    }
    if (!ok || !overwrite) ::unlink(temp.c_str());
    if (!ok) return false;
    // The rename itself lives in the folder: flush it too, so the new image survives a crash.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
#endif

}  // namespace ulc_tool
