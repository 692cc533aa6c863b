// The libnfc backend's answer handling under any chip answer: the fuzzer's bytes are libnfc's
// result and the bytes received (as nfc_initiator_transceive_bytes hands them over), the
// caller's capacity, and a target record as an activation reports it. Every input is held to
// the driver's contract: a status 0 hands back exactly the bytes received with a valid CRC_A,
// within the capacity; ACK and NAK come only from one byte; nothing is written past the capacity;
// a target is the card opened only with the Ultralight's ATQA, SAK and the same 7-byte UID.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "crc_a.h"
#include "nfc_frames.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void answer_case(FuzzedDataProvider &in) {
    const int result = in.ConsumeIntegralInRange<int>(-100, 80);
    const uint16_t capacity = in.ConsumeIntegralInRange<uint16_t>(0, 64);
    const std::vector<uint8_t> rx = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
    uint8_t answer[64 + 8];
    std::memset(answer, 0xA5, sizeof answer);
    uint16_t length = capacity;
    const Status s = zeltacore_nfc::card_answer(result, rx.data(), rx.size(), answer, &length);
    for (size_t i = capacity; i < sizeof answer; ++i) check(answer[i] == 0xA5);  // nothing past the capacity
    if (s == 0) {
        check(result >= 3 && static_cast<size_t>(result) <= rx.size());
        check(length == result && length <= capacity);
        check(std::memcmp(answer, rx.data(), length) == 0);
        check(card_crc::crc_a_ok(std::span<const uint8_t>(answer, length)));
    } else {
        check(length == capacity);  // the length is set on success only
    }
    if (s == ZELTACORE_ACK || s == ZELTACORE_NAK) {
        check(result == 1 && !rx.empty() && rx[0] <= 0x0F);
        check((s == ZELTACORE_ACK) == (rx[0] == 0x0A));
    }
    if (result < 0) check(s != 0 && s != ZELTACORE_ACK && s != ZELTACORE_NAK);
}

void target_case(FuzzedDataProvider &in) {
    zeltacore_nfc::Target t;
    t.atqa[0] = in.ConsumeIntegral<uint8_t>();
    t.atqa[1] = in.ConsumeIntegral<uint8_t>();
    t.sak = in.ConsumeIntegral<uint8_t>();
    t.uid_length = in.ConsumeIntegralInRange<size_t>(0, 12);  // libnfc's szUidLen, possibly out of range
    const std::vector<uint8_t> uid = in.ConsumeBytes<uint8_t>(sizeof t.uid);
    if (!uid.empty()) std::memcpy(t.uid, uid.data(), uid.size());
    uint8_t opened[7];
    const std::vector<uint8_t> o = in.ConsumeBytes<uint8_t>(7);
    std::memset(opened, 0, sizeof opened);
    if (!o.empty()) std::memcpy(opened, o.data(), o.size());
    std::string why;
    const Status at_open = zeltacore_nfc::check_opened(t, why);
    const bool family = t.atqa[0] == 0x00 && t.atqa[1] == 0x44 && t.sak == 0x00 && t.uid_length == 7;
    check((at_open == 0) == family);
    if (at_open != 0) check(at_open == ZELTACORE_ERR_NFC_NOT_ULTRALIGHT && !why.empty());
    const Status again = zeltacore_nfc::check_same_card(t, opened);
    check((again == 0) == (family && std::memcmp(t.uid, opened, 7) == 0));
    if (again != 0) check(again == ZELTACORE_ERR_OTHER_CARD);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    while (in.remaining_bytes() > 0) {
        if (in.ConsumeBool()) {
            answer_case(in);
        } else {
            target_case(in);
        }
    }
    return 0;
}
