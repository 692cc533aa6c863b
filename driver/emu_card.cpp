// The card's side of every command, as the MIFARE Ultralight C datasheet describes it.
#include "emu_card.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The card's triple-DES is OpenSSL's legacy DES API, which 3.0 marks deprecated but keeps.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/rand.h>

namespace zeltacore_emu {
namespace {

// Command codes.
constexpr uint8_t kCmdRead = 0x30;
constexpr uint8_t kCmdWrite = 0xA2;
constexpr uint8_t kCmdAuthenticate = 0x1A;
constexpr uint8_t kCmdAuthenticateMore = 0xAF;  // the reader's second authentication frame
constexpr uint8_t kCmdHalt = 0x50;
// Answer codes.
constexpr uint8_t kAnswerMore = 0xAF;      // the first authentication answer: more to come
constexpr uint8_t kAnswerAuthDone = 0x00;  // the last authentication answer
// 4-bit NAK values.
constexpr uint8_t kNakArgument = 0x0;  // invalid page, locked or protected page, counter overflow
constexpr uint8_t kNakCrc = 0x1;       // parity or CRC error in the frame
constexpr uint8_t kNakAuth = 0x4;      // the reader's answer in the authentication is wrong

using card_layout::at;
using card_layout::kPageAuth0;
using card_layout::kPageAuth1;
using card_layout::kPageCounter;
using card_layout::kPageDynLock;
using card_layout::kPageKey;
using card_layout::kPageLock;
using card_layout::kPageOtp;
using card_layout::kLastPage;
constexpr uint8_t kFirstWritable = 0x02;

uint32_t lock_word(const Memory &m) { return card_layout::lock_word(m); }
bool page_locked(const Memory &m, uint8_t page) { return card_layout::page_locked(lock_word(m), page); }
uint32_t frozen_lock_bits(const Memory &m) { return card_layout::frozen_lock_bits(lock_word(m)); }

void os_random(void *, uint8_t out[8]) {
    size_t done = 0;
    while (done < 8) {
        const ssize_t got = getrandom(out + done, 8 - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            if (RAND_bytes(out, 8) == 1) return;
            std::abort();  // no randomness at all: a card without RndB cannot go on
        }
    }
}

// 2-key triple-DES (K1, K2, K1) from OpenSSL, one block at a time; CBC is done by hand below.
class CardCipher {
public:
    explicit CardCipher(const std::array<uint8_t, 16> &key) {
        DES_cblock k1, k2;
        std::memcpy(k1, key.data(), 8);
        std::memcpy(k2, key.data() + 8, 8);
        DES_set_key_unchecked(&k1, &ks1_);
        DES_set_key_unchecked(&k2, &ks2_);
        OPENSSL_cleanse(k1, sizeof k1);
        OPENSSL_cleanse(k2, sizeof k2);
    }
    ~CardCipher() {
        OPENSSL_cleanse(&ks1_, sizeof ks1_);
        OPENSSL_cleanse(&ks2_, sizeof ks2_);
    }
    CardCipher(const CardCipher &) = delete;
    CardCipher &operator=(const CardCipher &) = delete;

