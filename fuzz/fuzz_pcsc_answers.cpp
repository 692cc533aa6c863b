// The PC/SC backend's reader answers, every one of which is outside input: the kind probe,
// session start, card selection, exchanges and the end, against a reader that answers anything.
//
// Input: one byte of set-up (bit 0: the kind is forced instead of probed, bit 1: ACR122U-class
// when forced, bit 2: the part 3 reader strips CRC_A), then the reader's answers in order, each a
// length byte and that many bytes (length FF: the transmit fails, the card gone). Before each
// exchange one more byte gives the payload's length (its bytes follow: the command first).
// Checked after every step:
//   - every APDU sent is well formed: its Lc matches what follows it;
//   - a payload longer than the kind can carry is refused with ZELTACORE_ERR_ARGUMENT, unsent;
//   - a delivered answer fits the capacity and carries a valid CRC_A; a WRITE is never data;
//   - a UID from a selection is 4, 7 or 10 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crc_a.h"
#include "pcsc_frames.h"

namespace {

using zeltacore_pcsc::Bytes;
using zeltacore_pcsc::CardAnswer;
using zeltacore_pcsc::Kind;
using zeltacore_pcsc::Session;

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "PC/SC framing rule broken: %s\n", what);
    std::abort();
}

void check(bool ok, const char *what) {
    if (!ok) broken(what);
}

class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
    Bytes bytes(size_t n) {
        Bytes out;
        while (n-- > 0 && p_ != end_) out.push_back(*p_++);
        return out;
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

class FuzzedReader : public zeltacore_pcsc::Link {
public:
    explicit FuzzedReader(Input &in) : in_(in) {}
    size_t sent = 0;

    Status transmit(const Bytes &apdu, Bytes &response) override {
        ++sent;
        check(apdu.size() >= 5, "an APDU shorter than its header");
        // Case 3 (Lc and data) or case 4 (Le after them): FF C2 commands carry Le, the others none.
        const size_t lc = apdu[4];
        const size_t trailer = apdu[1] == 0xC2 ? 1 : 0;
        if (apdu.size() > 5) check(apdu.size() == 5 + lc + trailer, "Lc does not match the data sent");
        const uint8_t n = in_.byte();
        if (n == 0xFF) return ZELTACORE_ERR_CARD_REMOVED;
        response = in_.bytes(n);
        return 0;
    }

private:
    Input &in_;
};

void exchange(FuzzedReader &reader, const Session &s, Input &in) {
    const size_t length = in.byte() + (in.byte() & 0x01 ? 200 : 0);  // up to 455: past both bounds
    Bytes payload = in.bytes(length);
    payload.resize(length, 0x00);
    const size_t before = reader.sent;
    CardAnswer a;
    Status st = zeltacore_pcsc::transceive(reader, s, payload, a);
    const size_t bound = s.kind == Kind::kAcr122 ? zeltacore_pcsc::kMaxPayloadAcr122 : zeltacore_pcsc::kMaxPayloadPart3;
    if (length > bound) {
        check(st == ZELTACORE_ERR_ARGUMENT && reader.sent == before, "an oversized payload was not refused unsent");
        return;
    }
    if (st != 0) return;
    const bool write = !payload.empty() && (payload[0] == 0xA2 || payload[0] == 0xA0);
    uint8_t answer[64];
    const uint16_t capacity = static_cast<uint16_t>(in.byte() % (sizeof answer + 1));
    uint16_t answer_len = capacity;
    st = zeltacore_pcsc::deliver(a, answer, &answer_len);
    if (st == 0) {
        check(answer_len <= capacity, "an answer longer than the capacity");
        check(answer_len >= 2 && card_crc::crc_a_ok(std::span<const uint8_t>(answer, answer_len)),
              "an answer delivered without a valid CRC_A");
        check(!write, "a WRITE answered with data was delivered as data");
    } else {
        check(answer_len == capacity, "a failed delivery changed the length");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t setup = in.byte();
    FuzzedReader reader(in);
    Session s;
    Kind kind = Kind::kPart3;
    if (setup & 0x01) {
        kind = setup & 0x02 ? Kind::kAcr122 : Kind::kPart3;
    } else if (zeltacore_pcsc::probe_kind(reader, kind) != 0) {
        return 0;
    }
    s.kind = kind;
    if (zeltacore_pcsc::begin(reader, s) != 0) return 0;
    if (setup & 0x04) s.reader_checks_crc = true;
    Bytes uid;
    if (zeltacore_pcsc::select_card(reader, s, uid) == 0) check(uid.size() == 4 || uid.size() == 7 || uid.size() == 10, "a UID of a wrong length");
    for (int i = 0; i < 8 && !in.empty(); ++i) exchange(reader, s, in);
    // A reconnection: begin and select again; the saved register stays the first one read.
    const bool had = s.have_saved_rx_mode;
    const uint8_t saved = s.saved_rx_mode;
    (void)zeltacore_pcsc::begin(reader, s);
    if (had) check(s.saved_rx_mode == saved, "a second begin saved over the reader's own setting");
    (void)zeltacore_pcsc::select_card(reader, s, uid);
    zeltacore_pcsc::end(reader, s);
    return 0;
}
