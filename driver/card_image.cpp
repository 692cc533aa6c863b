// Card image files: 192 bytes, loaded at open, saved atomically after every change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "emu_card.h"

namespace zeltacore_emu {
namespace {

constexpr uint8_t kCascadeTag = 0x88;

std::string quoted(const std::string &path) { return "card image '" + path + "'"; }

std::string system_error(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// The folder that holds `path`, for the temporary file and for flushing the rename.
std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool load_card_image(std::span<const uint8_t> bytes, EmuCard &card, std::string &error) {
    if (bytes.size() != kImageSize) {
        error = "is " + std::to_string(bytes.size()) + " bytes long; a card image has " + std::to_string(kImageSize) +
                " (48 pages of 4)";
        return false;
    }
    // The UID's check bytes are fixed at production; a mismatch means this is not a card image.
    const uint8_t bcc0 = static_cast<uint8_t>(kCascadeTag ^ bytes[0] ^ bytes[1] ^ bytes[2]);
    const uint8_t bcc1 = static_cast<uint8_t>(bytes[4] ^ bytes[5] ^ bytes[6] ^ bytes[7]);
    if (bytes[3] != bcc0 || bytes[8] != bcc1) {
        error = "has check bytes that do not match its UID (BCC0 or BCC1 wrong)";
        return false;
    }
    Memory memory;
    std::memcpy(memory.data(), bytes.data(), kImageSize);
    card = EmuCard(memory);
    return true;
}

bool load_card_image_file(const std::string &path, EmuCard &card, bool &created, std::string &error) {
    created = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            error = quoted(path) + ": " + system_error("cannot be opened");
            return false;
        }
        EmuCard fresh;
        std::string why;
        if (!save_card_image_file(path, fresh.memory(), why)) {
            error = quoted(path) + " does not exist and cannot be created: " + why;
            return false;
        }
        card = fresh;
        created = true;
        return true;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = quoted(path) + ": " + system_error("cannot be examined");
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = quoted(path) + " is not a regular file";
        ::close(fd);
        return false;
    }
    // Read one byte more than an image holds, to tell a longer file from an exact one.
    std::vector<uint8_t> bytes(kImageSize + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = quoted(path) + ": " + system_error("cannot be read");
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != kImageSize) {
        const unsigned long long size = got > kImageSize ? static_cast<unsigned long long>(st.st_size) : got;
        error = quoted(path) + " is " + std::to_string(size) + " bytes long; a card image has " +
                std::to_string(kImageSize) + " (48 pages of 4)";
        return false;
    }
    bytes.resize(kImageSize);
    std::string why;
    if (!load_card_image(bytes, card, why)) {
        error = quoted(path) + " " + why;
        return false;
    }
    return true;
}

bool save_card_image_file(const std::string &path, const Memory &memory, std::string &error) {
    const std::string folder = folder_of(path);
    std::string temp = path + ".tmp.XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = system_error(("cannot create a temporary file in '" + folder + "'").c_str());
        return false;
    }
    temp.assign(name.data());
    // Keep the old image's permissions; a new one is readable by all, writable by its owner.
    struct stat old {};
    const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    (void)::fchmod(fd, mode);  // best effort: the content matters, not the mode
    bool ok = true;
    if (!write_all(fd, memory.data(), memory.size())) {
        error = system_error(("cannot write '" + temp + "'").c_str());
        ok = false;
    }
    if (ok && ::fsync(fd) != 0) {
        error = system_error(("cannot flush '" + temp + "'").c_str());
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = system_error(("cannot close '" + temp + "'").c_str());
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = system_error(("cannot rename '" + temp + "' to '" + path + "'").c_str());
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace zeltacore_emu