    void encrypt(const uint8_t in[8], uint8_t out[8]) { run(in, out, DES_ENCRYPT); }
    void decrypt(const uint8_t in[8], uint8_t out[8]) { run(in, out, DES_DECRYPT); }

private:
    void run(const uint8_t in[8], uint8_t out[8], int direction) {
        DES_cblock i, o;
        std::memcpy(i, in, 8);
        DES_ecb3_encrypt(&i, &o, &ks1_, &ks2_, &ks1_, direction);
        std::memcpy(out, o, 8);
        OPENSSL_cleanse(i, sizeof i);
        OPENSSL_cleanse(o, sizeof o);
    }
    DES_key_schedule ks1_{};
    DES_key_schedule ks2_{};
};

void xor_into(uint8_t dst[8], const uint8_t a[8], const uint8_t b[8]) {
    for (int i = 0; i < 8; ++i) dst[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

void rotate_left(uint8_t dst[8], const uint8_t src[8]) {
    for (int i = 0; i < 7; ++i) dst[i] = src[i + 1];
    dst[7] = src[0];
}

}  // namespace

EmuCard::EmuCard() : EmuCard(factory_memory()) {}

EmuCard::EmuCard(const Memory &memory) : memory_(memory) { select(); }

void EmuCard::set_random_source(RandomSource source, void *context) {
    random_ = source;
    random_context_ = context;
}

void EmuCard::select() {
    state_ = State::kActive;
    load_key();
    OPENSSL_cleanse(rnd_b_.data(), rnd_b_.size());
    OPENSSL_cleanse(chain_.data(), chain_.size());
}

void EmuCard::power_off() {
    state_ = State::kIdle;
    OPENSSL_cleanse(rnd_b_.data(), rnd_b_.size());
    OPENSSL_cleanse(chain_.data(), chain_.size());
}

void EmuCard::load_key() {
    key_ = card_layout::key_of(memory_);
}

bool EmuCard::last_rnd_a(uint8_t out[8]) const {
    if (!have_rnd_a_) return false;
    std::memcpy(out, rnd_a_.data(), 8);
    return true;
}

Answer EmuCard::nak(uint8_t code) {
    // After a NAK the card goes back to idle and waits to be selected again.
    state_ = State::kIdle;
    last_nak_ = code;
    Answer a;
    a.kind = AnswerKind::kNak;
    a.nak_code = code;
    return a;
}

Answer EmuCard::frame(std::span<const uint8_t> payload) {
    Answer a;
    a.kind = AnswerKind::kFrame;
    std::memcpy(a.bytes.data(), payload.data(), payload.size());
    card_crc::crc_a_append(payload, a.bytes.data() + payload.size());
    a.length = static_cast<uint16_t>(payload.size() + 2);
    return a;
}

bool EmuCard::write_protected(uint8_t page) const {
    return state_ != State::kAuthenticated && page >= memory_[at(kPageAuth0)];
}

bool EmuCard::reads_restricted() const {
    return (memory_[at(kPageAuth1)] & card_layout::kAuth1WriteOnly) == 0 && state_ != State::kAuthenticated;
}

Answer EmuCard::handle_frame(std::span<const uint8_t> frame_in) {
    if (state_ == State::kIdle) return Answer{};
    if (frame_in.size() < 3 || !card_crc::crc_a_ok(frame_in)) return nak(kNakCrc);
    const std::span<const uint8_t> payload = frame_in.first(frame_in.size() - 2);
    const uint8_t command = payload[0];

    if (state_ == State::kAuthStarted) {
        // Only the second authentication frame may follow the first.
        if (command == kCmdAuthenticateMore && payload.size() == 17) return authenticate_second(payload.subspan(1));
        return nak(kNakAuth);
    }
    switch (command) {
    case kCmdRead:
        if (payload.size() == 2) return read(payload[1]);
        break;
    case kCmdWrite:
        if (payload.size() == 6) return write(payload[1], payload.data() + 2);
        break;
    case kCmdAuthenticate:
        if (payload.size() == 2) return authenticate_first(payload[1]);
        break;
    case kCmdHalt:
        if (payload.size() == 2 && payload[1] == 0x00) {
            power_off();  // HALT: silent until selected again
            return Answer{};
        }
        break;
    default:
        break;
    }
    return nak(kNakArgument);
}

Answer EmuCard::read(uint8_t page) {
    // The key pages, and anything past them, are never readable.
    if (page >= kPageKey) return nak(kNakArgument);
    // Reading rolls over to page 0 after the last readable page: 0x2B, or the page before
    // AUTH0 while reading that area needs an authentication that has not happened.
    uint8_t end = kPageKey;
    if (reads_restricted()) {
        const uint8_t auth0 = memory_[at(kPageAuth0)];
        if (page >= auth0) return nak(kNakArgument);
        if (auth0 < end) end = auth0;
    }
    uint8_t out[16];
    for (int i = 0; i < 4; ++i) {
        const uint8_t p = static_cast<uint8_t>((page + i) % end);
        std::memcpy(out + 4 * i, memory_.data() + at(p), kPageSize);
    }
    return frame(std::span<const uint8_t>(out, sizeof out));
}

Answer EmuCard::write(uint8_t page, const uint8_t data[4]) {
    if (page < kFirstWritable || page > kLastPage) return nak(kNakArgument);
    if (write_protected(page)) return nak(kNakArgument);
    uint8_t *dst = memory_.data() + at(page);
    Answer ack;
    ack.kind = AnswerKind::kAck;

    if (page == kPageLock || page == kPageDynLock) {
        // Lock bytes are OR-ed in, except bits that block-locking bits hold fixed. On page 2,
        // BCC1 and the internal byte stay; on page 0x28 the two rfu bytes stay.
        const uint32_t frozen = frozen_lock_bits(memory_);
        const int shift = page == kPageLock ? 0 : 16;
        const uint32_t wanted = (static_cast<uint32_t>(data[page == kPageLock ? 2 : 0]) |
                                 (static_cast<uint32_t>(data[page == kPageLock ? 3 : 1]) << 8))
                                << shift;
        const uint32_t locks = lock_word(memory_) | (wanted & ~frozen);
        const size_t first = page == kPageLock ? 2 : 0;
        dst[first] = static_cast<uint8_t>(locks >> shift);
        dst[first + 1] = static_cast<uint8_t>(locks >> (shift + 8));
        return ack;
    }
    if (page_locked(memory_, page)) return nak(kNakArgument);
    if (page == kPageOtp) {
        for (size_t i = 0; i < kPageSize; ++i) dst[i] = static_cast<uint8_t>(dst[i] | data[i]);
        return ack;
    }
    if (page == kPageCounter) {
        const uint32_t value = static_cast<uint32_t>(dst[0]) | (static_cast<uint32_t>(dst[1]) << 8);
        uint32_t next;
        if (value == 0) {
            next = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8);  // the initial value
        } else {
            next = value + (data[0] & 0x0Fu);  // an increment: the low nibble of the first byte
            if (next > 0xFFFF) return nak(kNakArgument);
        }
        dst[0] = static_cast<uint8_t>(next & 0xFF);
        dst[1] = static_cast<uint8_t>(next >> 8);
        return ack;
    }
    std::memcpy(dst, data, kPageSize);
    return ack;
}

Answer EmuCard::authenticate_first(uint8_t key_number) {
    if (key_number != 0x00) return nak(kNakArgument);
    (random_ != nullptr ? random_ : os_random)(random_context_, rnd_b_.data());
    CardCipher cipher(key_);
    uint8_t c0[8];
    cipher.encrypt(rnd_b_.data(), c0);  // chained with the zero block
    std::memcpy(chain_.data(), c0, 8);
    state_ = State::kAuthStarted;
    uint8_t payload[9];
    payload[0] = kAnswerMore;
    std::memcpy(payload + 1, c0, 8);
    return frame(std::span<const uint8_t>(payload, sizeof payload));
}

Answer EmuCard::authenticate_second(std::span<const uint8_t> blocks) {
    const uint8_t *c1 = blocks.data();
    const uint8_t *c2 = blocks.data() + 8;
    CardCipher cipher(key_);
    uint8_t plain[8], rnd_a[8], rot_b_got[8], rot_b[8];
    cipher.decrypt(c1, plain);
    xor_into(rnd_a, plain, chain_.data());
    cipher.decrypt(c2, plain);
    xor_into(rot_b_got, plain, c1);
    rotate_left(rot_b, rnd_b_.data());
    std::memcpy(rnd_a_.data(), rnd_a, 8);
    have_rnd_a_ = true;
    const bool match = CRYPTO_memcmp(rot_b_got, rot_b, 8) == 0;
    OPENSSL_cleanse(rot_b_got, sizeof rot_b_got);
    OPENSSL_cleanse(rot_b, sizeof rot_b);
    if (!match) {
        OPENSSL_cleanse(rnd_a, sizeof rnd_a);
        OPENSSL_cleanse(plain, sizeof plain);
        return nak(kNakAuth);
    }
    uint8_t payload[9];
    payload[0] = kAnswerAuthDone;
    rotate_left(plain, rnd_a);
    xor_into(plain, plain, c2);
    cipher.encrypt(plain, payload + 1);  // C3 = E(rot(RndA) xor C2)
    OPENSSL_cleanse(rnd_a, sizeof rnd_a);
    OPENSSL_cleanse(plain, sizeof plain);
    state_ = State::kAuthenticated;
    return frame(std::span<const uint8_t>(payload, sizeof payload));
}

}  // namespace zeltacore_emu
