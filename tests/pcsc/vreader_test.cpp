// zelta_vreader through a real pcscd, in raw PC/SC: the probes that tell the two kinds of reader
// apart, the UID, READ and WRITE with each reader's CRC_A handling, ACK told from NAK,
// re-selection, a silent card, the card leaving and coming back, the old firmware's 61 LL, the
// log and the state file.
// Skipped outside scripts/test-pcsc.sh; failed there when pcscd cannot be reached.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "case_name.h"
#include "emu_card.h"
#include "openssl_tdes.h"
#include "vreader_fixture.h"

namespace {

using namespace zelta_pcsc_test;
using Bytes = std::vector<uint8_t>;
using zeltacore_emu::EmuCard;

// First byte of a card frame; the page number follows, and for a WRITE four data bytes after that.
constexpr uint8_t kRead = 0x30;
constexpr uint8_t kWrite = 0xA2;
// The card image is 192 bytes in 4-byte pages, so page 47 is the last and 0x30 (48) the first one
// out of range. That it equals kRead is a coincidence: {kRead, kBadPage} is a command and a page.
constexpr uint8_t kBadPage = 0x30;  // past the last page: the card NAKs
const Bytes kOk = {0x90, 0x00};
// The UID without its check bytes, which sit among these seven in the card's first pages.
const Bytes kFactoryUid = {0x04, 0xE1, 0x5C, 0x22, 0x9A, 0x3B, 0x80};

// Takes a by value, so the constants and temporaries passed in can be extended without changing
// the caller's copy.
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Cuts whole pages out of the factory image: factory_pages(5, 3) is bytes 20 to 31. The range must
// end within the image, as it does not wrap.
Bytes factory_pages(uint8_t first, size_t count) {
    const auto m = EmuCard::factory_memory();
    return Bytes(m.begin() + first * 4, m.begin() + first * 4 + static_cast<long>(count * 4));
}

// Context, virtual reader and card handle of one test.
class PcscTest : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, but gtest still calls
    // TearDown, which must therefore cope with a half-built fixture.
    void SetUp() override {
        // Only inside the harness's namespace can the virtual reader reach vpcd: elsewhere a
        // pcscd of someone else's would only make the cases fail.
        if (!std::getenv("ZELTA_PCSC_NETNS")) GTEST_SKIP() << "run through scripts/test-pcsc.sh";
        const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
        if (rv != SCARD_S_SUCCESS) {
            if (pcsc_required()) FAIL() << "no pcscd: " << pcsc_stringify_error(rv);
            GTEST_SKIP() << "no pcscd (run scripts/test-pcsc.sh)";
        }
        // Set just on success, so that TearDown does not release a context that was never
        // established.
        have_context_ = true;
    }
    // The order matters. The card handle goes first, then the virtual reader, whose stop() still
    // uses the context to wait for the empty slot, and the context last.
    void TearDown() override {
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        vreader_.stop();
        if (have_context_) SCardReleaseContext(context_);
    }

    // Starts the virtual reader and connects to its card.
    void start(const std::vector<std::string> &args) {
        // The ASSERTs leave this function only, so tests call it inside ASSERT_NO_FATAL_FAILURE;
        // otherwise they would carry on without a card handle.
        const std::string error = vreader_.start(context_, args);
        ASSERT_EQ(error, "");
        DWORD protocol = 0;
        // Exclusive sharing keeps other PC/SC clients from slipping frames in between, which would
        // upset the frame counts of --silent-after and --drop-after and the card's state.
        ASSERT_EQ(SCardConnect(context_, vreader_.reader().c_str(), SCARD_SHARE_EXCLUSIVE,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol),
                  SCARD_S_SUCCESS);
        // SCardTransmit needs the header of the protocol that was negotiated, and both were
        // offered above.
        pci_ = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    }

    // Sends one APDU and hands back the raw PC/SC code, for tests that expect a failure. On an
    // error the answer is left empty, so no stale bytes are compared.
    LONG transmit_rv(const Bytes &apdu, Bytes &answer) {
        // A short APDU is answered by at most 256 data bytes and two status bytes, 258 in all.
        uint8_t buffer[300];
        DWORD length = sizeof buffer;
        const LONG rv = SCardTransmit(card_, pci_, apdu.data(), apdu.size(), nullptr, buffer, &length);
        answer.assign(buffer, buffer + (rv == SCARD_S_SUCCESS ? length : 0));
        return rv;
    }
    // For APDUs that must get through. It uses EXPECT because ASSERT cannot stand in a function
    // that returns a value; after a failure the empty answer makes the caller's comparison fail as
    // well.
    Bytes transmit(const Bytes &apdu) {
        Bytes answer;
        const LONG rv = transmit_rv(apdu, answer);
        EXPECT_EQ(rv, SCARD_S_SUCCESS) << pcsc_stringify_error(rv);
        return answer;
    }

