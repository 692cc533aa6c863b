// The emulated MIFARE Ultralight C card and its image file, usable without a reader.
//
// The stand-in driver wraps one EmuCard per reader; fuzz targets and driver-internal tests use
// the class directly. The card shares no code with the library: its triple-DES is OpenSSL's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "card_layout.h"
#include "crc_a.h"

namespace zeltacore_emu {

inline constexpr size_t kPageSize = card_layout::kPageSize;
inline constexpr size_t kPageCount = card_layout::kPageCount;  // pages 0x00 .. 0x2F
inline constexpr size_t kImageSize = card_layout::kImageSize;  // 192 bytes, pages in card order
inline constexpr size_t kMaxAnswer = 16 + 2;                   // READ's four pages and CRC_A

using Memory = card_layout::Memory;



// What the card sends back for one frame.
enum class AnswerKind {
    kNone,   // silence: the card is not selected, or it ignores the frame
    kAck,    // 4-bit ACK (0xA)
    kNak,    // 4-bit NAK; the card then answers nothing until it is selected again
    kFrame,  // `bytes[0 .. length)`, its CRC_A included in the last two
};

struct Answer {
    AnswerKind kind = AnswerKind::kNone;
    uint8_t nak_code = 0;  // for kNak: the 4-bit value (0x0 bad argument, 0x1 CRC error, 0x4 refused)
    uint16_t length = 0;
    std::array<uint8_t, kMaxAnswer> bytes{};
};

// Fills out[8] with the card's random number RndB. The default draws from the operating system.
using RandomSource = void (*)(void *context, uint8_t out[8]);

class EmuCard {
public:
    // A factory card: fixed 7-byte UID with its check bytes, nothing locked, counter 0,
    // AUTH0 = 0x30 (nothing protected), AUTH1 = 0, the factory key. Selected.
    EmuCard();
    // A card with this memory, selected. The image is taken as it stands (see load_card_image).
    explicit EmuCard(const Memory &memory);

    // One frame from the reader, its two CRC_A bytes at the end.
    Answer handle_frame(std::span<const uint8_t> frame);

    // Re-selection (REQA/WUPA, anticollision): the card is ready again, not authenticated,
    // and a key written since the last selection comes into effect.
    void select();
    // The field is lost: the card forgets its session and answers nothing until selected.
    void power_off();

    const Memory &memory() const { return memory_; }
    // Puts the memory back (the driver undoes a change that it could not save). The session
    // state and the key in effect are kept.
    void restore_memory(const Memory &memory) { memory_ = memory; }

    bool selected() const { return state_ != State::kIdle; }
    bool authenticated() const { return state_ == State::kAuthenticated; }
    // The RndA found in the last second authentication frame; false when none came yet.
    bool last_rnd_a(uint8_t out[8]) const;
    // The 4-bit value of the last NAK the card sent (0 before any).
    uint8_t last_nak() const { return last_nak_; }

    // Replaces the source of RndB (tests that replay a known exchange).
    void set_random_source(RandomSource source, void *context);

    // The factory key as an application passes it to the library (K1 then K2).
    static constexpr std::array<uint8_t, 16> kFactoryKey = card_layout::kFactoryKey;
    static Memory factory_memory() { return card_layout::factory_memory(); }

private:
    enum class State { kIdle, kActive, kAuthStarted, kAuthenticated };

    Answer read(uint8_t page);
    Answer write(uint8_t page, const uint8_t data[4]);
    Answer authenticate_first(uint8_t key_number);
    Answer authenticate_second(std::span<const uint8_t> blocks);
    Answer nak(uint8_t code);
    Answer frame(std::span<const uint8_t> payload);

    // From AUTH0 on, WRITE needs authentication; READ too when bit 0 of AUTH1 is 0.
    bool write_protected(uint8_t page) const;
    bool reads_restricted() const;
    void load_key();

    Memory memory_{};
    State state_ = State::kActive;
    std::array<uint8_t, 16> key_{};   // the key in effect: K1, K2 as the reader uses them
    std::array<uint8_t, 8> rnd_b_{};  // this attempt's RndB
    std::array<uint8_t, 8> chain_{};  // the CBC chaining block between the two frames (C0)
    std::array<uint8_t, 8> rnd_a_{};
    bool have_rnd_a_ = false;
    uint8_t last_nak_ = 0;
    RandomSource random_ = nullptr;
    void *random_context_ = nullptr;
};

// Card images: 192 bytes, the 48 pages in card order, key pages included.

// Checks `bytes` as a card image and builds the card. On failure returns false, leaves `card`
// as it was and puts the reason in `error` (a wrong size, or check bytes that do not match the UID).
bool load_card_image(std::span<const uint8_t> bytes, EmuCard &card, std::string &error);

// Loads the image at `path` under its lock (see image_file_io.h); when no file is there,
// creates a factory card, mode 0600 (`created` is then true). Removes what a killed save left
// behind. On failure returns false with a reason that names the file.
bool load_card_image_file(const std::string &path, EmuCard &card, bool &created, std::string &error);
// The same, waiting at most `wait_ms` for the lock; returns image_file_io::Result as an int
// (0 = loaded) so that callers can tell a busy image from an unusable one.
int open_card_image_file(const std::string &path, int wait_ms, EmuCard &card, bool &created, std::string &error);

// Saves `memory` at `path` under its lock, atomically, keeping the file's owner and mode (a
// new file is 0600). On failure the old image is left whole.
bool save_card_image_file(const std::string &path, const Memory &memory, std::string &error);

}  // namespace zeltacore_emu
