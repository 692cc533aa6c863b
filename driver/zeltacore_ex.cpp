// The stand-in driver: a table of open readers, each with an emulated card, the two operations
// the library calls, and the test-only interface (faults, a look at the card's memory).
#include "zeltacore_ex.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "emu_card.h"
#include "zeltacore_ex_test.h"

namespace {

using zeltacore_emu::Answer;
using zeltacore_emu::AnswerKind;
using zeltacore_emu::EmuCard;
using zeltacore_emu::Memory;

constexpr uint8_t kAck4Bit = 0x0A;

struct Fault {
    uint32_t exchange;  // the reader's exchange number it fires on
    int kind;
    Status status;
};

struct Reader {
    EmuCard card;
    std::string image_path;  // empty: the card lives in memory only
    std::vector<Fault> faults;
    uint32_t exchanges = 0;
    zeltacore::BackendReader *pcsc = nullptr;  // set: a PC/SC reader, the emulated card unused
    ~Reader() {
        if (pcsc != nullptr) zeltacore::kPcscBackend.close(pcsc);
    }
};

// Handles are serial numbers, never addresses and never reused, so a closed handle stays
// invalid even when a later reader takes its memory.
std::mutex g_mutex;
std::map<uintptr_t, std::unique_ptr<Reader>> g_readers;
uintptr_t g_next_serial = 1;

ReaderInstance handle_of(uintptr_t serial) { return reinterpret_cast<ReaderInstance>(serial << 4 | 0x5); }

Reader *find(ReaderInstance handle) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & 0xF) != 0x5) return nullptr;
    const auto it = g_readers.find(value >> 4);
    return it == g_readers.end() ? nullptr : it->second.get();
}

void put_error(char *error, size_t error_size, const std::string &text) {
    if (error == nullptr || error_size == 0) return;
    std::snprintf(error, error_size, "%s", text.c_str());
}

// The fault armed for this exchange, if any (the first one armed wins), removed from the list.
Fault take_fault(Reader &r, uint32_t exchange) {
    for (auto it = r.faults.begin(); it != r.faults.end(); ++it) {
        if (it->exchange == exchange) {
            const Fault f = *it;
            r.faults.erase(it);
            return f;
        }
    }
    return Fault{0, 0, 0};
}

// What the reader hands to its caller for one answer of the card.
Status receive(const Answer &a, int fault, uint8_t *answer, uint16_t *answer_len) {
    const uint16_t capacity = *answer_len;
    if (a.kind == AnswerKind::kNone) return ZELTACORE_ERR_NO_ANSWER;
    if (fault == ZELTACORE_FAULT_CUT_ANSWER) {
        // One byte and no CRC_A: too short for the reader to check anything.
        if (capacity == 0) return ZELTACORE_ERR_OVERFLOW;
        answer[0] = a.kind == AnswerKind::kFrame ? a.bytes[0] : a.kind == AnswerKind::kAck ? kAck4Bit : a.nak_code;
        *answer_len = 1;
        return 0;
    }
    if (a.kind != AnswerKind::kFrame) {
        // A garbled 4-bit answer is neither ACK nor NAK.
        if (fault == ZELTACORE_FAULT_BAD_CRC) return ZELTACORE_ERR_CRC;
        return a.kind == AnswerKind::kAck ? ZELTACORE_ACK : ZELTACORE_NAK;
    }
    uint8_t bytes[zeltacore_emu::kMaxAnswer];
    std::memcpy(bytes, a.bytes.data(), a.length);
    if (fault == ZELTACORE_FAULT_BAD_CRC) bytes[a.length - 1] ^= 0x5A;
    if (a.length > capacity) {
        if (capacity > 0) std::memcpy(answer, bytes, capacity);
        return ZELTACORE_ERR_OVERFLOW;
    }
    std::memcpy(answer, bytes, a.length);
    if (!zeltacore_emu::crc_a_ok(std::span<const uint8_t>(bytes, a.length))) return ZELTACORE_ERR_CRC;
    *answer_len = a.length;  // CRC_A bytes included, as the library counts them off itself
    return 0;
}

}  // namespace