    Bytes atr() {
        uint8_t buffer[MAX_ATR_SIZE];
        // The length goes in as the buffer's capacity and comes back as the ATR's real size.
        DWORD length = sizeof buffer, state = 0, protocol = 0;
        char name[128];
        DWORD name_length = sizeof name;
        EXPECT_EQ(SCardStatus(card_, name, &name_length, &state, &protocol, buffer, &length), SCARD_S_SUCCESS);
        return Bytes(buffer, buffer + length);
    }

    SCARDCONTEXT context_ = 0;
    bool have_context_ = false;
    SCARDHANDLE card_ = 0;
    const SCARD_IO_REQUEST *pci_ = SCARD_PCI_T1;
    VReader vreader_;
};

// ---- the same card behaviour through either kind of reader ----

// What came back from the card, whatever the reader's wrapping.
struct CardAnswer {
    // kOther is also the default, so a reply that exchange() cannot parse matches none of the
    // outcomes a test asks for.
    enum What { kSilent, kAck, kNak, kData, kOther } what = kOther;
    Bytes data;  // kData: the answer as the card sent it, CRC_A kept
};

// The name labels the case and goes into temporary file names, so the two kinds do not share a
// file; the kind is the value given to --kind.
struct KindCase {
    const char *name;
    const char *kind;
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of a dump of
// its bytes.
void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

class BothKinds : public PcscTest, public ::testing::WithParamInterface<KindCase> {
protected:
    // The conversion to std::string makes this compare the text; two const char pointers would be
    // compared by address.
    bool acr122() const { return std::string(GetParam().kind) == "acr122"; }

