// Card image files: 192 bytes, read and replaced under the image's lock (image_file_io).
#include <cstring>
#include <string>

#include "emu_card.h"
#include "image_file_io.h"

namespace zeltacore_emu {

bool load_card_image(std::span<const uint8_t> bytes, EmuCard &card, std::string &error) {
    if (bytes.size() != kImageSize) {
        error = "is " + std::to_string(bytes.size()) + " bytes long; a card image has " + std::to_string(kImageSize) +
                " (48 pages of 4)";
        return false;
    }
    Memory memory;
    std::memcpy(memory.data(), bytes.data(), kImageSize);
    // The UID's check bytes are fixed at production; a mismatch means this is not a card image.
    if (!card_layout::check_bytes_ok(memory)) {
        error = "has check bytes that do not match its UID (BCC0 or BCC1 wrong)";
        return false;
    }
    card = EmuCard(memory);
    return true;
}

bool load_card_image_file(const std::string &path, EmuCard &card, bool &created, std::string &error) {
    return open_card_image_file(path, image_file_io::kDefaultWaitMs, card, created, error) == 0;
}

int open_card_image_file(const std::string &path, int wait_ms, EmuCard &card, bool &created, std::string &error) {
    using image_file_io::Result;
    created = false;
    image_file_io::LockedImage image;
    Result r = image.open(path, wait_ms, error);
    if (r == image_file_io::Result::kMissing) {
        std::string why;
        const image_file_io::Result made = image_file_io::create_image(path, card_layout::factory_memory(), why);
        if (made != image_file_io::Result::kOk && made != image_file_io::Result::kExists) {
            error = "card image '" + path + "' does not exist and cannot be created: " + why;
            return static_cast<int>(Result::kFailed);
        }
        created = made == image_file_io::Result::kOk;
        r = image.open(path, wait_ms, error);
    }
    if (r != Result::kOk) return static_cast<int>(r);
    image.remove_leftovers();
    Memory memory;
    if (!image.read(memory, error)) return static_cast<int>(Result::kFailed);
    std::string why;
    if (!load_card_image(memory, card, why)) {
        error = "card image '" + path + "' " + why;
        return static_cast<int>(Result::kFailed);
    }
    return 0;
}

bool save_card_image_file(const std::string &path, const Memory &memory, std::string &error) {
    image_file_io::LockedImage image;
    const image_file_io::Result r = image.open(path, image_file_io::kDefaultWaitMs, error);
    if (r == image_file_io::Result::kMissing) {
        return image_file_io::create_image(path, memory, error) == image_file_io::Result::kOk;
    }
    return r == image_file_io::Result::kOk && image.replace(memory, error) == image_file_io::Result::kOk;
}

}  // namespace zeltacore_emu
