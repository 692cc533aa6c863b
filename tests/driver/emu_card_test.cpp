// The emulated card's own rules, frame by frame, where the library cannot reach: its CRC_A,
// its side of the three-pass authentication, AUTH0/AUTH1 protection and its session states.
// The reader's side here is a peer of its own, written on OpenSSL.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "emu_card.h"

#include "openssl_tdes.h"

namespace {

using zeltacore_emu::Answer;
using zeltacore_emu::AnswerKind;
using zeltacore_emu::EmuCard;
using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;
using Block = std::array<uint8_t, 8>;

// Turns "AF 57" into {0xAF, 0x57}. Spaces may stand between bytes but not inside one, since two
// characters are taken at a time; text that is not hexadecimal makes std::stoul throw.
Bytes hex(const std::string &text) {
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Takes the payload by value because it appends the CRC_A to its own copy, low byte first: 30 00
// goes out as 30 00 02 A8. Tests that need a damaged CRC call handle_frame directly.
Answer send(EmuCard &card, Bytes payload) {
    uint8_t crc[2];
    card_crc::crc_a_append(payload, crc);
    payload.push_back(crc[0]);
    payload.push_back(crc[1]);
    return card.handle_frame(payload);
}

// The answer's bytes without its CRC_A, which must be right.
Bytes data_of(const Answer &a) {
    EXPECT_EQ(a.kind, AnswerKind::kFrame);
    // The expectation above does not stop the function, so this guard does. It keeps length - 2
    // from going below zero and hands the caller an empty result, which callers can tell by its
    // size.
    if (a.kind != AnswerKind::kFrame || a.length < 2) return {};
    EXPECT_TRUE(card_crc::crc_a_ok(std::span<const uint8_t>(a.bytes.data(), a.length)));
    return Bytes(a.bytes.begin(), a.bytes.begin() + a.length - 2);
}

// Gives the 16 bytes of four pages, and fails the test if the card answers with anything but a
// frame. Where a refusal or silence is expected, use read_kind, which looks only at the kind of
// answer.
Bytes read(EmuCard &card, uint8_t page) { return data_of(send(card, {0x30, page})); }
AnswerKind read_kind(EmuCard &card, uint8_t page) { return send(card, {0x30, page}).kind; }
// Does not check the length of data, so the caller must pass the page's 4 bytes to get a proper
// WRITE.
AnswerKind write(EmuCard &card, uint8_t page, Bytes data) {
    Bytes frame = {0xA2, page};
    frame.insert(frame.end(), data.begin(), data.end());
    return send(card, frame).kind;
}

// Copies pages straight from the card's memory, page p starting at byte p * 4. It sends no frame,
// so it also works on protected pages, on the key pages and on a silent card, and it leaves the
// session as it is.
Bytes pages(const EmuCard &card, std::initializer_list<uint8_t> list) {
    Bytes out;
    for (uint8_t p : list) out.insert(out.end(), card.memory().begin() + p * 4, card.memory().begin() + p * 4 + 4);
    return out;
}

// A random source that returns the same block at every call, which makes an authentication
// repeatable. The card gets fill together with a pointer to this object, so the object must stay
// alive for as long as the card may draw from it.
struct FixedRandom {
    Block value;
    static void fill(void *self, uint8_t out[8]) { std::memcpy(out, static_cast<FixedRandom *>(self)->value.data(), 8); }
};

// The reader's side of the authentication, on OpenSSL's 2-key triple-DES.
class PeerReader {
public:
    explicit PeerReader(const Key &key) : tdes_(key.data()) {}

    // Runs the three passes with `rnd_a`; true when both sides proved the key.
    bool authenticate(EmuCard &card, const Block &rnd_a) {
        using oracle::rotate_left;
        using oracle::xor_blocks;
        const Answer first = send(card, {0x1A, 0x00});
        // A refusal is a normal result here, so the kind is checked before data_of, which would
        // otherwise fail the test. The same holds for the last answer, which is a NAK when the
        // keys differ.
        if (first.kind != AnswerKind::kFrame) return false;
        const Bytes challenge = data_of(first);
        if (challenge.size() != 9 || challenge[0] != 0xAF) return false;
        // The challenge is RndB encrypted with a zero initial vector, so plain decryption gives
        // RndB back.
        const Block c0 = oracle::block_at(challenge.data() + 1);
        const Block rnd_b = tdes_.decrypt(c0);
        // From here on the blocks are chained as in CBC across all messages: c0 is the vector for
        // RndA, and c1 the one for RndB rotated left by a byte. Starting again from zero for the
        // reply would give the card other plaintext, and it would refuse.
        const Block c1 = tdes_.encrypt(xor_blocks(rnd_a, c0));
        const Block c2 = tdes_.encrypt(xor_blocks(rotate_left(rnd_b), c1));
        Bytes second = {0xAF};
        second.insert(second.end(), c1.begin(), c1.end());
        second.insert(second.end(), c2.begin(), c2.end());
        const Answer last = send(card, second);
        if (last.kind != AnswerKind::kFrame) return false;
        const Bytes proof = data_of(last);
        if (proof.size() != 9 || proof[0] != 0x00) return false;
        // The card's proof is RndA rotated left, chained on c2, the last block sent. Undoing the
        // chain and comparing shows that the card could decrypt c1 and so holds the same key.
        return xor_blocks(tdes_.decrypt(oracle::block_at(proof.data() + 1)), c2) == rotate_left(rnd_a);
    }

private:
    oracle::Tdes tdes_;
};

constexpr Key kFactoryKey = EmuCard::kFactoryKey;
constexpr Block kRndA = {0xA8, 0xAF, 0x3B, 0x25, 0x6C, 0x75, 0xED, 0x40};

// Key pages as a WRITE sends them: each half byte-reversed.
Bytes key_pages(const Key &key) {
    // For the key bytes 0 to 15 this gives 07 down to 00, then 0F down to 08, so page 0x2C gets 07
    // 06 05 04 and page 0x2F gets 0B 0A 09 08.
    Bytes out;
    for (int i = 7; i >= 0; --i) out.push_back(key[i]);
    for (int i = 15; i >= 8; --i) out.push_back(key[i]);
    return out;
}

// Writes the four pages 0x2C to 0x2F, which needs a card that accepts writes there. The new key
// does not take effect until the card is selected again. A failed ASSERT leaves only this helper,
// not the calling test.
void write_key(EmuCard &card, const Key &key) {
    const Bytes image = key_pages(key);
    for (uint8_t i = 0; i < 4; ++i) {
        ASSERT_EQ(write(card, static_cast<uint8_t>(0x2C + i), Bytes(image.begin() + 4 * i, image.begin() + 4 * i + 4)),
                  AnswerKind::kAck);
    }
}

// ---- CRC_A ----

struct CrcCase {
    const char *name;
    Bytes data;
    uint16_t crc;
};
// GoogleTest finds this by name lookup and prints the case's name in its messages instead of a
// dump of its bytes.
void PrintTo(const CrcCase &c, std::ostream *os) { *os << c.name; }

class CrcA : public ::testing::TestWithParam<CrcCase> {};

TEST_P(CrcA, MatchesTheCheckValues) {
    const CrcCase &c = GetParam();
    EXPECT_EQ(card_crc::crc_a(c.data), c.crc);
    Bytes framed = c.data;
    framed.push_back(static_cast<uint8_t>(c.crc & 0xFF));  // low byte first
    framed.push_back(static_cast<uint8_t>(c.crc >> 8));
    EXPECT_TRUE(card_crc::crc_a_ok(framed));
    // A CRC detects every single-bit error, so each flip must be noticed, those in the two CRC
    // bytes included. For a 2-byte command that makes 32 flips.
    for (size_t bit = 0; bit < framed.size() * 8; ++bit) {
        Bytes flipped = framed;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(card_crc::crc_a_ok(flipped)) << "bit " << bit;
    }
}

// ISO/IEC 14443-3 check values; the empty frame's CRC is the initial value.
INSTANTIATE_TEST_SUITE_P(Iso14443, CrcA,
                         ::testing::Values(CrcCase{.name = "Read00", .data = {0x30, 0x00}, .crc = 0xA802},
                                           CrcCase{.name = "Halt", .data = {0x50, 0x00}, .crc = 0xCD57},
                                           CrcCase{.name = "Authenticate", .data = {0x1A, 0x00}, .crc = 0x7641},
                                           CrcCase{.name = "Empty", .data = {}, .crc = 0x6363}),
                         CaseName{});

// ---- authentication ----

TEST(CardAuthentication, DatasheetExampleFrameByFrame) {
    // MF0ICU2 datasheet: factory key, RndB 51E764602678DF2B, RndA A8AF3B256C75ED40.
    EmuCard card;
    // Fixing RndB makes the card's answers predictable, so both can be compared byte by byte with
    // the example.
    FixedRandom rnd_b{{0x51, 0xE7, 0x64, 0x60, 0x26, 0x78, 0xDF, 0x2B}};
    card.set_random_source(FixedRandom::fill, &rnd_b);
    EXPECT_EQ(data_of(send(card, {0x1A, 0x00})), hex("AF 577293FD2F34CA51"));
    // The two blocks after AF are the reader's chained reply, worked out beforehand for this RndB
    // and kRndA; with another RndB the card would refuse them.
    EXPECT_EQ(data_of(send(card, hex("AF 0A638559FC7737F9 F15D7862EBBE967A"))), hex("00 3B884FA07C137CE1"));
    EXPECT_TRUE(card.authenticated());
    Block seen{};
    // Reads back the RndA that the card decrypted, which shows that its side of the chain was
    // undone correctly and not only that its answer matched.
    ASSERT_TRUE(card.last_rnd_a(seen.data()));
    EXPECT_EQ(seen, kRndA);
}

TEST(CardAuthentication, PeerWithTheCardsKeySucceeds) {
    EmuCard card;
    PeerReader peer(kFactoryKey);
    EXPECT_TRUE(peer.authenticate(card, kRndA));
    EXPECT_TRUE(card.authenticated());
}

TEST(CardAuthentication, WrongKeyGetsNakAndTheCardFallsSilent) {
    EmuCard card;
    Key wrong = kFactoryKey;
    // Changes a bit that DES really uses. The lowest bit of each key byte is parity and is
    // ignored, so flipping that one would leave the key equivalent.
    wrong[3] ^= 0x10;
    PeerReader peer(wrong);
    EXPECT_FALSE(peer.authenticate(card, kRndA));
    EXPECT_FALSE(card.authenticated());
    EXPECT_EQ(read_kind(card, 0x00), AnswerKind::kNone) << "needs re-selection";
    card.select();
    EXPECT_EQ(read_kind(card, 0x00), AnswerKind::kFrame);
}

TEST(CardAuthentication, ParityBitsOfTheKeyDoNotMatter) {
    EmuCard card;
    Key flipped = kFactoryKey;
    for (uint8_t &b : flipped) b ^= 0x01;
    EXPECT_TRUE(PeerReader(flipped).authenticate(card, kRndA));
}

TEST(CardAuthentication, FreshRndBAtEveryAttempt) {
    EmuCard card;
    const Bytes first = data_of(send(card, {0x1A, 0x00}));
    // Ends the half-finished authentication, so that the second request starts a new one and is
    // not taken as a wrong second frame.
    card.select();
    const Bytes second = data_of(send(card, {0x1A, 0x00}));
    ASSERT_EQ(first.size(), 9u);
    EXPECT_NE(first, second);
}

TEST(CardAuthentication, WeakKeysWork) {
    EmuCard card;
    const Key zero{};
    write_key(card, zero);
    // The written key is taken over at selection; without this line the card would still check
    // against the factory key.
    card.select();
    EXPECT_TRUE(PeerReader(zero).authenticate(card, kRndA));
}

TEST(CardAuthentication, NewKeyCountsOnlyAfterReselection) {
    EmuCard card;
    const Key fresh = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    write_key(card, fresh);
    EXPECT_EQ(pages(card, {0x2C, 0x2D}), hex("07060504 03020100"));
    // Done before any re-selection: memory already holds the new key, as the line above shows, but
    // the session goes on with the one loaded earlier.
    EXPECT_TRUE(PeerReader(kFactoryKey).authenticate(card, kRndA)) << "the old key until re-selection";
    card.select();
    EXPECT_FALSE(PeerReader(kFactoryKey).authenticate(card, kRndA));
    // The failed attempt just before left the card silent, so it has to be selected again before
    // the right key can be tried.
    card.select();
    EXPECT_TRUE(PeerReader(fresh).authenticate(card, kRndA));
}

struct OutOfOrderCase {
    const char *name;
    // True sends 1A 00 first, so that the card is waiting for the second frame when the case's
    // frame arrives.
    bool after_first_frame;
    Bytes frame;
};
void PrintTo(const OutOfOrderCase &c, std::ostream *os) { *os << c.name; }

class OutOfOrder : public ::testing::TestWithParam<OutOfOrderCase> {};

TEST_P(OutOfOrder, IsRefusedWithNak) {
    EmuCard card;
    if (GetParam().after_first_frame) {
        ASSERT_EQ(send(card, {0x1A, 0x00}).kind, AnswerKind::kFrame);
    }
    const Answer a = send(card, GetParam().frame);
    EXPECT_EQ(a.kind, AnswerKind::kNak);
    EXPECT_FALSE(card.authenticated());
    // The NAK also ends the session: a plain READ of page 0 gets no answer at all.
    EXPECT_EQ(read_kind(card, 0), AnswerKind::kNone);
}

// SecondFrameFirst has the right form but no challenge before it, and ReadBetweenTheFrames is a
// valid READ at the wrong moment. ShortSecondFrame carries 15 bytes after AF where 16 are needed.
INSTANTIATE_TEST_SUITE_P(
    Frames, OutOfOrder,
    ::testing::Values(OutOfOrderCase{.name = "SecondFrameFirst",
                                     .after_first_frame = false,
                                     .frame = hex("AF 0A638559FC7737F9 F15D7862EBBE967A")},
                      OutOfOrderCase{.name = "ReadBetweenTheFrames", .after_first_frame = true, .frame = {0x30, 0x04}},
                      OutOfOrderCase{.name = "ShortSecondFrame",
                                     .after_first_frame = true,
                                     .frame = hex("AF 0A638559FC7737F9 F15D7862EBBE96")},
                      OutOfOrderCase{.name = "KeyNumberNotZero", .after_first_frame = false, .frame = {0x1A, 0x01}}),
    CaseName{});

// ---- AUTH0 / AUTH1 ----

class Protection : public ::testing::Test {
protected:
    // Protects from page 0x10 on; AUTH1 as given (bit 0: 1 = only writes protected).
    void protect(uint8_t auth1) {
        // The order of the writes matters. AUTH0 = 0x10 takes effect at once and covers the pages
        // from 0x10 on, 0x2B among them, so the content and AUTH1 must be written first. Each page
        // is filled with its own number, which makes it easy to see in an answer which pages were
        // served.
        for (uint8_t p = 0x0E; p <= 0x12; ++p) ASSERT_EQ(write(card, p, {p, p, p, p}), AnswerKind::kAck);
        ASSERT_EQ(write(card, 0x2B, {auth1, 0, 0, 0}), AnswerKind::kAck);
        ASSERT_EQ(write(card, 0x2A, {0x10, 0, 0, 0}), AnswerKind::kAck);
    }
    EmuCard card;
};

TEST_F(Protection, ReadAndWriteRefusedBeforeAuthentication) {
    protect(0x00);
    EXPECT_EQ(read_kind(card, 0x10), AnswerKind::kNak);
    card.select();
    EXPECT_EQ(read_kind(card, 0x2B), AnswerKind::kNak);
    card.select();
    EXPECT_EQ(write(card, 0x10, {1, 2, 3, 4}), AnswerKind::kNak);
    EXPECT_EQ(pages(card, {0x10}), hex("10101010"));
}

TEST_F(Protection, ReadRollsOverBeforeAuth0WhileReadingIsProtected) {
    protect(0x00);
    // A READ serves four pages, and on reaching the first protected page it goes on at page 0
    // instead of failing. Starting at 0x0E with AUTH0 at 0x10 gives 0x0E, 0x0F, 0x00, 0x01.
    EXPECT_EQ(read(card, 0x0E), pages(card, {0x0E, 0x0F, 0x00, 0x01}));
    EXPECT_EQ(read(card, 0x0F), pages(card, {0x0F, 0x00, 0x01, 0x02}));
}

TEST_F(Protection, EverythingServedAfterAuthentication) {
    protect(0x00);
    ASSERT_TRUE(PeerReader(kFactoryKey).authenticate(card, kRndA));
    EXPECT_EQ(read(card, 0x0E), pages(card, {0x0E, 0x0F, 0x10, 0x11}));
    // Even after authentication the READ wraps before the key pages: 0x2A, 0x2B, then 0x00, 0x01.
    EXPECT_EQ(read(card, 0x2A), pages(card, {0x2A, 0x2B, 0x00, 0x01}));
    EXPECT_EQ(write(card, 0x10, {1, 2, 3, 4}), AnswerKind::kAck);
    EXPECT_EQ(pages(card, {0x10}), hex("01020304"));
    // Kept as the last step, since the NAK ends the authenticated session.
    EXPECT_EQ(read_kind(card, 0x2C), AnswerKind::kNak) << "key pages stay unreadable";
}

TEST_F(Protection, Auth1Bit0LeavesReadingOpen) {
    protect(0x01);
    // With bit 0 set the READ runs across 0x10 without wrapping. It wraps only before the key
    // pages, as the next read shows, while writes from 0x10 on stay refused.
    EXPECT_EQ(read(card, 0x0E), pages(card, {0x0E, 0x0F, 0x10, 0x11}));
    EXPECT_EQ(read(card, 0x29), pages(card, {0x29, 0x2A, 0x2B, 0x00}));
    EXPECT_EQ(write(card, 0x10, {1, 2, 3, 4}), AnswerKind::kNak);
}

TEST_F(Protection, Auth0Of30ProtectsNothing) {
    // Only AUTH1 is written, so the test relies on the AUTH0 of a new card. Clearing AUTH1 asks
    // for protection of reads as well, and still nothing is refused, up to the last page 0x2F.
    ASSERT_EQ(write(card, 0x2B, {0, 0, 0, 0}), AnswerKind::kAck);
    EXPECT_EQ(read(card, 0x28), pages(card, {0x28, 0x29, 0x2A, 0x2B}));
    EXPECT_EQ(write(card, 0x2F, {1, 2, 3, 4}), AnswerKind::kAck);
}

TEST_F(Protection, AuthenticationEndsAtReselection) {
    protect(0x00);
    ASSERT_TRUE(PeerReader(kFactoryKey).authenticate(card, kRndA));
    card.select();
    EXPECT_FALSE(card.authenticated());
    EXPECT_EQ(read_kind(card, 0x10), AnswerKind::kNak);
}

TEST_F(Protection, AuthenticationEndsAtNak) {
    protect(0x00);
    ASSERT_TRUE(PeerReader(kFactoryKey).authenticate(card, kRndA));
    // The memory is 192 bytes, or 48 pages, so 0x2F is the last page and 0x30 is refused even when
    // authenticated.
    EXPECT_EQ(read_kind(card, 0x30), AnswerKind::kNak);
    card.select();
    EXPECT_EQ(read_kind(card, 0x10), AnswerKind::kNak);
}

TEST_F(Protection, ConfigurationItselfIsProtectedFromAuth0On) {
    // Takes effect without a re-selection: the very next write to the same page is already
    // refused. From here only an authenticated reader can raise AUTH0 again.
    ASSERT_EQ(write(card, 0x2A, {0x2A, 0, 0, 0}), AnswerKind::kAck);
    EXPECT_EQ(write(card, 0x2A, {0x30, 0, 0, 0}), AnswerKind::kNak);
    card.select();
    EXPECT_EQ(write(card, 0x2C, {0, 0, 0, 0}), AnswerKind::kNak) << "the key too";
    card.select();
    ASSERT_TRUE(PeerReader(kFactoryKey).authenticate(card, kRndA));
    EXPECT_EQ(write(card, 0x2A, {0x30, 0, 0, 0}), AnswerKind::kAck);
}

// ---- frames the card does not take ----

struct BadFrameCase {
    const char *name;
    Bytes raw;  // as received, CRC_A included
    // 0x1 for a frame whose CRC_A is wrong or which is too short to carry data; 0x0 for a frame
    // with a right CRC_A that the card does not accept.
    uint8_t nak_code;
};
void PrintTo(const BadFrameCase &c, std::ostream *os) { *os << c.name; }


class BadFrame : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(BadFrame, GetsNakAndChangesNothing) {
    EmuCard card;
    // A copy of the whole memory, so that the comparison below covers every page and not just the
    // one addressed.
    const auto before = card.memory();
    const Answer a = card.handle_frame(GetParam().raw);
    EXPECT_EQ(a.kind, AnswerKind::kNak);
    EXPECT_EQ(a.nak_code, GetParam().nak_code);
    EXPECT_EQ(card.memory(), before);
    EXPECT_EQ(read_kind(card, 0), AnswerKind::kNone);
}

// WrongCrc differs from the right ending 02 A8 in a single bit. CrcOnly is the correct CRC of an
// empty frame, yet it is refused like a damaged one, because there is no command in it.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrame,
    ::testing::Values(BadFrameCase{.name = "WrongCrc", .raw = {0x30, 0x00, 0x02, 0xA9}, .nak_code = 0x1},
                      BadFrameCase{.name = "CrcOnly", .raw = {0x63, 0x63}, .nak_code = 0x1},
                      BadFrameCase{.name = "Empty", .raw = {}, .nak_code = 0x1},
                      BadFrameCase{.name = "WriteWithWrongCrc", .raw = {0xA2, 0x04, 1, 2, 3, 4, 0, 0}, .nak_code = 0x1},
                      BadFrameCase{.name = "ReadTooLong", .raw = card_crc::with_crc_a({0x30, 0x04, 0x00}), .nak_code = 0x0},
                      BadFrameCase{.name = "WriteTooShort", .raw = card_crc::with_crc_a({0xA2, 0x04, 1, 2, 3}), .nak_code = 0x0},
                      BadFrameCase{.name = "UnknownCommand", .raw = card_crc::with_crc_a({0x60}), .nak_code = 0x0},
                      BadFrameCase{.name = "CompatibilityWrite", .raw = card_crc::with_crc_a({0xA0, 0x04}), .nak_code = 0x0}),
    CaseName{});

TEST(CardStates, HaltedOrUnpoweredCardIsSilentUntilSelected) {
    EmuCard card;
    // HLTA is not acknowledged, so silence is the expected answer here and not a sign of failure.
    EXPECT_EQ(send(card, {0x50, 0x00}).kind, AnswerKind::kNone);
    EXPECT_FALSE(card.selected());
    EXPECT_EQ(write(card, 0x04, {1, 2, 3, 4}), AnswerKind::kNone);
    EXPECT_EQ(pages(card, {0x04}), hex("00000000"));
    card.select();
    EXPECT_EQ(read_kind(card, 0x04), AnswerKind::kFrame);
    card.power_off();
    EXPECT_EQ(read_kind(card, 0x04), AnswerKind::kNone);
}

// ---- card images ----

TEST(CardImageBytes, FactoryImageLoadsAndOthersAreRefused) {
    const auto good = EmuCard::factory_memory();
    EmuCard card;
    // Makes the card differ from the factory image. Otherwise a refused load that had overwritten
    // or reset the memory would look the same as one that left it alone.
    ASSERT_EQ(write(card, 0x04, {1, 2, 3, 4}), AnswerKind::kAck);
    const auto mark = card.memory();
    std::string error;

    Bytes shorter(good.begin(), good.end() - 1);
    EXPECT_FALSE(zeltacore_emu::load_card_image(shorter, card, error));
    EXPECT_NE(error.find("191 bytes"), std::string::npos) << error;
    Bytes wrong_bcc(good.begin(), good.end());
    // The length is right this time; one flipped bit in byte 8, the first of page 2, must be
    // enough for a refusal.
    wrong_bcc[8] ^= 1;
    EXPECT_FALSE(zeltacore_emu::load_card_image(wrong_bcc, card, error));
    EXPECT_EQ(card.memory(), mark) << "the card is left as it was";

    ASSERT_TRUE(zeltacore_emu::load_card_image(good, card, error)) << error;
    // A good image replaces the whole memory, so the 01 02 03 04 written to page 4 at the start is
    // gone.
    EXPECT_EQ(card.memory(), good);
}

}  // namespace