    // Starts the reader so that answers keep their CRC_A and 4-bit answers can be told apart:
    // an ACR122U with its RX CRC check off, a part 3 reader in a session that keeps the RX CRC.
    void start_kind(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--kind", GetParam().kind};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(start(args));
        if (acr122()) {
            // This set-up is between host and reader and does not count as a card frame: with
            // --silent-after 1 the first READ after it is still answered.
            ASSERT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x08, 0x63, 0x03, 0x00}), cat({0xD5, 0x09}, kOk));
        } else {
            // Opens the session, without which a transceive object is refused. The receive-CRC
            // flag is not set here; exchange() sends it with each frame.
            ASSERT_EQ(transmit({0xFF, 0xC2, 0x00, 0x00, 0x02, 0x81, 0x00}), cat({0xC0, 0x03, 0x00, 0x90, 0x00}, kOk));
        }
    }

    // One frame (without its CRC_A: the reader adds it) to the card.
    CardAnswer exchange(const Bytes &frame) {
        Bytes apdu;
        if (acr122()) {
            // The length covers D4 42 and the frame: a two-byte READ gives 4, a six-byte WRITE
            // gives 8.
            apdu = cat({0xFF, 0x00, 0x00, 0x00, static_cast<uint8_t>(frame.size() + 2), 0xD4, 0x42}, frame);
        } else {
            // The length covers the four-byte flag object, the two-byte transceive header and the
            // frame, so a READ gives 8. The flags (00 02, keep the receive CRC) come first, which
            // makes the transceive object number 2 in an error reply.
            apdu = cat({0xFF, 0xC2, 0x00, 0x01, static_cast<uint8_t>(frame.size() + 6), 0x90, 0x02, 0x00, 0x02, 0x95,
                        static_cast<uint8_t>(frame.size())},
                       frame);
        }
        const Bytes r = transmit(apdu);
        CardAnswer a;
        if (acr122()) {
            // D5 43, a status and 90 00 make five bytes, the shortest reply that can be taken
            // apart. The size is tested first, since the other tests index into the reply.
            if (r.size() < 5 || r[0] != 0xD5 || r[1] != 0x43 || !std::equal(kOk.begin(), kOk.end(), r.end() - 2)) return a;
            const Bytes body(r.begin() + 3, r.end() - 2);
            // With the CRC check off, a 4-bit answer arrives as a single byte: 0A is the ACK and
            // another value a NAK. Longer bodies are data. Status 01 means that the card did not
            // answer.
            if (r[2] == 0x01) a.what = CardAnswer::kSilent;
            else if (r[2] != 0x00) a.what = CardAnswer::kOther;
            else if (body == Bytes{0x0A}) a.what = CardAnswer::kAck;
            else if (body.size() == 1) a.what = CardAnswer::kNak;
            else { a.what = CardAnswer::kData; a.data = body; }
            return a;
        }
        // C0 03 N 64 01: object N (counted from 1, here the transceive object) got no answer.
        if (r == Bytes{0xC0, 0x03, 0x02, 0x64, 0x01, 0x90, 0x00}) { a.what = CardAnswer::kSilent; return a; }
        // C0 03 00 90 00 92 01 BITS 96 02 ERR 00 97 L answer 90 00
        if (r.size() < 16 || r[5] != 0x92 || r[8] != 0x96 || r[12] != 0x97 || r[13] != r.size() - 16) return a;
        // Fourteen bytes of objects come before the card's answer. A READ with its CRC_A makes 14
        // + 18 + 2 = 34 bytes, so the L checked above is 34 - 16 = 18.
        const Bytes body(r.begin() + 14, r.end() - 2);
        if (r[7] == 4 && body == Bytes{0x0A}) a.what = CardAnswer::kAck;
        else if (r[7] == 4 && body.size() == 1) a.what = CardAnswer::kNak;
        else if (r[7] == 0 && (r[10] & 1) == 0) { a.what = CardAnswer::kData; a.data = body; }
        // Still kOther when the bit count is neither 4 nor 0, or when a full-byte answer came with
        // the lowest error bit set.
        return a;
    }

    // Brings a card that fell silent after a NAK back to answering, and leaves the reader set up
    // as start_kind() did, so exchange() can be used straight away.
    void reselect() {
        if (acr122()) {
            EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x4A, 0x01, 0x00}),
                      cat(cat({0xD5, 0x4B, 0x01, 0x01, 0x00, 0x44, 0x00, 0x07}, kFactoryUid), kOk));
            // The activation turned the receive-CRC check back on.
            EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x06, 0x63, 0x03}), cat({0xD5, 0x07, 0x80}, kOk));
            // Without this the next READ would come back with its CRC_A stripped, 16 bytes instead
            // of the 18 that expect_read() wants.
            EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x08, 0x63, 0x03, 0x00}), cat({0xD5, 0x09}, kOk));
        } else {
            // The protocol switch selects the card again. No flag has to be restored, because
            // exchange() repeats it in every APDU.
            EXPECT_EQ(transmit({0xFF, 0xC2, 0x00, 0x02, 0x04, 0x8F, 0x02, 0x00, 0x03}), cat({0xC0, 0x03, 0x00, 0x90, 0x00}, kOk));
        }
    }

    // A READ returns four pages from the given one on, 16 bytes, and the two CRC_A bytes make 18.
    // Checking the CRC shows that the reader passed the tail on unchanged.
    void expect_read(uint8_t page, const Bytes &pages) {
        const CardAnswer a = exchange({kRead, page});
        ASSERT_EQ(a.what, CardAnswer::kData);
        ASSERT_EQ(a.data.size(), 18u);
        EXPECT_TRUE(card_crc::crc_a_ok(a.data));
        EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 16), pages);
    }
};

TEST_P(BothKinds, UidComesFromGetData) {
    ASSERT_NO_FATAL_FAILURE(start_kind());
    EXPECT_EQ(transmit({0xFF, 0xCA, 0x00, 0x00, 0x00}), cat(kFactoryUid, kOk));
}

TEST_P(BothKinds, UidOptionGivesTheCardThatUidWithCorrectCheckBytes) {
    const Bytes uid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    ASSERT_NO_FATAL_FAILURE(start_kind({"--uid", "04112233445566"}));
    EXPECT_EQ(transmit({0xFF, 0xCA, 0x00, 0x00, 0x00}), cat(uid, kOk));
    const CardAnswer a = exchange({kRead, 0});
    ASSERT_EQ(a.what, CardAnswer::kData);
    // The first three UID bytes take positions 0 to 2 and their check byte position 3: 88 ^ 04 ^
    // 11 ^ 22 = BF.
    EXPECT_EQ(a.data[3], 0x88 ^ 0x04 ^ 0x11 ^ 0x22);  // BCC0
    // The other four UID bytes take positions 4 to 7 and their check byte position 8: 33 ^ 44 ^ 55
    // ^ 66 = 44.
    EXPECT_EQ(a.data[8], 0x33 ^ 0x44 ^ 0x55 ^ 0x66);  // BCC1
}

