// The stand-in driver: a table of open readers, each on one backend (backend.h), the two
// operations the library calls, and opening, closing and listing readers. The test-only
// interface (zeltacore_ex_test.cpp) is in the test build of the driver alone.
#include "zeltacore_ex.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "reader_table.h"
#include "zeltacore_ex_test.h"

namespace {

using zeltacore::Backend;
using zeltacore::BackendReader;
using zeltacore::Fault;
using zeltacore::Reader;

// In the order a name is matched against their prefixes.
const Backend *const kBackends[] = {
    &zeltacore::kEmuBackend,
    &zeltacore::kPcscBackend,
    &zeltacore::kNfcBackend,
};

constexpr uint8_t kAck4Bit = 0x0A;
// Every answer a card of this kind can send fits; the caller's capacity is applied afterwards.
constexpr uint16_t kAnswerRoom = 64;

// Handles are serial numbers, never addresses and never reused, so a closed handle stays
// invalid even when a later reader takes its memory. The table's lock covers the table only.
std::mutex g_mutex;
std::map<uintptr_t, std::shared_ptr<Reader>> g_readers;
uintptr_t g_next_serial = 1;

ReaderInstance handle_of(uintptr_t serial) { return reinterpret_cast<ReaderInstance>(serial << 4 | 0x5); }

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

// What the caller receives of the backend's answer `got` (status and bytes), the fault applied.
Status deliver(const Reader &r, Status status, uint8_t *got, uint16_t got_len, int fault, uint8_t *answer,
               uint16_t *answer_len) {
    const uint16_t capacity = *answer_len;
    const bool four_bit = status == ZELTACORE_ACK || status == ZELTACORE_NAK;
    if (status != 0 && !four_bit) return status;
    if (fault == ZELTACORE_FAULT_CUT_ANSWER) {
        // One byte and no CRC_A: too short for the reader to check anything.
        if (capacity == 0) return ZELTACORE_ERR_OVERFLOW;
        if (status == 0) {
            answer[0] = got[0];
        } else if (status == ZELTACORE_ACK) {
            answer[0] = kAck4Bit;
        } else {
            answer[0] = r.backend->last_nak != nullptr ? r.backend->last_nak(r.state) : 0;
        }
        *answer_len = 1;
        return 0;
    }
    if (four_bit) {
        // A garbled 4-bit answer is neither ACK nor NAK.
        return fault == ZELTACORE_FAULT_BAD_CRC ? static_cast<Status>(ZELTACORE_ERR_CRC) : status;
    }
    if (fault == ZELTACORE_FAULT_BAD_CRC && got_len > 0) got[got_len - 1] ^= 0x5A;
    if (got_len > capacity) {
        if (capacity > 0) std::memcpy(answer, got, capacity);
        return ZELTACORE_ERR_OVERFLOW;
    }
    std::memcpy(answer, got, got_len);
    if (fault == ZELTACORE_FAULT_BAD_CRC) return ZELTACORE_ERR_CRC;
    *answer_len = got_len;
    return 0;
}

}  // namespace

namespace zeltacore {

std::shared_ptr<Reader> find_reader(ReaderInstance handle) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & 0xF) != 0x5) return nullptr;
    const std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_readers.find(value >> 4);
    return it == g_readers.end() ? nullptr : it->second;
}

}  // namespace zeltacore

namespace {
std::shared_ptr<Reader> find(ReaderInstance handle) { return zeltacore::find_reader(handle); }
}  // namespace

