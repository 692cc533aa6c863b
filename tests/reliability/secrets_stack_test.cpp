// After ZELTAx_MifUlC_Authenticate returns, the stack it ran on holds none of its secrets: not
// the key, not a piece of the key schedule, not RndA, not RndB (in either byte order, whole or
// by halves, rotated or not). The call runs on a thread whose stack is a buffer of this test,
// filled with a pattern beforehand and scanned afterwards. The same holds for the key
// expansion alone (des_setkey, tdes_setkey, zelta_ulc_prepare_context): none of the C and D
// halves that it derives from a key, and no word of the schedule, stays where it ran. And a
// frame that carried key bytes to the card (Write4, ChangeKey) is all zero once the call has
// returned, the CRC_A that the driver wrote behind the payload included.
//
// The card is the emulated one, behind a small driver of this test that runs the card on a
// thread of its own: the card's cipher leaves its own traces on its own stack, and those are not
// the library's. The card draws a known RndB; RndA is recovered from the frame the library sent.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/des.h"
#include "crypto/des_standard.h"
#include "crypto/tdes.h"
#include "emu_card.h"
#include "zelta_mifulc_ex.h"
#include "zelta_mifulc_ex_context.h"
#include "zeltacore_ops.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

// The library's internals under test.
using namespace ulc;

namespace {

using Block = std::array<uint8_t, 8>;
using Key = std::array<uint8_t, 16>;

constexpr size_t kStackSize = 256 * 1024;
constexpr uint8_t kFill = 0xA5;
constexpr Block kCardRndB = {0x3C, 0x91, 0x5E, 0x07, 0xD2, 0x6B, 0xA8, 0x44};

// --- the test's driver: the emulated card, each frame handled on a thread of its own ---

zeltacore_emu::EmuCard *g_card = nullptr;
bool g_spoil_proof = false;
std::vector<std::vector<uint8_t>> g_sent;     // payloads, for recovering RndA afterwards
std::vector<std::vector<uint8_t>> g_answers;  // the card's answers, as it gave them
uint8_t *g_last_frame = nullptr;               // the library's frame buffer at the last exchange
size_t g_last_frame_size = 0;                  // what of it the driver wrote or could write

void card_random(void *, uint8_t out[8]) { std::memcpy(out, kCardRndB.data(), 8); }

}  // namespace

extern "C" Status ZELTAx_A_Exchange(ReaderInstance, uint8_t *frame, uint16_t send_count, uint8_t *answer,
                                    uint16_t *answer_len, int32_t, int32_t) {
    const size_t payload = send_count - 2u;
    g_last_frame = frame;
    g_last_frame_size = answer == frame ? std::max<size_t>(send_count, *answer_len) : send_count;
    card_crc::crc_a_append(std::span<const uint8_t>(frame, payload), frame + payload);
    std::vector<uint8_t> sent(frame, frame + send_count);
    g_sent.emplace_back(frame, frame + payload);
    zeltacore_emu::Answer a;
    std::thread card([&] { a = g_card->handle_frame(sent); });
    card.join();
    g_answers.emplace_back(a.bytes.begin(), a.bytes.begin() + a.length);
    switch (a.kind) {
    case zeltacore_emu::AnswerKind::kNone: return -101;
    case zeltacore_emu::AnswerKind::kAck: return -2;
    case zeltacore_emu::AnswerKind::kNak: return -22;
    case zeltacore_emu::AnswerKind::kFrame: break;
    }
    if (a.length > *answer_len) return -103;
    if (g_spoil_proof && a.bytes[0] == 0x00) a.bytes[4] ^= 0x01;  // the CRC_A is not checked here
    std::memcpy(answer, a.bytes.data(), a.length);
    *answer_len = a.length;
    return 0;
}

extern "C" Status ZELTAx_A_SelectAgain(ReaderInstance, int32_t, int32_t) {
    g_card->select();
    return 0;
}