TEST_P(BothKinds, ReadKeepsItsCrcA) {
    ASSERT_NO_FATAL_FAILURE(start_kind());
    expect_read(0, factory_pages(0, 4));
}

TEST_P(BothKinds, WriteAckAndNakAreToldApart) {
    ASSERT_NO_FATAL_FAILURE(start_kind());
    EXPECT_EQ(exchange({kWrite, 0x04, 1, 2, 3, 4}).what, CardAnswer::kAck);
    // Reading on into pages 5 to 7 shows that the WRITE changed its own page and nothing after it.
    expect_read(4, cat({1, 2, 3, 4}, factory_pages(5, 3)));
    EXPECT_EQ(exchange({kWrite, kBadPage, 1, 2, 3, 4}).what, CardAnswer::kNak);
}

TEST_P(BothKinds, AfterANakTheCardIsSilentUntilSelectedAgain) {
    ASSERT_NO_FATAL_FAILURE(start_kind());
    ASSERT_EQ(exchange({kRead, kBadPage}).what, CardAnswer::kNak);
    // Page 0 is readable, so the silence comes from the state the NAK left the card in, not from
    // this command.
    EXPECT_EQ(exchange({kRead, 0}).what, CardAnswer::kSilent);
    reselect();
    expect_read(0, factory_pages(0, 4));
}

TEST_P(BothKinds, SilentCardAnswersNothing) {
    ASSERT_NO_FATAL_FAILURE(start_kind({"--silent-after", "1"}));
    expect_read(0, factory_pages(0, 4));
    EXPECT_EQ(exchange({kRead, 0}).what, CardAnswer::kSilent);
    // Asked twice to show that the silence lasts and is not one lost answer.
    EXPECT_EQ(exchange({kRead, 0}).what, CardAnswer::kSilent);
}

TEST_P(BothKinds, ImageOptionStartsFromThatCard) {
    auto memory = EmuCard::factory_memory();
    // Page 4, byte 0, which is byte 16 of the image.
    memory[4 * 4] = 0x5A;
    const std::string path = ::testing::TempDir() + "vreader_image_" + GetParam().name + ".bin";
    {
        // The inner block closes the stream, so the whole image is on disk before the reader is
        // started with it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(memory.data()), static_cast<long>(memory.size()));
    }
    ASSERT_NO_FATAL_FAILURE(start_kind({"--image", path}));
    // The changed byte 16 and the untouched bytes 17 to 31 make up pages 4 to 7.
    expect_read(4, cat({0x5A}, Bytes(memory.begin() + 17, memory.begin() + 32)));
    std::remove(path.c_str());
}

TEST_P(BothKinds, CardLeavesTheFieldAndComesBackWithItsMemory) {
    // Frames: the WRITE, the READ; then the card leaves and comes back 1.5 s later.
    ASSERT_NO_FATAL_FAILURE(start_kind({"--drop-after", "2", "--return-after-ms", "1500"}));
    ASSERT_EQ(exchange({kWrite, 0x05, 9, 8, 7, 6}).what, CardAnswer::kAck);
    expect_read(5, cat({9, 8, 7, 6}, factory_pages(6, 3)));

    Bytes answer;
    // This APDU races with pcscd noticing the empty slot: it either fails in transmission or is
    // refused because the card is gone. Once wait_card() has seen the removal, only the second
    // outcome is accepted.
    const LONG first = transmit_rv({0xFF, 0xCA, 0x00, 0x00, 0x00}, answer);
    EXPECT_TRUE(first == static_cast<LONG>(SCARD_E_NOT_TRANSACTED) || first == static_cast<LONG>(SCARD_W_REMOVED_CARD))
        << pcsc_stringify_error(first);
    ASSERT_TRUE(wait_card(context_, vreader_.reader(), false, 2000ms));
    EXPECT_EQ(transmit_rv({0xFF, 0xCA, 0x00, 0x00, 0x00}, answer), static_cast<LONG>(SCARD_W_REMOVED_CARD));

    ASSERT_TRUE(wait_card(context_, vreader_.reader(), true, 5000ms));
    DWORD protocol = 0;
    // The old handle stays refused after a removal until it is reconnected, even though a card is
    // present again.
    ASSERT_EQ(SCardReconnect(card_, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    // The card's reset ended the part 3 session; the PN532 keeps its registers, and setting
    // them again does no harm.
    if (acr122()) {
        ASSERT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x08, 0x63, 0x03, 0x00}), cat({0xD5, 0x09}, kOk));
    } else {
        ASSERT_EQ(transmit({0xFF, 0xC2, 0x00, 0x00, 0x02, 0x81, 0x00}), cat({0xC0, 0x03, 0x00, 0x90, 0x00}, kOk));
    }
    expect_read(5, cat({9, 8, 7, 6}, factory_pages(6, 3)));
}

