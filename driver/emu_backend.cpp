// The backend "emu": an emulated card in memory, or one kept in a card image file that every
// process opening it shares as one card in one field.
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "backend.h"
#include "emu_card.h"
#include "image_file_io.h"
#include "zeltacore_ex.h"

namespace zeltacore {
namespace {

using zeltacore_emu::Answer;
using zeltacore_emu::AnswerKind;
using zeltacore_emu::Memory;

struct EmuReader : BackendReader {
    zeltacore_emu::EmuCard card;
    std::string image_path;  // empty: the card lives in memory only
    int wait_ms = image_file_io::kDefaultWaitMs;
    std::string last_error;  // why the last exchange or selection failed, with the system's reason
};

EmuReader &emu(BackendReader *reader) { return *static_cast<EmuReader *>(reader); }
const EmuReader &emu(const BackendReader *reader) { return *static_cast<const EmuReader *>(reader); }

int wait_from_environment() {
    const char *text = std::getenv("ZELTACORE_IMAGE_WAIT_MS");
    if (text == nullptr || *text == '\0') return image_file_io::kDefaultWaitMs;
    char *end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (*end != '\0' || ms < 0 || ms > 600000) return image_file_io::kDefaultWaitMs;
    return static_cast<int>(ms);
}

// Takes the image's lock and puts the card's memory in line with the disk; the session (state,
// key in effect) stays the reader's own, as on a real card another reader cannot see it.
Status refresh(EmuReader &r, image_file_io::LockedImage &image) {
    std::string &why = r.last_error;
    switch (image.open(r.image_path, r.wait_ms, why)) {
    case image_file_io::Result::kOk:
        break;
    case image_file_io::Result::kBusy:
        return ZELTACORE_ERR_BUSY;
    default:
        return ZELTACORE_ERR_IO;
    }
    Memory disk;
    if (!image.read(disk, why)) return ZELTACORE_ERR_IO;
    if (!card_layout::check_bytes_ok(disk)) {
        why = "card image '" + r.image_path + "' has check bytes that do not match its UID (BCC0 or BCC1 wrong)";
        return ZELTACORE_ERR_IO;
    }
    r.card.restore_memory(disk);
    return 0;
}

Status emu_open(const char *arg, BackendReader **out, std::string &error) {
    *out = nullptr;
    auto r = std::make_unique<EmuReader>();
    if (arg != nullptr) {
        r->image_path = arg;
        if (r->image_path.empty()) {
            error = "reader 'emu:' names no card image file";
            return ZELTACORE_ERR_NAME;
        }
        r->wait_ms = wait_from_environment();
        bool created = false;
        const int result = zeltacore_emu::open_card_image_file(r->image_path, r->wait_ms, r->card, created, error);
        if (result == static_cast<int>(image_file_io::Result::kBusy)) return ZELTACORE_ERR_BUSY;
        if (result != 0) return ZELTACORE_ERR_NAME;
    }
    *out = r.release();
    return 0;
}

// What the reader hands to its caller for one answer of the card.
Status receive(const Answer &a, uint8_t *answer, uint16_t *answer_len) {
    if (a.kind == AnswerKind::kNone) return ZELTACORE_ERR_NO_ANSWER;
    if (a.kind != AnswerKind::kFrame) return a.kind == AnswerKind::kAck ? ZELTACORE_ACK : ZELTACORE_NAK;
    if (a.length > *answer_len) {
        if (*answer_len > 0) std::memcpy(answer, a.bytes.data(), *answer_len);
        return ZELTACORE_ERR_OVERFLOW;
    }
    std::memcpy(answer, a.bytes.data(), a.length);
    *answer_len = a.length;  // CRC_A bytes included, as the library counts them off itself
    return 0;
}

Status emu_exchange(BackendReader *reader, uint8_t *frame, uint16_t send_count, uint8_t *answer,
                    uint16_t *answer_len, int32_t timeout_us) {
    (void)timeout_us;  // the emulated card answers at once
    EmuReader &r = emu(reader);
    // The CRC_A goes into the two bytes the caller left behind the payload.
    const size_t payload = static_cast<size_t>(send_count) - 2;
    card_crc::crc_a_append(std::span<const uint8_t>(frame, payload), frame + payload);
    // The caller may receive into the frame buffer: take the frame before the answer lands.
    const std::vector<uint8_t> sent(frame, frame + send_count);

    r.last_error.clear();
    image_file_io::LockedImage image;  // held until the change is on disk
    if (!r.image_path.empty()) {
        if (const Status s = refresh(r, image); s != 0) return s;
        if (!image.writable()) {
            // A frame that would change a read-only image never reaches the card: it acts on a
            // copy, and only a frame that leaves the memory as it was is taken back.
            zeltacore_emu::EmuCard trial = r.card;
            const Answer a = trial.handle_frame(sent);
            if (trial.memory() != r.card.memory()) {
                (void)image.replace(trial.memory(), r.last_error);  // says why it is read-only
                return ZELTACORE_ERR_READ_ONLY;
            }
            r.card = trial;
            return receive(a, answer, answer_len);
        }
    }
    const Memory before = r.card.memory();
    const Answer a = r.card.handle_frame(sent);
    if (!r.image_path.empty() && r.card.memory() != before) {
        const image_file_io::Result saved = image.replace(r.card.memory(), r.last_error);
        if (saved != image_file_io::Result::kOk) {
            // The image and the card must agree: a change that cannot be saved did not happen.
            r.card.restore_memory(before);
            return saved == image_file_io::Result::kOwner ? ZELTACORE_ERR_IMAGE_OWNER : ZELTACORE_ERR_IO;
        }
    }
    return receive(a, answer, answer_len);
}

Status emu_select_again(BackendReader *reader) {
    EmuReader &r = emu(reader);
    r.last_error.clear();
    // A key written meanwhile, by this process or another, comes into effect now.
    image_file_io::LockedImage image;
    if (!r.image_path.empty()) {
        if (const Status s = refresh(r, image); s != 0) return s;
    }
    r.card.select();
    return 0;
}

void emu_close(BackendReader *reader) { delete static_cast<EmuReader *>(reader); }

std::string emu_describe(const BackendReader *reader) {
    const EmuReader &r = emu(reader);
    return r.image_path.empty() ? "emulated card in memory" : "emulated card, image " + r.image_path;
}

std::string emu_last_error(const BackendReader *reader) { return emu(reader).last_error; }

void emu_power_off(BackendReader *reader) { emu(reader).card.power_off(); }

uint8_t emu_last_nak(const BackendReader *reader) { return emu(reader).card.last_nak(); }

Status emu_peek(BackendReader *reader, uint8_t first, uint8_t count, uint8_t *out) {
    EmuReader &r = emu(reader);
    image_file_io::LockedImage image;
    // Another process may have changed the image; without it, show what this card last saw.
    // A look from outside is no exchange: the reason of the last one stays.
    if (!r.image_path.empty()) {
        const std::string kept = r.last_error;
        (void)refresh(r, image);
        r.last_error = kept;
    }
    if (count > 0) {
        std::memcpy(out, r.card.memory().data() + first * zeltacore_emu::kPageSize,
                    static_cast<size_t>(count) * zeltacore_emu::kPageSize);
    }
    return 0;
}

bool emu_last_rnd_a(const BackendReader *reader, uint8_t out[8]) { return emu(reader).card.last_rnd_a(out); }

}  // namespace

extern const Backend kEmuBackend = {
    .prefix = "emu",
    .name_forms = "emu, emu:PATH",
    .open = emu_open,
    .exchange = emu_exchange,
    .select_again = emu_select_again,
    .close = emu_close,
    .describe = emu_describe,
    .list = nullptr,  // emulated cards are named, not found
    .last_error = emu_last_error,
    .power_off = emu_power_off,
    .last_nak = emu_last_nak,
    .peek = emu_peek,
    .last_rnd_a = emu_last_rnd_a,
};

}  // namespace zeltacore
