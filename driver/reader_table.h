// The driver's table of open readers, shared by its documented functions (zeltacore_ex.cpp) and,
// in the test build only, the test interface (zeltacore_ex_test.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "backend.h"

namespace zeltacore {

// A fault armed by the test interface; the installed driver never has one.
struct Fault {
    uint32_t exchange;  // the reader's exchange number it fires on
    int kind;
    Status status;
};

struct Reader {
    Reader(const Backend *b, BackendReader *s) : backend(b), state(s) {}
    ~Reader() { backend->close(state); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    const Backend *backend;
    BackendReader *state;
    // One lock per reader, so that an exchange that waits (for a card image, for a PC/SC
    // timeout) holds up no other reader.
    std::mutex mutex;
    std::vector<Fault> faults;
    uint32_t exchanges = 0;
};

// The reader behind a handle, kept alive for the caller even if another thread closes it;
// null for a handle that was not issued or is closed.
std::shared_ptr<Reader> find_reader(ReaderInstance handle);

}  // namespace zeltacore