TEST_P(BothKinds, CardLeavesForGoodAndTheReaderExits) {
    ASSERT_NO_FATAL_FAILURE(start_kind({"--drop-after", "1"}));
    expect_read(0, factory_pages(0, 4));
    // wait_exit() demands exit status 0 and also reaps the process, after which stop() returns at
    // once. That is why the test itself waits for the slot to become empty.
    EXPECT_TRUE(vreader_.wait_exit(2000ms));
    EXPECT_TRUE(wait_card(context_, vreader_.reader(), false, 2000ms));
}

TEST_P(BothKinds, LogHasEveryApduInAndOut) {
    const std::string path = ::testing::TempDir() + "vreader_log_" + GetParam().name + ".txt";
    // Lines left by an earlier run could upset the count below.
    std::remove(path.c_str());
    ASSERT_NO_FATAL_FAILURE(start_kind({"--log", path}));
    transmit({0xFF, 0xCA, 0x00, 0x00, 0x00});
    // The reader is still running here, so each line must have reached the file by the time its
    // answer is back.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The set-up APDU, then the UID's.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "> FF CA 00 00 00");
    EXPECT_EQ(lines[3], "< 04 E1 5C 22 9A 3B 80 90 00");
    std::remove(path.c_str());
}

// The state file: the card's memory as a card image, and once a second authentication frame
// came, the RndA the card found in it; current as soon as the answer is back.
TEST_P(BothKinds, StateFileShowsMemoryAndRndA) {
    const std::string path = ::testing::TempDir() + "vreader_state_" + GetParam().name + ".bin";
    std::remove(path.c_str());
    // Opens the file anew on each call, so it shows what the reader has written up to that moment.
    auto state = [&path] {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ASSERT_NO_FATAL_FAILURE(start_kind({"--state", path}));
    ASSERT_EQ(exchange({kWrite, 0x05, 9, 8, 7, 6}).what, CardAnswer::kAck);
    auto memory = EmuCard::factory_memory();
    memory[5 * 4] = 9, memory[5 * 4 + 1] = 8, memory[5 * 4 + 2] = 7, memory[5 * 4 + 3] = 6;
    EXPECT_EQ(state(), Bytes(memory.begin(), memory.end())) << "192 bytes, no RndA yet";

    const CardAnswer challenge = exchange({0x1A, 0x00});
    ASSERT_EQ(challenge.what, CardAnswer::kData);
    ASSERT_EQ(challenge.data.size(), 11u);  // AF, ek(RndB), CRC_A
    const oracle::Tdes tdes(EmuCard::kFactoryKey.data());
    // Skips the leading AF; the eight bytes after it are the encrypted RndB.
    const oracle::Block c0 = oracle::block_at(challenge.data.data() + 1);
    const oracle::Block rnd_a = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    // CBC chaining with the card's last cipher block as the IV: the card deciphers c1 and XORs it
    // with c0, which gives back rnd_a. RndB is not needed for this.
    const oracle::Block c1 = tdes.encrypt(oracle::xor_blocks(rnd_a, c0));
    Bytes second = {0xAF};
    second.insert(second.end(), c1.begin(), c1.end());
    second.resize(17, 0x00);  // a wrong proof of RndB: the card still deciphers RndA
    // The reply is ignored, since the proof is wrong on purpose; what counts is the state file,
    // now 192 + 8 = 200 bytes.
    exchange(second);
    Bytes expected(memory.begin(), memory.end());
    expected.insert(expected.end(), rnd_a.begin(), rnd_a.end());
    EXPECT_EQ(state(), expected);
    std::remove(path.c_str());
}

TEST_P(BothKinds, DelayedAnswersStillArrive) {
    ASSERT_NO_FATAL_FAILURE(start_kind({"--delay-ms", "150"}));
    // Taken after the set-up, so the measured time holds one card frame. There is no upper limit,
    // as that would depend on the machine's load.
    const auto begin = std::chrono::steady_clock::now();
    expect_read(0, factory_pages(0, 4));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
}

// Every BothKinds test runs once per entry. acr122() is a yes or no, so a third kind added here
// would be handled as a part 3 reader until those branches are extended.
INSTANTIATE_TEST_SUITE_P(Kinds, BothKinds,
                         ::testing::Values(KindCase{.name = "acr122", .kind = "acr122"},
                                           KindCase{.name = "part3", .kind = "part3"}),
                         CaseName{});

// ---- the probes and ATRs that tell the kinds apart ----

struct ProbeCase {
    const char *name;
    const char *kind;
    Bytes apdu;
    // The complete answer, with the status bytes where there are any.
    Bytes answer;
};

void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

// Uses the plain start(), so the probe is the first APDU the reader gets from the test: no session
// is open and no register has been changed.
class Probes : public PcscTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probes, AnswerAsThatKindOfReader) {
    ASSERT_NO_FATAL_FAILURE(start({"--kind", GetParam().kind}));
    EXPECT_EQ(transmit(GetParam().apdu), GetParam().answer);
}

