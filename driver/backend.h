// The driver's backends: one table of operations for each kind of reader. The reader table in
// zeltacore_ex.cpp (handles, argument checks, fault injection) sits above it and is the same for all.
#pragma once

#include <cstdint>
#include <string>

#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

namespace zeltacore {

// One open reader of some backend; each backend derives its own state from it.
struct BackendReader {
    virtual ~BackendReader() = default;
};

struct Backend {
    // The reader name's prefix: "emu" opens "emu" and "emu:ARG".
    const char *prefix;
    // How its names look, for the error that lists the known names: "emu, emu:PATH".
    const char *name_forms;
    // Opens the reader; `arg` is what follows "prefix:", or null for the bare prefix. On success
    // stores the new reader in *out and returns 0; on failure returns a named driver status, leaves
    // *out null and puts a one-line reason in `error`.
    Status (*open)(const char *arg, BackendReader **out, std::string &error);
    // One exchange with the selected card, with the contract of ZELTAx_A_Exchange: frame holds the
    // payload and two free bytes at the end (send_count >= 2, already checked); the answer lands in
    // answer[0 .. *answer_len) followed by a valid CRC_A; 4-bit ACK -2, NAK -22.
    Status (*exchange)(BackendReader *reader, uint8_t *frame, uint16_t send_count, uint8_t *answer,
                       uint16_t *answer_len, int32_t timeout_us);
    // Re-activates the card (REQA/WUPA and anticollision).
    Status (*select_again)(BackendReader *reader);
    // Releases everything the reader holds; the pointer is invalid afterwards.
    void (*close)(BackendReader *reader);
    // A line for a person: "emulated card, image card.bin", "PC/SC reader 'X', part 3".
    std::string (*describe)(const BackendReader *reader);
    // Lists the backend's readers with the contract of ZELTAx_A_ListReaders (arguments checked);
    // null for a backend whose readers are not found but named.
    Status (*list)(ZeltacoreReaderInfo *readers, uint32_t capacity, uint32_t *count, std::string &error);
    // Why the last exchange or re-selection failed, in one line ("" when it did not, or when no
    // more is known than its status); null for a backend that gives no reasons.
    std::string (*last_error)(const BackendReader *reader) = nullptr;

    // --- Emulated cards only; null in the other backends. Fault injection and the test-only
    // interface reach into the card through these. ---
    // The card loses its field: it forgets its session and answers nothing until selected again.
    void (*power_off)(BackendReader *reader);
    // The 4-bit value of the card's last NAK, for an answer cut down to its first bits.
    uint8_t (*last_nak)(const BackendReader *reader);
    // Raw memory, key pages included: `count` pages from `first` (checked) into out[4*count].
    Status (*peek)(BackendReader *reader, uint8_t first, uint8_t count, uint8_t *out);
    // The RndA of the last second authentication frame; false when none came yet.
    bool (*last_rnd_a)(const BackendReader *reader, uint8_t out[8]);
};

// Defined by each backend's source file; the reader table lists them in this order.
extern const Backend kEmuBackend;
extern const Backend kPcscBackend;
extern const Backend kNfcBackend;

}  // namespace zeltacore
