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

// Memory map.
constexpr uint8_t kPageLock = 0x02;      // BCC1, internal, lock byte 0, lock byte 1
constexpr uint8_t kPageOtp = 0x03;
constexpr uint8_t kPageDynLock = 0x28;   // lock byte 2, lock byte 3, rfu, rfu
constexpr uint8_t kPageCounter = 0x29;   // 16-bit counter, low byte first, rfu, rfu
constexpr uint8_t kPageAuth0 = 0x2A;
constexpr uint8_t kPageAuth1 = 0x2B;
constexpr uint8_t kPageKey = 0x2C;       // 0x2C .. 0x2F, never readable
constexpr uint8_t kLastPage = 0x2F;
constexpr uint8_t kFirstWritable = 0x02;
constexpr uint8_t kAuth1ReadOpen = 0x01;  // AUTH1 bit 0: 1 = only WRITE needs authentication

// The four lock bytes seen as one 32-bit word: lock byte 0 (page 2 byte 2) in bits 0..7,
// lock byte 1 (page 2 byte 3) in 8..15, lock byte 2 (page 0x28 byte 0) in 16..23,
// lock byte 3 (page 0x28 byte 1) in 24..31.
struct LockBit {
    uint8_t bit;
    uint8_t first_page;
    uint8_t last_page;
};
constexpr LockBit kLockBits[] = {
    // lock byte 0: L-OTP, L4 .. L7; lock byte 1: L8 .. L15
    {3, 0x03, 0x03}, {4, 0x04, 0x04}, {5, 0x05, 0x05}, {6, 0x06, 0x06}, {7, 0x07, 0x07},
    {8, 0x08, 0x08}, {9, 0x09, 0x09}, {10, 0x0A, 0x0A}, {11, 0x0B, 0x0B},
    {12, 0x0C, 0x0C}, {13, 0x0D, 0x0D}, {14, 0x0E, 0x0E}, {15, 0x0F, 0x0F},
    // lock byte 2: pages 0x10 .. 0x27 in groups of four
    {17, 0x10, 0x13}, {18, 0x14, 0x17}, {19, 0x18, 0x1B},
    {21, 0x1C, 0x1F}, {22, 0x20, 0x23}, {23, 0x24, 0x27},
    // lock byte 3: the counter, the authentication configuration, the key
    {28, 0x29, 0x29}, {29, 0x2A, 0x2B}, {30, 0x2C, 0x2F},
};
// Block-locking bits: once set, the lock bits in `frozen` can no longer change.
struct BlockLockBit {
    uint8_t bit;
    uint32_t frozen;
};
constexpr BlockLockBit kBlockLockBits[] = {
    {0, 1u << 3},                      // BL-OTP: L-OTP
    {1, 0xF0u | (0x03u << 8)},         // BL 9-4: L4 .. L9
    {2, 0xFCu << 8},                   // BL 15-10: L10 .. L15
    {16, 0x0Eu << 16},                 // BL 1B-10: the three locks of pages 0x10 .. 0x1B
    {20, 0xE0u << 16},                 // BL 27-1C: the three locks of pages 0x1C .. 0x27
    {24, 1u << 28},                    // BL 29: the counter's lock
    {25, 1u << 29},                    // BL 2B-2A: the configuration's lock
    {26, 1u << 30},                    // BL 2F-2C: the key's lock
};

constexpr std::array<uint8_t, 7> kFactoryUid = {0x04, 0xE1, 0x5C, 0x22, 0x9A, 0x3B, 0x80};
constexpr uint8_t kCascadeTag = 0x88;
constexpr uint8_t kFactoryInternal = 0x48;

size_t at(uint8_t page) { return static_cast<size_t>(page) * kPageSize; }

uint32_t lock_word(const Memory &m) {
    return static_cast<uint32_t>(m[at(kPageLock) + 2]) | (static_cast<uint32_t>(m[at(kPageLock) + 3]) << 8) |
           (static_cast<uint32_t>(m[at(kPageDynLock)]) << 16) | (static_cast<uint32_t>(m[at(kPageDynLock) + 1]) << 24);
}

bool page_locked(const Memory &m, uint8_t page) {
    const uint32_t locks = lock_word(m);
    for (const LockBit &l : kLockBits) {
        if (page >= l.first_page && page <= l.last_page && (locks & (1u << l.bit)) != 0) return true;
    }
    return false;
}

// The lock bits that block-locking bits keep from changing.
uint32_t frozen_lock_bits(const Memory &m) {
    const uint32_t locks = lock_word(m);
    uint32_t frozen = 0;
    for (const BlockLockBit &b : kBlockLockBits) {
        if ((locks & (1u << b.bit)) != 0) frozen |= b.frozen;
    }
    return frozen;
}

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

Memory EmuCard::factory_memory() {
    Memory m{};
    const auto &uid = kFactoryUid;
    m[0] = uid[0];
    m[1] = uid[1];
    m[2] = uid[2];
    m[3] = static_cast<uint8_t>(kCascadeTag ^ uid[0] ^ uid[1] ^ uid[2]);  // BCC0
    m[4] = uid[3];
    m[5] = uid[4];
    m[6] = uid[5];
    m[7] = uid[6];
    m[8] = static_cast<uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6]);  // BCC1
    m[9] = kFactoryInternal;
    // lock bytes, OTP, user memory, dynamic lock bytes and counter: zero
    m[at(kPageAuth0)] = 0x30;  // nothing protected
    m[at(kPageAuth1)] = 0x00;
    // The key pages hold each half of the factory key byte-reversed.
    for (size_t i = 0; i < 8; ++i) {
        m[at(kPageKey) + i] = kFactoryKey[7 - i];
        m[at(kPageKey) + 8 + i] = kFactoryKey[15 - i];
    }
    return m;
}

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
    for (size_t i = 0; i < 8; ++i) {
        key_[i] = memory_[at(kPageKey) + 7 - i];
        key_[8 + i] = memory_[at(kPageKey) + 15 - i];
    }
}

bool EmuCard::last_rnd_a(uint8_t out[8]) const {
    if (!have_rnd_a_) return false;
    std::memcpy(out, rnd_a_.data(), 8);
    return true;
}

Answer EmuCard::nak(uint8_t code) {
    // After a NAK the card goes back to idle and waits to be selected again.
    state_ = State::kIdle;
    Answer a;
    a.kind = AnswerKind::kNak;
    a.nak_code = code;
    return a;
}

Answer EmuCard::frame(std::span<const uint8_t> payload) {
    Answer a;
    a.kind = AnswerKind::kFrame;
    std::memcpy(a.bytes.data(), payload.data(), payload.size());
    crc_a_append(payload, a.bytes.data() + payload.size());
    a.length = static_cast<uint16_t>(payload.size() + 2);
    return a;
}

bool EmuCard::write_protected(uint8_t page) const {
    return state_ != State::kAuthenticated && page >= memory_[at(kPageAuth0)];
}

bool EmuCard::reads_restricted() const {
    return (memory_[at(kPageAuth1)] & kAuth1ReadOpen) == 0 && state_ != State::kAuthenticated;
}

Answer EmuCard::handle_frame(std::span<const uint8_t> frame_in) {
    if (state_ == State::kIdle) return Answer{};
    if (frame_in.size() < 3 || !crc_a_ok(frame_in)) return nak(kNakCrc);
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