extern "C" {

Status ZELTAx_A_Exchange(ReaderInstance reader, uint8_t *frame, uint16_t send_count, uint8_t *answer,
                         uint16_t *answer_len, int32_t options, int32_t timeout_us) {
    (void)timeout_us;  // the emulated card answers at once
    const std::lock_guard<std::mutex> lock(g_mutex);
    Reader *r = find(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    const uint32_t exchange = ++r->exchanges;
    if (frame == nullptr || answer_len == nullptr || send_count < 2 || (answer == nullptr && *answer_len > 0) ||
        options != ZELTACORE_OPT_CRC_A) {
        return ZELTACORE_ERR_ARGUMENT;
    }
    const Fault fault = take_fault(*r, exchange);
    if (fault.kind == ZELTACORE_FAULT_STATUS) return fault.status;
    if (r->pcsc != nullptr) return zeltacore::kPcscBackend.exchange(r->pcsc, frame, send_count, answer, answer_len, timeout_us);

    // The CRC_A goes into the two bytes the caller left behind the payload.
    const size_t payload = static_cast<size_t>(send_count) - 2;
    zeltacore_emu::crc_a_append(std::span<const uint8_t>(frame, payload), frame + payload);
    // The caller may receive into the frame buffer: take the frame before the answer lands.
    const std::vector<uint8_t> sent(frame, frame + send_count);

    if (fault.kind == ZELTACORE_FAULT_POWER_LOST_UNSTORED) {
        r->card.power_off();
        return ZELTACORE_ERR_NO_ANSWER;
    }
    const Memory before = r->card.memory();
    const Answer a = r->card.handle_frame(sent);
    if (!r->image_path.empty() && r->card.memory() != before) {
        std::string why;
        if (!zeltacore_emu::save_card_image_file(r->image_path, r->card.memory(), why)) {
            // The image and the card must agree: a change that cannot be saved did not happen.
            r->card.restore_memory(before);
            return ZELTACORE_ERR_IO;
        }
    }
    if (fault.kind == ZELTACORE_FAULT_POWER_LOST_STORED) {
        r->card.power_off();
        return ZELTACORE_ERR_NO_ANSWER;
    }
    if (fault.kind == ZELTACORE_FAULT_NO_ANSWER) return ZELTACORE_ERR_NO_ANSWER;
    return receive(a, fault.kind, answer, answer_len);
}

Status ZELTAx_A_SelectAgain(ReaderInstance reader, int32_t mode, int32_t flags) {
    (void)mode;
    (void)flags;
    const std::lock_guard<std::mutex> lock(g_mutex);
    Reader *r = find(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    if (r->pcsc != nullptr) return zeltacore::kPcscBackend.select_again(r->pcsc);
    r->card.select();
    return 0;
}

Status ZELTAx_A_Open(const char *name, ReaderInstance *reader, char *error, size_t error_size) {
    if (reader != nullptr) *reader = nullptr;
    if (name == nullptr || reader == nullptr) {
        put_error(error, error_size, "no reader name, or nowhere to put the handle");
        return ZELTACORE_ERR_ARGUMENT;
    }
    const std::string text(name);
    auto r = std::make_unique<Reader>();
    if (text == "emu") {
        // a factory card in memory
    } else if (text.rfind("emu:", 0) == 0) {
        r->image_path = text.substr(4);
        if (r->image_path.empty()) {
            put_error(error, error_size, "reader 'emu:' names no card image file");
            return ZELTACORE_ERR_NAME;
        }
        bool created = false;
        std::string why;
        if (!zeltacore_emu::load_card_image_file(r->image_path, r->card, created, why)) {
            put_error(error, error_size, why);
            return ZELTACORE_ERR_NAME;
        }
    } else if (text == "pcsc" || text.rfind("pcsc:", 0) == 0) {
        std::string why;
        const Status st = zeltacore::kPcscBackend.open(text == "pcsc" ? nullptr : text.c_str() + 5, &r->pcsc, why);
        if (st != 0) {
            put_error(error, error_size, why);
            return st;
        }
    } else {
        put_error(error, error_size, "unknown reader '" + text + "' (known: emu, emu:PATH, pcsc, pcsc:NAME)");
        return ZELTACORE_ERR_NAME;
    }
    const std::lock_guard<std::mutex> lock(g_mutex);
    const uintptr_t serial = g_next_serial++;
    g_readers.emplace(serial, std::move(r));
    *reader = handle_of(serial);
    put_error(error, error_size, "");
    return 0;
}

Status ZELTAx_A_Close(ReaderInstance reader) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (find(reader) == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    g_readers.erase(reinterpret_cast<uintptr_t>(reader) >> 4);
    return 0;
}

Status ZELTAx_T_InjectFault(ReaderInstance reader, int fault, uint32_t nth_exchange, Status status) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    Reader *r = find(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    if (fault < ZELTACORE_FAULT_NO_ANSWER || fault > ZELTACORE_FAULT_POWER_LOST_UNSTORED || nth_exchange == 0) {
        return ZELTACORE_ERR_ARGUMENT;
    }
    r->faults.push_back(Fault{r->exchanges + nth_exchange, fault, status});
    return 0;
}

Status ZELTAx_T_ClearFaults(ReaderInstance reader) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    Reader *r = find(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    r->faults.clear();
    return 0;
}

Status ZELTAx_T_PeekPages(ReaderInstance reader, uint8_t first, uint8_t count, uint8_t *out) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    Reader *r = find(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    if (static_cast<size_t>(first) + count > zeltacore_emu::kPageCount || (out == nullptr && count > 0)) {
        return ZELTACORE_ERR_ARGUMENT;
    }
    if (count > 0) {
        std::memcpy(out, r->card.memory().data() + first * zeltacore_emu::kPageSize,
                    static_cast<size_t>(count) * zeltacore_emu::kPageSize);
    }
    return 0;
}

uint32_t ZELTAx_T_ExchangeCount(ReaderInstance reader) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    Reader *r = find(reader);
    return r == nullptr ? 0 : r->exchanges;
}

Status ZELTAx_T_LastRndA(ReaderInstance reader, uint8_t rnd_a[8]) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    Reader *r = find(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    if (rnd_a == nullptr) return ZELTACORE_ERR_ARGUMENT;
    if (!r->card.last_rnd_a(rnd_a)) {
        std::memset(rnd_a, 0, 8);
        return ZELTACORE_ERR_NO_ANSWER;
    }
    return 0;
}

}  // extern "C"