// The ACR122U answers with ten bare characters and no 90 00 behind them, so a caller cannot go by
// the status bytes here.
const Bytes kFirmwareProbe = {0xFF, 0x00, 0x48, 0x00, 0x00};
const Bytes kPn532Probe = {0xFF, 0x00, 0x00, 0x00, 0x02, 0xD4, 0x02};
// Also used by the Part3 tests below, to open their session.
const Bytes kSessionProbe = {0xFF, 0xC2, 0x00, 0x00, 0x02, 0x81, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Kinds, Probes,
    ::testing::Values(
        ProbeCase{.name = "acr122_firmware", .kind = "acr122", .apdu = kFirmwareProbe,
                  .answer = {'A', 'C', 'R', '1', '2', '2', 'U', '2', '0', '7'}},
        ProbeCase{.name = "acr122_pn532_version", .kind = "acr122", .apdu = kPn532Probe,
                  .answer = {0xD5, 0x03, 0x32, 0x01, 0x06, 0x07, 0x90, 0x00}},
        ProbeCase{.name = "acr122_session", .kind = "acr122", .apdu = kSessionProbe, .answer = {0x63, 0x00}},
        ProbeCase{.name = "part3_firmware", .kind = "part3", .apdu = kFirmwareProbe, .answer = {0x6A, 0x81}},
        ProbeCase{.name = "part3_pn532_version", .kind = "part3", .apdu = kPn532Probe, .answer = {0x6A, 0x81}},
        ProbeCase{.name = "part3_session", .kind = "part3", .apdu = kSessionProbe,
                  .answer = {0xC0, 0x03, 0x00, 0x90, 0x00, 0x90, 0x00}},
        ProbeCase{.name = "part3_transceive_outside_a_session", .kind = "part3",
                  .apdu = {0xFF, 0xC2, 0x00, 0x01, 0x04, 0x95, 0x02, 0x30, 0x00},
                  .answer = {0xC0, 0x03, 0x01, 0x6A, 0x81, 0x90, 0x00}}),
    CaseName{});

struct AtrCase {
    const char *name;
    std::vector<std::string> args;
    // The ATR bytes that differ between cases. The check byte is the XOR of everything after the
    // initial 3B; the fixed bytes give 6B, so the name 00 3A makes 6B ^ 3A = 51.
    uint8_t name_hi, name_lo, tck;
};

void PrintTo(const AtrCase &c, std::ostream *os) { *os << c.name; }

class Atrs : public PcscTest, public ::testing::WithParamInterface<AtrCase> {};

TEST_P(Atrs, CarryTheCardName) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam().args));
    const Bytes expected = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03,
                            GetParam().name_hi, GetParam().name_lo, 0x00, 0x00, 0x00, 0x00, GetParam().tck};
    EXPECT_EQ(atr(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Atrs,
    ::testing::Values(
        AtrCase{.name = "acr122_reports_ultralight", .args = {"--kind", "acr122"}, .name_hi = 0x00, .name_lo = 0x03, .tck = 0x68},
        AtrCase{.name = "part3_reports_ultralight_c", .args = {"--kind", "part3"}, .name_hi = 0x00, .name_lo = 0x3A, .tck = 0x51},
        AtrCase{.name = "card_name_override", .args = {"--kind", "part3", "--card-name", "0001"}, .name_hi = 0x00,
                .name_lo = 0x01, .tck = 0x6A}),
    CaseName{});

// ---- what only one kind does ----

using Acr122 = PcscTest;

TEST_F(Acr122, WithTheRxCrcCheckOnReadIsStrippedAndAckAndNakLookAlike) {
    ASSERT_NO_FATAL_FAILURE(start({"--kind", "acr122"}));
    EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x42, kRead, 0x00}),
              cat(cat({0xD5, 0x43, 0x00}, factory_pages(0, 4)), kOk));
    // ACK and NAK are four bits without a CRC, so the check fails for both and both come back as
    // status 02. This is why start_kind() turns the check off.
    EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x08, 0xD4, 0x42, kWrite, 0x04, 1, 2, 3, 4}), cat({0xD5, 0x43, 0x02}, kOk));
    EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x08, 0xD4, 0x42, kWrite, kBadPage, 1, 2, 3, 4}), cat({0xD5, 0x43, 0x02}, kOk));
}

