// The three-pass authentication against the scripted driver: the frames it sends, what it makes
// of every answer and status, and what it leaves in the context and the caller's blocks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <vector>

#include "case_name.h"
#include "counting_platform.h"
#include "crypto/tdes.h"
#include "datasheet.h"
#include "frames.h"
#include "scripted_driver.h"
#include "zelta_mifulc_ex.h"
#include "zelta_mifulc_ex_context.h"
#include "zeltacore_ex.h"

// The library's internals under test.
using namespace ulc;

using datasheet::Block;
using datasheet::hex;
using testing_frames::fake_reader;
using testing_frames::sent_payload;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr Block kSentinel = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes bytes(const Block &b) { return Bytes(b.begin(), b.end()); }
Block block(const uint8_t *p) {
    Block b;
    std::memcpy(b.data(), p, 8);
    return b;
}
bool same_context(const UlcAuthContext &a, const UlcAuthContext &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What the card (or the driver) does with one exchange.
struct Reply {
    Status status = 0;
    Bytes answer{};             // the answer proper; two CRC_A bytes are added unless raw
    bool raw = false;           // the bytes are all that was received, no CRC_A added
    bool leave_answer = false;  // a failing driver that still filled the buffer (the library must not read it)
};

void push(const Reply &r) {
    if (r.leave_answer) {
        Bytes with_crc = cat({r.answer, {0xC1, 0xC2}});
        scripted_push_exchange(r.status, with_crc.data(), static_cast<uint16_t>(with_crc.size()),
                               static_cast<uint16_t>(with_crc.size()), 1);
    } else if (r.status != 0) {
        scripted_push_status(r.status);
    } else if (r.raw) {
        scripted_push_exchange(0, r.answer.data(), static_cast<uint16_t>(r.answer.size()),
                               static_cast<uint16_t>(r.answer.size()), 0);
    } else {
        scripted_push_answer(r.answer.data(), static_cast<uint16_t>(r.answer.size()));
    }
}

class AuthScripted : public ::testing::Test {
protected:
    void SetUp() override {
        scripted_reset();
        counting_platform_reset();
        zelta_ulc_prepare_context(&ctx_, datasheet::kKey.data());
    }
    // The context as a successful Step1 on the datasheet's C0 leaves it.
    void challenge() { std::memcpy(ctx_.iv, datasheet::kC0.data(), 8); }

    UlcAuthContext ctx_{};
};

// ---- the datasheet's worked example ----

TEST_F(AuthScripted, DatasheetExampleThroughBothSteps) {
    scripted_push_answer(cat({{0xAF}, bytes(datasheet::kC0)}).data(), 9);
    scripted_push_answer(cat({{0x00}, bytes(datasheet::kC3)}).data(), 9);

    Block rnd_b = kSentinel;
    ASSERT_EQ(ZELTAx_MifUlC_AuthenticateStep1(fake_reader(), &ctx_, rnd_b.data()), ULC_OK);
    EXPECT_EQ(rnd_b, datasheet::kRndB);
    EXPECT_EQ(block(ctx_.iv), datasheet::kC0);
    EXPECT_EQ(sent_payload(0), (Bytes{0x1A, 0x00}));
    EXPECT_EQ(scripted_frame(0)->send_count, 4);
    EXPECT_EQ(scripted_frame(0)->capacity, 64);
    EXPECT_TRUE(scripted_frame(0)->same_buffer);

    const Block rnd_a = datasheet::kRndA;
    ASSERT_EQ(ZELTAx_MifUlC_AuthenticateStep2(fake_reader(), &ctx_, rnd_b.data(), rnd_a.data()), ULC_OK);
    EXPECT_EQ(sent_payload(1), cat({{0xAF}, bytes(datasheet::kC1), bytes(datasheet::kC2)}));
    EXPECT_EQ(scripted_frame(1)->send_count, 19);
    EXPECT_EQ(scripted_frame(1)->capacity, 24);
    EXPECT_TRUE(scripted_frame(1)->same_buffer);
    EXPECT_EQ(block(ctx_.iv), datasheet::kC2);

    // The step functions neither re-select nor draw: the caller chose RndA.
    EXPECT_EQ(scripted_select_count(), 0u);
    EXPECT_EQ(counting_platform_reads(), 0u);
}

TEST_F(AuthScripted, Step1DeciphersWithWhateverIvHolds) {
    // A context not cleared since the last round: the block delivered is not the card's RndB.
    const Block iv = hex<8>("0102030405060708");
    std::memcpy(ctx_.iv, iv.data(), 8);
    scripted_push_answer(cat({{0xAF}, bytes(datasheet::kC0)}).data(), 9);
    Block rnd_b = kSentinel;
    ASSERT_EQ(ZELTAx_MifUlC_AuthenticateStep1(fake_reader(), &ctx_, rnd_b.data()), ULC_OK);
    EXPECT_EQ(rnd_b, hex<8>("50E56764237ED823"));  // 51E764602678DF2B xor iv
    EXPECT_EQ(block(ctx_.iv), datasheet::kC0);
}

// ---- every outcome of Step1 ----

struct StepCase {
    const char *name;
    Reply reply;
    Status want;
};
void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

class Step1Outcome : public AuthScripted, public ::testing::WithParamInterface<StepCase> {};

TEST_P(Step1Outcome, StatusAndWhatIsLeft) {
    const StepCase &c = GetParam();
    push(c.reply);
    const UlcAuthContext before = ctx_;
    Block rnd_b = kSentinel;

    EXPECT_EQ(ZELTAx_MifUlC_AuthenticateStep1(fake_reader(), &ctx_, rnd_b.data()), c.want);
    ASSERT_EQ(scripted_frame_count(), 1u);
    EXPECT_EQ(sent_payload(0), (Bytes{0x1A, 0x00}));
    EXPECT_EQ(std::memcmp(&ctx_.tdes, &before.tdes, sizeof before.tdes), 0);
    if (c.want == ULC_OK) {
        EXPECT_EQ(rnd_b, datasheet::kRndB);
        EXPECT_EQ(block(ctx_.iv), datasheet::kC0);
    } else {
        // Untouched, so the same Prepared context can go to Step1 again.
        EXPECT_EQ(rnd_b, kSentinel);
        EXPECT_TRUE(same_context(ctx_, before));
    }
}

const Bytes kC0Answer = cat({{0xAF}, bytes(datasheet::kC0)});

INSTANTIATE_TEST_SUITE_P(
    Auth, Step1Outcome,
    ::testing::Values(
        StepCase{.name = "WellFormed", .reply = {.answer = kC0Answer}, .want = ULC_OK},
        StepCase{.name = "NakIsNotTranslated", .reply = {.status = ZELTACORE_NAK}, .want = ZELTACORE_NAK},
        StepCase{.name = "AckIsNotSuccess", .reply = {.status = ZELTACORE_ACK}, .want = ZELTACORE_ACK},
        StepCase{.name = "DriverNoAnswer", .reply = {.status = ZELTACORE_ERR_NO_ANSWER},
                 .want = ZELTACORE_ERR_NO_ANSWER},
        StepCase{.name = "FailedExchangeBufferIsNotRead",
                 .reply = {.status = ZELTACORE_ERR_OVERFLOW, .answer = kC0Answer, .leave_answer = true},
                 .want = ZELTACORE_ERR_OVERFLOW},
        StepCase{.name = "OneByteReceived", .reply = {.answer = {0xAF}, .raw = true}, .want = ULC_ERR_LENGTH},
        StepCase{.name = "OnlyCrcA", .reply = {}, .want = ULC_ERR_LENGTH},
        StepCase{.name = "NineBytesCode00", .reply = {.answer = cat({{0x00}, bytes(datasheet::kC0)})},
                 .want = ULC_ERR_BAD_RESPONSE_CODE},
        StepCase{.name = "NineBytesCode0A", .reply = {.answer = cat({{0x0A}, bytes(datasheet::kC0)})},
                 .want = ULC_ERR_BAD_RESPONSE_CODE},
        StepCase{.name = "TenBytesCodeAF", .reply = {.answer = cat({kC0Answer, {0x00}})}, .want = ULC_ERR_LENGTH},
        StepCase{.name = "EightBytesCodeAF", .reply = {.answer = Bytes(kC0Answer.begin(), kC0Answer.end() - 1)},
                 .want = ULC_ERR_LENGTH},
        StepCase{.name = "EightBytesCode00LengthFirst", .reply = {.answer = {0x00, 1, 2, 3, 4, 5, 6, 7}},
                 .want = ULC_ERR_LENGTH},
        StepCase{.name = "SixteenBytes", .reply = {.answer = cat({kC0Answer, bytes(datasheet::kC0)})},
                 .want = ULC_ERR_LENGTH}),
    CaseName{});

// ---- every outcome of Step2 ----

class Step2Outcome : public AuthScripted, public ::testing::WithParamInterface<StepCase> {};

TEST_P(Step2Outcome, StatusAndWhatIsLeft) {
    const StepCase &c = GetParam();
    challenge();
    push(c.reply);
    const UlcAuthContext before = ctx_;
    const Block rnd_b = datasheet::kRndB;
    const Block rnd_a = datasheet::kRndA;

    EXPECT_EQ(ZELTAx_MifUlC_AuthenticateStep2(fake_reader(), &ctx_, rnd_b.data(), rnd_a.data()), c.want);
    ASSERT_EQ(scripted_frame_count(), 1u);
    EXPECT_EQ(sent_payload(0), cat({{0xAF}, bytes(datasheet::kC1), bytes(datasheet::kC2)}));
    // Whatever the outcome: iv is C2, never C3; keys and the caller's blocks as they were.
    EXPECT_EQ(block(ctx_.iv), datasheet::kC2);
    EXPECT_EQ(std::memcmp(&ctx_.tdes, &before.tdes, sizeof before.tdes), 0);
    EXPECT_EQ(rnd_b, datasheet::kRndB);
    EXPECT_EQ(rnd_a, datasheet::kRndA);
}

Bytes proof_answer(const char *c3) { return cat({{0x00}, bytes(hex<8>(c3))}); }
const Bytes kC3Answer = cat({{0x00}, bytes(datasheet::kC3)});

// The wrong proofs were enciphered with OpenSSL (openssl enc -des-ede-ecb) under the datasheet key.
INSTANTIATE_TEST_SUITE_P(
    Auth, Step2Outcome,
    ::testing::Values(
        StepCase{.name = "DatasheetProof", .reply = {.answer = kC3Answer}, .want = ULC_OK},
        StepCase{.name = "NakIsRefused", .reply = {.status = ZELTACORE_NAK}, .want = ULC_ERR_AUTH_REFUSED},
        StepCase{.name = "NakBufferIsNotRead",
                 .reply = {.status = ZELTACORE_NAK, .answer = kC3Answer, .leave_answer = true},
                 .want = ULC_ERR_AUTH_REFUSED},
        StepCase{.name = "AckIsNotSuccess", .reply = {.status = ZELTACORE_ACK}, .want = ZELTACORE_ACK},
        StepCase{.name = "DriverNoAnswer", .reply = {.status = ZELTACORE_ERR_NO_ANSWER},
                 .want = ZELTACORE_ERR_NO_ANSWER},
        StepCase{.name = "FailedExchangeBufferIsNotRead",
                 .reply = {.status = ZELTACORE_ERR_OVERFLOW, .answer = kC3Answer, .leave_answer = true},
                 .want = ZELTACORE_ERR_OVERFLOW},
        StepCase{.name = "OneByteReceived", .reply = {.answer = {0x00}, .raw = true}, .want = ULC_ERR_LENGTH},
        StepCase{.name = "OnlyCrcAHasNoCodeByte", .reply = {}, .want = ULC_ERR_LENGTH},
        StepCase{.name = "NineBytesCode01", .reply = {.answer = cat({{0x01}, bytes(datasheet::kC3)})},
                 .want = ULC_ERR_AUTH_REFUSED},
        StepCase{.name = "NineBytesCodeAF", .reply = {.answer = cat({{0xAF}, bytes(datasheet::kC3)})},
                 .want = ULC_ERR_AUTH_REFUSED},
        StepCase{.name = "FourBytesCodeAFCodeFirst", .reply = {.answer = {0xAF, 0x3B, 0x88, 0x4F}},
                 .want = ULC_ERR_AUTH_REFUSED},
        StepCase{.name = "OneByteCodeAF", .reply = {.answer = {0xAF}}, .want = ULC_ERR_AUTH_REFUSED},
        StepCase{.name = "EightBytesCode00", .reply = {.answer = Bytes(kC3Answer.begin(), kC3Answer.end() - 1)},
                 .want = ULC_ERR_LENGTH},
        StepCase{.name = "TenBytesCode00", .reply = {.answer = cat({kC3Answer, {0x00}})}, .want = ULC_ERR_LENGTH},
        StepCase{.name = "ProofIsRndANotRotated", .reply = {.answer = proof_answer("55A2B677135DB48F")},
                 .want = ULC_ERR_CARD_PROOF},
        StepCase{.name = "ProofIsRndARotatedRight", .reply = {.answer = proof_answer("A500CE987B49B06B")},
                 .want = ULC_ERR_CARD_PROOF},
        StepCase{.name = "ProofNotChained", .reply = {.answer = proof_answer("499F84DE53B953AE")},
                 .want = ULC_ERR_CARD_PROOF},
        StepCase{.name = "ProofChainedWithC1", .reply = {.answer = proof_answer("32DF06F532F7B8F8")},
                 .want = ULC_ERR_CARD_PROOF},
        StepCase{.name = "ProofWrongInByte0Only", .reply = {.answer = proof_answer("E8AE23898896AD31")},
                 .want = ULC_ERR_CARD_PROOF},
        StepCase{.name = "ProofWrongInByte7Only", .reply = {.answer = proof_answer("505D77FD16C02697")},
                 .want = ULC_ERR_CARD_PROOF},
        StepCase{.name = "C2EchoedBack", .reply = {.answer = cat({{0x00}, bytes(datasheet::kC2)})},
                 .want = ULC_ERR_CARD_PROOF}),
    CaseName{});

// ---- null pointers: refused before anything is sent or written ----

TEST_F(AuthScripted, NullPointersSendNothingAndWriteNothing) {
    struct Case {
        const char *name;
        Status (*call)(UlcAuthContext *ctx, uint8_t *rnd_b, const uint8_t *rnd_a);
    };
    const Case cases[] = {
        {"Step1 null context", [](UlcAuthContext *, uint8_t *b, const uint8_t *) {
             return ZELTAx_MifUlC_AuthenticateStep1(fake_reader(), nullptr, b); }},
        {"Step1 null RndB", [](UlcAuthContext *c, uint8_t *, const uint8_t *) {
             return ZELTAx_MifUlC_AuthenticateStep1(fake_reader(), c, nullptr); }},
        {"Step2 null context", [](UlcAuthContext *, uint8_t *b, const uint8_t *a) {
             return ZELTAx_MifUlC_AuthenticateStep2(fake_reader(), nullptr, b, a); }},
        {"Step2 null RndB", [](UlcAuthContext *c, uint8_t *, const uint8_t *a) {
             return ZELTAx_MifUlC_AuthenticateStep2(fake_reader(), c, nullptr, a); }},
        {"Step2 null RndA", [](UlcAuthContext *c, uint8_t *b, const uint8_t *) {
             return ZELTAx_MifUlC_AuthenticateStep2(fake_reader(), c, b, nullptr); }},
        {"Authenticate null key", [](UlcAuthContext *, uint8_t *, const uint8_t *) {
             return ZELTAx_MifUlC_Authenticate(fake_reader(), nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_reset();
        counting_platform_reset();
        // Answers that would succeed, had anything gone out.
        scripted_push_answer(kC0Answer.data(), 9);
        scripted_push_answer(kC3Answer.data(), 9);
        challenge();
        const UlcAuthContext before = ctx_;
        Block rnd_b = datasheet::kRndB;
        const Block rnd_a = datasheet::kRndA;

        EXPECT_EQ(c.call(&ctx_, rnd_b.data(), rnd_a.data()), ULC_ERR_NULL_BUFFER);
        EXPECT_EQ(scripted_frame_count(), 0u);
        EXPECT_EQ(scripted_select_count(), 0u);
        EXPECT_EQ(counting_platform_reads(), 0u);
        EXPECT_TRUE(same_context(ctx_, before));
        EXPECT_EQ(rnd_b, datasheet::kRndB);
    }
}

// ---- the whole authentication ----

struct AuthenticateCase {
    const char *name;
    Status select = 0;  // the re-select's status
    std::vector<Reply> replies;
    Status want;
    size_t frames;  // frames that reach the driver
    bool draws;     // whether the generator runs
};
void PrintTo(const AuthenticateCase &c, std::ostream *os) { *os << c.name; }

class AuthenticateOutcome : public AuthScripted, public ::testing::WithParamInterface<AuthenticateCase> {};

TEST_P(AuthenticateOutcome, StatusFramesAndDraw) {
    const AuthenticateCase &c = GetParam();
    scripted_push_select(c.select);
    for (const Reply &r : c.replies) push(r);

    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(fake_reader(), datasheet::kKey.data()), c.want);
    // The re-select comes first, always, with (reader, 0, 0).
    ASSERT_EQ(scripted_select_count(), 1u);
    ReaderInstance reader = nullptr;
    int32_t mode = -1;
    int32_t flags = -1;
    scripted_last_select(&reader, &mode, &flags);
    EXPECT_EQ(reader, fake_reader());
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(scripted_frame_count(), c.frames);
    EXPECT_EQ(counting_platform_reads() > 0, c.draws);
}

INSTANTIATE_TEST_SUITE_P(
    Auth, AuthenticateOutcome,
    ::testing::Values(
        AuthenticateCase{.name = "ReselectFails", .select = ZELTACORE_ERR_NO_CARD,
                         .replies = {{.answer = kC0Answer}, {.answer = kC3Answer}}, .want = ZELTACORE_ERR_NO_CARD,
                         .frames = 0, .draws = false},
        AuthenticateCase{.name = "ReselectNakIsNotTranslated", .select = ZELTACORE_NAK,
                         .replies = {{.answer = kC0Answer}}, .want = ZELTACORE_NAK, .frames = 0, .draws = false},
        AuthenticateCase{.name = "Step1NoAnswer", .replies = {{.status = ZELTACORE_ERR_NO_ANSWER}},
                         .want = ZELTACORE_ERR_NO_ANSWER, .frames = 1, .draws = false},
        AuthenticateCase{.name = "Step1BadCode", .replies = {{.answer = cat({{0x00}, bytes(datasheet::kC0)})}},
                         .want = ULC_ERR_BAD_RESPONSE_CODE, .frames = 1, .draws = false},
        AuthenticateCase{.name = "Step1NakIsNotTranslated", .replies = {{.status = ZELTACORE_NAK}},
                         .want = ZELTACORE_NAK, .frames = 1, .draws = false},
        AuthenticateCase{.name = "Step2Nak", .replies = {{.answer = kC0Answer}, {.status = ZELTACORE_NAK}},
                         .want = ULC_ERR_AUTH_REFUSED, .frames = 2, .draws = true},
        // The datasheet's C3 answers the datasheet's RndA, not the one drawn here.
        AuthenticateCase{.name = "Step2ProofForAnotherRndA", .replies = {{.answer = kC0Answer}, {.answer = kC3Answer}},
                         .want = ULC_ERR_CARD_PROOF, .frames = 2, .draws = true}),
    CaseName{});

TEST_F(AuthScripted, AuthenticateChainsStep1IntoStep2UnderK1K2K1) {
    // Read back from the second frame what Authenticate enciphered: D(C2) xor C1 must be rot(RndB)
    // for the datasheet's RndB, and D(C1) xor C0 is the RndA it drew. Two runs draw different RndA.
    Block seen_rnd_a[2];
    for (Block &rnd_a : seen_rnd_a) {
        scripted_reset();
        scripted_push_answer(kC0Answer.data(), 9);
        scripted_push_status(ZELTACORE_NAK);
        ASSERT_EQ(ZELTAx_MifUlC_Authenticate(fake_reader(), datasheet::kKey.data()), ULC_ERR_AUTH_REFUSED);
        ASSERT_EQ(scripted_frame_count(), 2u);
        const Bytes second = sent_payload(1);
        ASSERT_EQ(second.size(), 17u);
        EXPECT_EQ(second[0], 0xAF);
        const Block c1 = block(second.data() + 1);
        Block plain;
        tdes_decrypt_copy(&ctx_.tdes, plain.data(), second.data() + 9);
        for (int i = 0; i < 8; ++i) plain[i] ^= c1[i];
        EXPECT_EQ(plain, hex<8>("E764602678DF2B51"));  // rot(51E764602678DF2B)
        tdes_decrypt_copy(&ctx_.tdes, rnd_a.data(), c1.data());
        for (int i = 0; i < 8; ++i) rnd_a[i] ^= datasheet::kC0[i];
    }
    EXPECT_NE(seen_rnd_a[0], seen_rnd_a[1]);
}

// ---- the context helper ----

TEST_F(AuthScripted, PreparedContextIsTheTwoKeyContextWithAZeroIv) {
    UlcAuthContext prepared;
    std::memset(&prepared, 0x5A, sizeof prepared);  // a used context: iv not zero
    zelta_ulc_prepare_context(&prepared, datasheet::kKey.data());
    UlcAuthContext expected;
    tdes_setkey(&expected.tdes, datasheet::kKey.data(), datasheet::kKey.data() + 8, nullptr);  // K3 left out: K1
    std::memset(expected.iv, 0, 8);
    EXPECT_TRUE(same_context(prepared, expected));
}

TEST_F(AuthScripted, PrepareWithANullPointerDoesNothing) {
    UlcAuthContext untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    const UlcAuthContext before = untouched;
    zelta_ulc_prepare_context(&untouched, nullptr);
    EXPECT_TRUE(same_context(untouched, before));
    zelta_ulc_prepare_context(nullptr, datasheet::kKey.data());  // must not crash
}

}  // namespace
