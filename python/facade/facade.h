// What the facade's functions share: the JSON answer into the caller's buffer, the catch at the C
// boundary, and the keys of a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "hex.h"
#include "key_pair.h"
#include "keychange.h"
#include "secret.h"
#include "zelta_ulc_core.h"

namespace zelta_ulc_core {

using Json = nlohmann::ordered_json;

// Puts `answer` into out[out_size] and returns `status`, or ZELTA_ULC_CORE_ERR_SPACE when it does
// not fit (out then holds "{}" if it can).
int16_t answer(int16_t status, const Json &answer, char *out, size_t out_size);
// A failure with its sentence: {"error": error} and what `more` adds.
int16_t failure(int16_t status, const std::string &error, char *out, size_t out_size, Json more = Json::object());

// Runs `work` (which answers through the two functions above), turning anything it throws (no
// memory, a JSON error) into ZELTA_ULC_CORE_ERR_INTERNAL: nothing may unwind into ctypes.
template <class Work>
int16_t guarded(char *out, size_t out_size, Work work) {
    if (out == nullptr || out_size == 0) return ZELTA_ULC_CORE_ERR_ARGUMENT;
    try {
        return work();
    } catch (...) {
        return failure(ZELTA_ULC_CORE_ERR_INTERNAL, "the core failed unexpectedly (out of memory?)", out, out_size);
    }
}

// The key a caller passed, as cardwork holds keys; false for a data_len past 8 or derive not 0 or 1.
bool given_key(const ZeltaUlcCoreKey &in, cardwork::GivenKey &out);

// Selects the card afresh, as a command of ulc meets it when it opens the reader: an earlier
// authentication (or a refusal that left the card silent) must not change what a job sees.
// 0, or the status to return (`out` answered).
int16_t fresh_selection(ReaderInstance reader, char *out, size_t out_size);

// A card's two keys for a change from `current` to `next`, by cardwork's two-keys setup (the
// same-key refusal before and after the UID, and with `refuse_published` the refusal of a
// published new key, named `next_name` in the sentence), on a fresh selection. 0, or the status
// to return (`out` answered).
int16_t two_keys(ReaderInstance reader, const ZeltaUlcCoreKey *current, const ZeltaUlcCoreKey *next,
                 bool refuse_published, const char *next_name, cardwork::KeyPair &keys, char *out, size_t out_size);

// A key change's result as zelta_ulc_core_replace_key answers it, and the status it ends in.
Json key_change_json(const cardwork::KeyChangeResult &r);
int16_t key_change_status(const cardwork::KeyChangeResult &r);

// "04E15C22", as the answers give bytes.
inline std::string hex(const uint8_t *p, size_t n) { return cardwork::hex_bytes(p, n, ""); }

}  // namespace zelta_ulc_core
