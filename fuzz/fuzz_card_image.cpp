// The card image loader under any bytes, from memory and from a file. An image is good when it
// has 192 bytes and its two UID check bytes match (BCC0 = 0x88 ^ UID0 ^ UID1 ^ UID2,
// BCC1 = UID3 ^ UID4 ^ UID5 ^ UID6); the loader must accept exactly those, take the bytes as
// they stand, and on a refusal leave the card alone and say why (naming the file). A card made
// from an accepted image must still never give back its key pages.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu_card.h"

namespace {

using zeltacore_emu::Answer;
using zeltacore_emu::AnswerKind;
using zeltacore_emu::EmuCard;
using zeltacore_emu::Memory;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "card image rule broken: %s\n", what);
        std::abort();
    }
}

bool image_is_good(const std::vector<uint8_t> &b) {
    if (b.size() != zeltacore_emu::kImageSize) return false;
    const uint8_t uid[7] = {b[0], b[1], b[2], b[4], b[5], b[6], b[7]};
    return b[3] == card_layout::bcc0(uid) && b[8] == card_layout::bcc1(uid);
}

// One folder per fuzzing process for the image files, removed when the process ends.
const std::string &work_folder() {
    static const std::string folder = [] {
        char name[] = "/tmp/fuzz_card_image.XXXXXX";
        check(mkdtemp(name) != nullptr, "cannot make a work folder");
        return std::string(name);
    }();
    static const struct Cleanup {
        ~Cleanup() {
            std::remove((work_folder() + "/in.img").c_str());
            std::remove((work_folder() + "/out.img").c_str());
            rmdir(work_folder().c_str());
        }
    } cleanup;
    return folder;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot write the input file");
    if (!bytes.empty()) check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), "short write");
    std::fclose(f);
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> out;
    FILE *f = std::fopen(path.c_str(), "rb");
    check(f != nullptr, "cannot read back a saved image");
    uint8_t buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Most inputs are mended into the right size and check bytes, so the good path is fuzzed too.
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 400));
    const int mend = in.ConsumeIntegralInRange<int>(0, 3);
    if (mend >= 1) bytes.resize(zeltacore_emu::kImageSize);
    if (mend >= 2) {
        const uint8_t uid[7] = {bytes[0], bytes[1], bytes[2], bytes[4], bytes[5], bytes[6], bytes[7]};
        bytes[3] = card_layout::bcc0(uid);
        bytes[8] = card_layout::bcc1(uid);
    }
    const bool good = image_is_good(bytes);

    // From memory.
    EmuCard card;
    const Memory factory = card.memory();
    std::string error;
    const bool loaded = zeltacore_emu::load_card_image(bytes, card, error);
    check(loaded == good, "accepted a bad image or refused a good one");
    if (loaded) {
        check(std::memcmp(card.memory().data(), bytes.data(), bytes.size()) == 0, "the card is not the image");
        check(card.selected() && !card.authenticated(), "a loaded card starts selected and not authenticated");
        // The key pages, and every page past them, stay unreadable whatever the image says.
        for (int page = 0x2C; page <= 0xFF; page += 1) {
            card.select();
            const Answer a = card.handle_frame(card_crc::with_crc_a({0x30, static_cast<uint8_t>(page)}));
            check(a.kind != AnswerKind::kFrame, "READ of a key page or beyond answered with data");
        }
    } else {
        check(card.memory() == factory, "a refused image changed the card");
        check(!error.empty(), "a refused image without a reason");
    }

    // From a file, then saved and read back.
    const std::string path = work_folder() + "/in.img";
    write_file(path, bytes);
    EmuCard from_file;
    bool created = true;
    std::string file_error;
    const bool file_loaded = zeltacore_emu::load_card_image_file(path, from_file, created, file_error);
    check(file_loaded == good, "the file loader disagrees with the memory loader");
    check(!created, "an existing file was taken for a missing one");
    if (file_loaded) {
        check(from_file.memory() == card.memory(), "the file gave another card");
        const std::string out = work_folder() + "/out.img";
        std::string save_error;
        check(zeltacore_emu::save_card_image_file(out, from_file.memory(), save_error), "saving a good card failed");
        check(read_file(out) == bytes, "the saved image is not the loaded one");
    } else {
        check(file_error.find(path) != std::string::npos, "the reason does not name the file");
        check(from_file.memory() == factory, "a refused file changed the card");
    }
    return 0;
}