TEST_F(Acr122, ReadRegisterShowsTheCrcSettings) {
    ASSERT_NO_FATAL_FAILURE(start({"--kind", "acr122"}));
    // Asks for two registers in one command; the reply has one byte for each, in the same order.
    const Bytes read = {0xFF, 0x00, 0x00, 0x00, 0x06, 0xD4, 0x06, 0x63, 0x02, 0x63, 0x03};
    EXPECT_EQ(transmit(read), cat({0xD5, 0x07, 0x80, 0x80}, kOk));
    EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x08, 0xD4, 0x08, 0x63, 0x02, 0x00, 0x63, 0x03, 0x00}), cat({0xD5, 0x09}, kOk));
    EXPECT_EQ(transmit(read), cat({0xD5, 0x07, 0x00, 0x00}, kOk));
}

TEST_F(Acr122, WithTheTxCrcOffTheHostSuppliesIt) {
    ASSERT_NO_FATAL_FAILURE(start({"--kind", "acr122"}));
    // Only the transmit side is switched off. The receive check stays on, so the answer below has
    // its CRC_A stripped.
    ASSERT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x08, 0x63, 0x02, 0x00}), cat({0xD5, 0x09}, kOk));
    uint8_t crc[2];
    const Bytes frame = {kRead, 0x00};
    card_crc::crc_a_append(frame, crc);
    // The length is 6: D4 42, the two frame bytes and the two CRC bytes the reader no longer adds.
    EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x06, 0xD4, 0x42, kRead, 0x00, crc[0], crc[1]}),
              cat(cat({0xD5, 0x43, 0x00}, factory_pages(0, 4)), kOk));
}

TEST_F(Acr122, InDataExchangeTakesTheAckItselfAndShowsANakAsAnError) {
    ASSERT_NO_FATAL_FAILURE(start({"--kind", "acr122"}));
    EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x09, 0xD4, 0x40, 0x01, kWrite, 0x04, 1, 2, 3, 4}), cat({0xD5, 0x41, 0x00}, kOk));
    EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x09, 0xD4, 0x40, 0x01, kWrite, kBadPage, 1, 2, 3, 4}),
              cat({0xD5, 0x41, 0x13}, kOk));
    // The NAK before this silenced the card, so even a READ of a good page ends in status 01.
    EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x40, 0x01, kRead, 0x04}), cat({0xD5, 0x41, 0x01}, kOk));
}

TEST_F(Acr122, SilentCardIsNotFoundWhenListingTargets) {
    // With 0 the card answers no frame at all, yet start() succeeds, so presence and ATR do not
    // depend on the card answering.
    ASSERT_NO_FATAL_FAILURE(start({"--kind", "acr122", "--silent-after", "0"}));
    EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x4A, 0x01, 0x00}), cat({0xD5, 0x4B, 0x00}, kOk));
}

TEST_F(Acr122, OldFirmwareAnswers61AndHandsTheDataToGetResponse) {
    ASSERT_NO_FATAL_FAILURE(start({"--kind", "acr122", "--old-firmware"}));
    const Bytes reply = cat({0xD5, 0x43, 0x00}, factory_pages(0, 4));
    EXPECT_EQ(transmit({0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x42, kRead, 0x00}),
              (Bytes{0x61, static_cast<uint8_t>(reply.size())}));
    EXPECT_EQ(transmit({0xFF, 0xC0, 0x00, 0x00, static_cast<uint8_t>(reply.size())}), cat(reply, kOk));
    // The UID does not go through the PN532: it answers at once.
    EXPECT_EQ(transmit({0xFF, 0xCA, 0x00, 0x00, 0x00}), cat(kFactoryUid, kOk));
}

using Part3 = PcscTest;