namespace {

// A stack of its own for one call: mapped, filled with kFill, and unmapped when it goes.
class PatternedStack {
public:
    PatternedStack()
        : base_(mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
        if (base_ != MAP_FAILED) std::memset(base_, kFill, kStackSize);
    }
    ~PatternedStack() {
        if (base_ != MAP_FAILED) munmap(base_, kStackSize);
    }
    PatternedStack(const PatternedStack &) = delete;
    PatternedStack &operator=(const PatternedStack &) = delete;

    // Runs body(arg) on a thread whose stack is this one; false when the thread could not run.
    bool run(void *(*body)(void *), void *arg) {
        if (base_ == MAP_FAILED) return false;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        bool ok = pthread_attr_setstack(&attr, base_, kStackSize) == 0;
        pthread_t thread;
        ok = ok && pthread_create(&thread, &attr, body, arg) == 0;
        ok = ok && pthread_join(thread, nullptr) == 0;
        pthread_attr_destroy(&attr);
        return ok;
    }
    const uint8_t *begin() const { return static_cast<const uint8_t *>(base_); }

private:
    void *base_;
};

struct Secret {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Every secret must be absent from the stack, and at least min_used bytes of it were used.
void expect_none_left(const PatternedStack &stack, const std::vector<Secret> &secrets, size_t min_used) {
    const uint8_t *begin = stack.begin();
    size_t untouched = 0;
    while (untouched < kStackSize && begin[untouched] == kFill) ++untouched;
    EXPECT_LE(untouched, kStackSize - min_used) << "the thread did use the stack under test";
    for (const Secret &s : secrets) {
        const void *hit = memmem(begin, kStackSize, s.bytes.data(), s.bytes.size());
        EXPECT_EQ(hit, nullptr) << s.name << " left on the stack at offset "
                                << (hit ? static_cast<const uint8_t *>(hit) - begin : 0) << " of " << kStackSize;
    }
}

struct AuthRun {
    const Key *key;
    Status status;
};

void *authenticate_on_this_stack(void *arg) {
    AuthRun *run = static_cast<AuthRun *>(arg);
    run->status = ZELTAx_MifUlC_Authenticate(reinterpret_cast<ReaderInstance>(uintptr_t{1}), run->key->data());
    return nullptr;
}

Block decrypt(const Key &key, const Block &in) {
    DES_cblock k1, k2, i, o;
    DES_key_schedule s1, s2;
    std::memcpy(k1, key.data(), 8);
    std::memcpy(k2, key.data() + 8, 8);
    DES_set_key_unchecked(&k1, &s1);
    DES_set_key_unchecked(&k2, &s2);
    std::memcpy(i, in.data(), 8);
    DES_ecb3_encrypt(&i, &o, &s1, &s2, &s1, DES_DECRYPT);
    Block out;
    std::memcpy(out.data(), o, 8);
    return out;
}

Block xor_blocks(const Block &a, const Block &b) {
    Block out;
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    return out;
}

Block rotated(const Block &b) {
    Block out;
    for (size_t i = 0; i < 8; ++i) out[i] = b[(i + 1) % 8];
    return out;
}

// An 8-byte secret, rotated or not, and its 4-byte halves as they are and byte-reversed (the
// cipher holds a block as two big-endian words, which a spilled register stores the other way).
void add_block(std::vector<Secret> &out, const std::string &name, const Block &b) {
    for (const auto &[variant, block] : {std::pair{std::string(""), b}, std::pair{std::string(" rotated"), rotated(b)}}) {
        out.push_back({name + variant, std::vector<uint8_t>(block.begin(), block.end())});
        for (size_t half = 0; half < 2; ++half) {
            std::vector<uint8_t> h(block.begin() + 4 * half, block.begin() + 4 * half + 4);
            out.push_back({name + variant + " half " + std::to_string(half), h});
            std::reverse(h.begin(), h.end());
            out.push_back({name + variant + " half " + std::to_string(half) + " as a word", h});
        }
    }
}

// Each pair of round-key words of K1's and K2's schedules (K3 is K1).
void add_schedule(std::vector<Secret> &out, const Key &key) {
    UlcAuthContext reference;
    zelta_ulc_prepare_context(&reference, key.data());
    const DesKeySchedule *schedules[] = {&reference.tdes.ks1, &reference.tdes.ks2};
    for (int s = 0; s < 2; ++s) {
        const uint8_t *words = reinterpret_cast<const uint8_t *>(schedules[s]);
        for (size_t w = 0; w + 1 < sizeof(DesKeySchedule) / 4; w += 1) {
            out.push_back({"key schedule " + std::to_string(s + 1) + " words " + std::to_string(w) + "," +
                               std::to_string(w + 1),
                           std::vector<uint8_t>(words + 4 * w, words + 4 * w + 8)});
        }
    }
}

struct Case {
    const char *name;
    Key key;          // what the application passes
    bool spoil_proof;
    Status expected;
};

const Key kCardKey = zeltacore_emu::EmuCard::kFactoryKey;
const Key kOtherKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SecretsOffTheStack : public ::testing::TestWithParam<Case> {};

TEST_P(SecretsOffTheStack, NoneLeftWhereAuthenticateRan) {
    const Case &c = GetParam();
    zeltacore_emu::EmuCard card;
    card.set_random_source(card_random, nullptr);
    g_card = &card;
    g_spoil_proof = false;
    // A first authentication on this thread seeds the generator, so that the one under test is
    // the everyday kind: seeding runs deep and would overwrite what the steps leave behind.
    ZELTAx_MifUlC_Authenticate(reinterpret_cast<ReaderInstance>(uintptr_t{1}), c.key.data());
    g_spoil_proof = c.spoil_proof;
    g_sent.clear();
    g_answers.clear();

    PatternedStack stack;
    AuthRun run{&c.key, 1};
    ASSERT_TRUE(stack.run(authenticate_on_this_stack, &run));
    ASSERT_EQ(run.status, c.expected);

    // The secrets as the library saw them: RndB = D(C0), RndA = D(C1) xor C0.
    ASSERT_GE(g_sent.size(), 2u);
    ASSERT_EQ(g_answers.size(), g_sent.size());
    Block c0{}, c1{};
    std::memcpy(c0.data(), g_answers[0].data() + 1, 8);
    std::memcpy(c1.data(), g_sent[1].data() + 1, 8);
    const Block rnd_b = decrypt(c.key, c0);
    const Block rnd_a = xor_blocks(decrypt(c.key, c1), c0);

    std::vector<Secret> secrets;
    add_block(secrets, "RndA", rnd_a);
    add_block(secrets, "RndB", rnd_b);
    add_block(secrets, "K1", Block{c.key[0], c.key[1], c.key[2], c.key[3], c.key[4], c.key[5], c.key[6], c.key[7]});
    add_block(secrets, "K2",
              Block{c.key[8], c.key[9], c.key[10], c.key[11], c.key[12], c.key[13], c.key[14], c.key[15]});
    add_schedule(secrets, c.key);

    expect_none_left(stack, secrets, 1024);
}

// CardRefusesOtherKey once caught, in the asan preset, words of a block half and of the key
// schedule that des_crypt_block had spilled below Authenticate's frame (optimised builds happened
// to overwrite them); Authenticate now clears the stack below it before it returns.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SecretsOffTheStack,
    ::testing::Values(Case{"Success", kCardKey, false, ULC_OK},
                      Case{"CardRefusesOtherKey", kOtherKey, false, ULC_ERR_AUTH_REFUSED},
                      Case{"ProofDoesNotMatch", kCardKey, true, ULC_ERR_CARD_PROOF}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// --- the key expansion on its own ---

// C0 and D0 of a DES key by PC-1, the slow way: the standard's first bit at bit 27.
std::pair<uint32_t, uint32_t> pc1_halves(const Block &key) {
    const auto bit = [&](int n) { return uint32_t{(key[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1u}; };
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) c = c << 1 | bit(des_standard::kPc1[i]);
    for (int i = 28; i < 56; ++i) d = d << 1 | bit(des_standard::kPc1[i]);
    return {c, d};
}

uint32_t rotl28(uint32_t v, int n) { return ((v << n) | (v >> (28 - n))) & 0x0FFFFFFFu; }

void add_word(std::vector<Secret> &out, const std::string &name, uint32_t w) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &w, 4);
    out.push_back({name, bytes});
}

// What the expansion of one DES key derives: the key itself, C and D before every round (each
// one a word, as it is and with its bits 3-0 repeated above it, and C0 and D0 written twice side
// by side), and every pair of schedule words.
void add_expansion(std::vector<Secret> &out, const std::string &name, const Block &key) {
    add_block(out, name, key);
    auto [c, d] = pc1_halves(key);
    for (int n = 0; n < 16; ++n) {
        c = rotl28(c, des_standard::kShifts[n]);
        d = rotl28(d, des_standard::kShifts[n]);
        add_word(out, name + " C" + std::to_string(n + 1), c);
        add_word(out, name + " D" + std::to_string(n + 1), d);
        // The form the expansion turns them in: bits 3-0 again in bits 31-28.
        add_word(out, name + " C" + std::to_string(n + 1) + " with its low bits above", c | c << 28);
        add_word(out, name + " D" + std::to_string(n + 1) + " with its low bits above", d | d << 28);
    }
    for (const auto &[half, v] : {std::pair{std::string("C"), c}, std::pair{std::string("D"), d}}) {
        const uint64_t twice = uint64_t{v} << 28 | v;
        std::vector<uint8_t> bytes(8);
        std::memcpy(bytes.data(), &twice, 8);
        out.push_back({name + " " + half + "0 twice", bytes});
    }
    DesKeySchedule reference;
    des_setkey(&reference, key.data());
    const uint8_t *words = reinterpret_cast<const uint8_t *>(&reference);
    for (size_t w = 0; w + 1 < sizeof reference / 4; ++w) {
        out.push_back({name + " schedule words " + std::to_string(w) + "," + std::to_string(w + 1),
                       std::vector<uint8_t>(words + 4 * w, words + 4 * w + 8)});
    }
}

// Where the expansions write their schedules: off the stack under test.
DesKeySchedule g_schedule;
TdesContext g_tdes;
UlcAuthContext g_context;
const Key *g_expansion_key = nullptr;

struct ExpansionCase {
    const char *name;
    void *(*run)(void *);  // expands *g_expansion_key on the stack under test
};

void PrintTo(const ExpansionCase &c, std::ostream *os) { *os << c.name; }

class KeyExpansionOffTheStack : public ::testing::TestWithParam<ExpansionCase> {};

TEST_P(KeyExpansionOffTheStack, NothingDerivedFromTheKeyLeftWhereItRan) {
    const Key &key = kOtherKey;
    g_expansion_key = &key;
    PatternedStack stack;
    ASSERT_TRUE(stack.run(GetParam().run, nullptr));
    // The output went where it was asked to: the schedules hold the keys' expansions.
    std::vector<Secret> secrets;
    Block k1{}, k2{};
    std::memcpy(k1.data(), key.data(), 8);
    std::memcpy(k2.data(), key.data() + 8, 8);
    add_expansion(secrets, "K1", k1);
    add_expansion(secrets, "K2", k2);
    expect_none_left(stack, secrets, 64);
}

INSTANTIATE_TEST_SUITE_P(
    Functions, KeyExpansionOffTheStack,
    ::testing::Values(
        ExpansionCase{.name = "DesSetkeyFirstHalf",
                      .run = [](void *) -> void * {
                          des_setkey(&g_schedule, g_expansion_key->data());
                          return nullptr;
                      }},
        ExpansionCase{.name = "DesSetkeySecondHalf",
                      .run = [](void *) -> void * {
                          des_setkey(&g_schedule, g_expansion_key->data() + 8);
                          return nullptr;
                      }},
        ExpansionCase{.name = "TdesSetkeyTwoKeyOption",
                      .run = [](void *) -> void * {
                          tdes_setkey(&g_tdes, g_expansion_key->data(), g_expansion_key->data() + 8, nullptr);
                          return nullptr;
                      }},
        ExpansionCase{.name = "TdesSetkeyExplicitK3",
                      .run = [](void *) -> void * {
                          tdes_setkey(&g_tdes, g_expansion_key->data(), g_expansion_key->data() + 8,
                                      g_expansion_key->data());
                          return nullptr;
                      }},
        ExpansionCase{.name = "PrepareContext",
                      .run = [](void *) -> void * {
                          zelta_ulc_prepare_context(&g_context, g_expansion_key->data());
                          return nullptr;
                      }}),
    [](const ::testing::TestParamInfo<ExpansionCase> &info) { return std::string(info.param.name); });

// --- frames that carried key bytes ---

// The last frame's bytes as the library left them, read before anything else can reuse that
// stack: inlined into the caller of the command, a loop through a volatile pointer into a
// global, no call and no frame of its own. Not instrumented: AddressSanitizer would take the
// dead frame for an overflow.
uint8_t g_frame_after[256];
size_t g_frame_after_size = 0;
Status g_frame_status;

__attribute__((always_inline, no_sanitize_address)) inline void keep_last_frame() {
    const volatile uint8_t *p = g_last_frame;
    const size_t n = std::min(g_last_frame_size, sizeof g_frame_after);
    for (size_t i = 0; i < n; ++i) g_frame_after[i] = p[i];
    g_frame_after_size = n;
}

__attribute__((no_sanitize_address)) void *write4_key_page(void *) {
    g_frame_status = ZELTAx_MifUlC_Write4(reinterpret_cast<ReaderInstance>(uintptr_t{1}), 0x2F, kOtherKey.data() + 12);
    keep_last_frame();
    return nullptr;
}

__attribute__((no_sanitize_address)) void *change_key(void *) {
    g_frame_status = ZELTAx_MifUlC_ChangeKey(reinterpret_cast<ReaderInstance>(uintptr_t{1}), kOtherKey.data());
    keep_last_frame();
    return nullptr;
}

struct FrameCase {
    const char *name;
    void *(*run)(void *);  // sends key bytes to the card on the stack under test
};

void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

class KeyFramesWiped : public ::testing::TestWithParam<FrameCase> {};

TEST_P(KeyFramesWiped, WholeFrameZeroAfterTheCall) {
    zeltacore_emu::EmuCard card;
    g_card = &card;
    g_spoil_proof = false;
    g_last_frame = nullptr;
    g_frame_after_size = 0;
    g_frame_status = 1;
    PatternedStack stack;
    ASSERT_TRUE(stack.run(GetParam().run, nullptr));
    ASSERT_EQ(g_frame_status, ULC_OK);
    ASSERT_GE(g_frame_after_size, 8u) << "payload and CRC_A at least";
    std::string left;
    for (size_t i = 0; i < g_frame_after_size; ++i) {
        if (g_frame_after[i] != 0) left += " " + std::to_string(i);
    }
    EXPECT_EQ(left, "") << "bytes not wiped, of the " << g_frame_after_size << " of the last frame";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KeyFramesWiped,
    ::testing::Values(FrameCase{.name = "Write4OfAKeyPage", .run = write4_key_page},
                      FrameCase{.name = "ChangeKey", .run = change_key}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return std::string(info.param.name); });

}  // namespace
