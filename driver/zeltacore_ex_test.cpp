// The test interface of the stand-in driver (zeltacore_ex_test.h): fault injection and a look at
// the emulated card from outside the radio link. Built into the test build of the driver only,
// never into the one that is installed or packaged.
#include "zeltacore_ex_test.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "card_layout.h"
#include "reader_table.h"

using zeltacore::Fault;
using zeltacore::Reader;
using zeltacore::find_reader;

extern "C" {

Status ZELTAx_T_InjectFault(ReaderInstance reader, int fault, uint32_t nth_exchange, Status status) {
    const std::shared_ptr<Reader> r = find_reader(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    if (fault < ZELTACORE_FAULT_NO_ANSWER || fault > ZELTACORE_FAULT_POWER_LOST_UNSTORED || nth_exchange == 0) {
        return ZELTACORE_ERR_ARGUMENT;
    }
    const std::lock_guard<std::mutex> lock(r->mutex);
    r->faults.push_back(Fault{r->exchanges + nth_exchange, fault, status});
    return 0;
}

Status ZELTAx_T_ClearFaults(ReaderInstance reader) {
    const std::shared_ptr<Reader> r = find_reader(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    const std::lock_guard<std::mutex> lock(r->mutex);
    r->faults.clear();
    return 0;
}

Status ZELTAx_T_PeekPages(ReaderInstance reader, uint8_t first, uint8_t count, uint8_t *out) {
    const std::shared_ptr<Reader> r = find_reader(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    if (static_cast<size_t>(first) + count > card_layout::kPageCount || (out == nullptr && count > 0)) {
        return ZELTACORE_ERR_ARGUMENT;
    }
    if (r->backend->peek == nullptr) return ZELTACORE_ERR_ARGUMENT;  // a real card's memory cannot be peeked
    const std::lock_guard<std::mutex> lock(r->mutex);
    return r->backend->peek(r->state, first, count, out);
}

uint32_t ZELTAx_T_ExchangeCount(ReaderInstance reader) {
    const std::shared_ptr<Reader> r = find_reader(reader);
    if (r == nullptr) return 0;
    const std::lock_guard<std::mutex> lock(r->mutex);
    return r->exchanges;
}

Status ZELTAx_T_LastRndA(ReaderInstance reader, uint8_t rnd_a[8]) {
    const std::shared_ptr<Reader> r = find_reader(reader);
    if (r == nullptr) return ZELTACORE_ERR_BAD_HANDLE;
    if (rnd_a == nullptr) return ZELTACORE_ERR_ARGUMENT;
    const std::lock_guard<std::mutex> lock(r->mutex);
    if (r->backend->last_rnd_a == nullptr || !r->backend->last_rnd_a(r->state, rnd_a)) {
        std::memset(rnd_a, 0, 8);
        return ZELTACORE_ERR_NO_ANSWER;
    }
    return 0;
}

}  // extern "C"