TEST_F(Part3, WithDefaultFlagsTheReaderChecksAndStripsTheCrc) {
    ASSERT_NO_FATAL_FAILURE(start({"--kind", "part3"}));
    ASSERT_EQ(transmit(kSessionProbe), cat({0xC0, 0x03, 0x00, 0x90, 0x00}, kOk));
    // No flag object is sent, unlike in exchange(), so the reply carries 16 bytes (97 10) rather
    // than 18.
    EXPECT_EQ(transmit({0xFF, 0xC2, 0x00, 0x01, 0x04, 0x95, 0x02, kRead, 0x00}),
              cat(cat({0xC0, 0x03, 0x00, 0x90, 0x00, 0x92, 0x01, 0x00, 0x96, 0x02, 0x00, 0x00, 0x97, 0x10}, factory_pages(0, 4)), kOk));
}

TEST_F(Part3, HostSuppliedTxCrcHoldsForTheSession) {
    ASSERT_NO_FATAL_FAILURE(start({"--kind", "part3"}));
    ASSERT_EQ(transmit(kSessionProbe), cat({0xC0, 0x03, 0x00, 0x90, 0x00}, kOk));
    // The flag goes in an APDU of its own and the transceive below does not repeat it, so a good
    // answer there shows that the reader remembered it.
    ASSERT_EQ(transmit({0xFF, 0xC2, 0x00, 0x01, 0x04, 0x90, 0x02, 0x00, 0x01}), cat({0xC0, 0x03, 0x00, 0x90, 0x00}, kOk));
    uint8_t crc[2];
    const Bytes frame = {kRead, 0x00};
    card_crc::crc_a_append(frame, crc);
    EXPECT_EQ(transmit({0xFF, 0xC2, 0x00, 0x01, 0x06, 0x95, 0x04, kRead, 0x00, crc[0], crc[1]}),
              cat(cat({0xC0, 0x03, 0x00, 0x90, 0x00, 0x92, 0x01, 0x00, 0x96, 0x02, 0x00, 0x00, 0x97, 0x10}, factory_pages(0, 4)), kOk));
}

TEST_F(Part3, EndingTheSessionEndsTransparentExchange) {
    ASSERT_NO_FATAL_FAILURE(start({"--kind", "part3"}));
    ASSERT_EQ(transmit(kSessionProbe), cat({0xC0, 0x03, 0x00, 0x90, 0x00}, kOk));
    ASSERT_EQ(transmit({0xFF, 0xC2, 0x00, 0x00, 0x02, 0x82, 0x00}), cat({0xC0, 0x03, 0x00, 0x90, 0x00}, kOk));
    // The same refusal as when no session was ever opened; the 01 points at the first object.
    EXPECT_EQ(transmit({0xFF, 0xC2, 0x00, 0x01, 0x04, 0x95, 0x02, kRead, 0x00}), (Bytes{0xC0, 0x03, 0x01, 0x6A, 0x81, 0x90, 0x00}));
}

TEST_F(Part3, RfOffThenOnLeavesTheCardIdleUntilTheProtocolSwitch) {
    ASSERT_NO_FATAL_FAILURE(start({"--kind", "part3"}));
    ASSERT_EQ(transmit(kSessionProbe), cat({0xC0, 0x03, 0x00, 0x90, 0x00}, kOk));
    // Two objects in one APDU, carried out in order: field off, then on.
    ASSERT_EQ(transmit({0xFF, 0xC2, 0x00, 0x00, 0x04, 0x83, 0x00, 0x84, 0x00}), cat({0xC0, 0x03, 0x00, 0x90, 0x00}, kOk));
    const Bytes read = {0xFF, 0xC2, 0x00, 0x01, 0x04, 0x95, 0x02, kRead, 0x00};
    // Here the silent reply names object 1, not 2 as in exchange(), because no flag object
    // precedes the transceive.
    EXPECT_EQ(transmit(read), (Bytes{0xC0, 0x03, 0x01, 0x64, 0x01, 0x90, 0x00}));
    ASSERT_EQ(transmit({0xFF, 0xC2, 0x00, 0x02, 0x04, 0x8F, 0x02, 0x00, 0x03}), cat({0xC0, 0x03, 0x00, 0x90, 0x00}, kOk));
    // Fourteen bytes of objects, four pages and the status bytes, 32 in all: the length alone
    // tells a data answer from the seven-byte error.
    EXPECT_EQ(transmit(read).size(), 14u + 16u + 2u);
}

}  // namespace