extern "C" {

Status ZELTAx_A_Exchange(ReaderInstance reader, uint8_t *frame, uint16_t send_count, uint8_t *answer,
                         uint16_t *answer_len, int32_t options, int32_t timeout_us) {
    const std::shared_ptr<Reader> r = find(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    const std::lock_guard<std::mutex> lock(r->mutex);
    const uint32_t exchange = ++r->exchanges;
    if (frame == nullptr || answer_len == nullptr || send_count < 2 || (answer == nullptr && *answer_len > 0) ||
        options != ZELTACORE_OPT_CRC_A) {
        return ZELTACORE_ERR_ARGUMENT;
    }
    const Fault fault = take_fault(*r, exchange);
    if (fault.kind == ZELTACORE_FAULT_STATUS) return fault.status;
    if (fault.kind == ZELTACORE_FAULT_POWER_LOST_UNSTORED) {
        if (r->backend->power_off != nullptr) r->backend->power_off(r->state);
        return ZELTACORE_ERR_NO_ANSWER;
    }
    uint8_t got[kAnswerRoom];
    uint16_t got_len = sizeof got;
    const Status status = r->backend->exchange(r->state, frame, send_count, got, &got_len, timeout_us);
    if (fault.kind == ZELTACORE_FAULT_POWER_LOST_STORED) {
        if (r->backend->power_off != nullptr) r->backend->power_off(r->state);
        return ZELTACORE_ERR_NO_ANSWER;
    }
    if (fault.kind == ZELTACORE_FAULT_NO_ANSWER && status != ZELTACORE_ERR_BUSY && status != ZELTACORE_ERR_IO) {
        return ZELTACORE_ERR_NO_ANSWER;
    }
    return deliver(*r, status, got, got_len, fault.kind, answer, answer_len);
}

Status ZELTAx_A_SelectAgain(ReaderInstance reader, int32_t mode, int32_t flags) {
    (void)mode;
    (void)flags;
    const std::shared_ptr<Reader> r = find(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    const std::lock_guard<std::mutex> lock(r->mutex);
    return r->backend->select_again(r->state);
}

Status ZELTAx_A_Open(const char *name, ReaderInstance *reader, char *error, size_t error_size) {
    if (reader != nullptr) *reader = nullptr;
    if (name == nullptr || reader == nullptr) {
        put_error(error, error_size, "no reader name, or nowhere to put the handle");
        return ZELTACORE_ERR_ARGUMENT;
    }
    const std::string text(name);
    const Backend *backend = nullptr;
    const char *arg = nullptr;
    std::string known;
    for (const Backend *b : kBackends) {
        const std::string prefix = b->prefix;
        if (text == prefix) {
            backend = b;
        } else if (text.rfind(prefix + ":", 0) == 0) {
            backend = b;
            arg = name + prefix.size() + 1;
        }
        if (backend != nullptr) break;
        known += (known.empty() ? "" : ", ") + std::string(b->name_forms);
    }
    if (backend == nullptr) {
        put_error(error, error_size, "unknown reader '" + text + "' (known: " + known + ")");
        return ZELTACORE_ERR_NAME;
    }
    BackendReader *state = nullptr;
    std::string why;
    const Status s = backend->open(arg, &state, why);
    if (s != 0 || state == nullptr) {
        put_error(error, error_size, why);
        return s != 0 ? s : static_cast<Status>(ZELTACORE_ERR_NAME);
    }
    auto r = std::make_shared<Reader>(backend, state);
    const std::lock_guard<std::mutex> lock(g_mutex);
    const uintptr_t serial = g_next_serial++;
    g_readers.emplace(serial, std::move(r));
    *reader = handle_of(serial);
    put_error(error, error_size, "");
    return 0;
}

Status ZELTAx_A_ListReaders(ZeltacoreReaderInfo *readers, uint32_t capacity, uint32_t *count, char *error,
                            size_t error_size) {
    if (count != nullptr) *count = 0;
    if (count == nullptr || (readers == nullptr && capacity > 0)) {
        put_error(error, error_size, "nowhere to put the readers or their count");
        return ZELTACORE_ERR_ARGUMENT;
    }
    std::string why;
    const Status s = zeltacore::kPcscBackend.list(readers, capacity, count, why);
    put_error(error, error_size, why);
    return s;
}

Status ZELTAx_A_ListNfcDevices(ZeltacoreReaderInfo *readers, uint32_t capacity, uint32_t *count, char *error,
                               size_t error_size) {
    if (count != nullptr) *count = 0;
    if (count == nullptr || (readers == nullptr && capacity > 0)) {
        put_error(error, error_size, "nowhere to put the devices or their count");
        return ZELTACORE_ERR_ARGUMENT;
    }
    std::string why;
    const Status s = zeltacore::kNfcBackend.list(readers, capacity, count, why);
    put_error(error, error_size, why);
    return s;
}

Status ZELTAx_A_Close(ReaderInstance reader) {
    std::shared_ptr<Reader> r;
    {
        const uintptr_t value = reinterpret_cast<uintptr_t>(reader);
        if ((value & 0xF) != 0x5) return ZELTACORE_ERR_BAD_HANDLE;
        const std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_readers.find(value >> 4);
        if (it == g_readers.end()) return ZELTACORE_ERR_BAD_HANDLE;
        r = std::move(it->second);
        g_readers.erase(it);
    }
    // An exchange under way on another thread finishes first; the backend closes with the last user.
    const std::lock_guard<std::mutex> lock(r->mutex);
    return 0;
}

Status ZELTAx_A_LastError(ReaderInstance reader, char *error, size_t error_size) {
    put_error(error, error_size, "");
    const std::shared_ptr<Reader> r = find(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    if (error == nullptr || error_size == 0) return ZELTACORE_ERR_ARGUMENT;
    const std::lock_guard<std::mutex> lock(r->mutex);
    if (r->backend->last_error != nullptr) put_error(error, error_size, r->backend->last_error(r->state));
    return 0;
}

}  // extern "C"
