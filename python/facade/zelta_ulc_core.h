/*
 * zelta_ulc_core: the card work of cardwork/ (key change, NDEF, audit, personalising) for the
 * Python package, as a handful of C functions that ctypes can call. A thin layer: plain structs
 * and buffers in, a status out, and what happened as one JSON object in the caller's buffer;
 * every rule stays in cardwork/. Not installed with a header: only ctypes calls it.
 *
 * Every function returns 0 or a negative status: the library's and the driver's (zelta_mifulc_ex.h,
 * zeltacore_ex.h), or one of ZELTA_ULC_CORE_STATUSES below. `out` (out_size bytes) then holds a
 * NUL-terminated JSON object: the result on success, and on failure at least "error", a sentence
 * for a person. No key byte is ever written to `out`. When out_size is too small for the object,
 * `out` holds "{}" (if it can) and the status is ZELTA_ULC_CORE_ERR_SPACE, even though the card
 * work was done: give 64 KiB.
 */
#ifndef ZELTA_ULC_CORE_H
#define ZELTA_ULC_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "zelta_mifulc_ex.h"

#define ZELTA_ULC_CORE_API __attribute__((visibility("default")))

/* The facade's own statuses, below every status of the library and the driver: name, value,
 * sentence. One list, from which the enum, the names and the Python package's table come. */
#define ZELTA_ULC_CORE_STATUSES(X)                                                                             \
    X(ZELTA_ULC_CORE_ERR_ARGUMENT, -301, "the Python package called its core wrongly; this is a bug in zelta_ulc") \
    X(ZELTA_ULC_CORE_ERR_SPACE, -302,                                                                          \
      "the answer did not fit the buffer the Python package gave; this is a bug in zelta_ulc")                 \
    X(ZELTA_ULC_CORE_ERR_INPUT, -303, "the input was refused before anything was written to the card")          \
    X(ZELTA_ULC_CORE_ERR_NOT_FORMATTED, -304,                                                                  \
      "the card is not formatted for NDEF: page 3 holds no capability container")                             \
    X(ZELTA_ULC_CORE_ERR_READ_ONLY_TAG, -305,                                                                  \
      "the tag is read-only: its capability container refuses writing; nothing was written")                   \
    X(ZELTA_ULC_CORE_ERR_MALFORMED_TAG, -306,                                                                  \
      "the card's NDEF data area holds something a reader cannot walk; nothing was written")                   \
    X(ZELTA_ULC_CORE_ERR_READ_PROTECTED_TAG, -307,                                                             \
      "the tag's capability container does not let a reader read it without a key")                            \
    X(ZELTA_ULC_CORE_ERR_TOO_BIG, -308, "the message does not fit the card's data area; nothing was written")    \
    X(ZELTA_ULC_CORE_ERR_CHECK, -309,                                                                          \
      "the tag was written and protected, but it does not read back as a phone reads it; run the same call again") \
    X(ZELTA_ULC_CORE_ERR_JOURNAL, -310, "the journal could not be opened, or did not take the card's line")     \
    X(ZELTA_ULC_CORE_ERR_INTERNAL, -311, "the core ran out of memory or failed unexpectedly")

enum {
#define ZELTA_ULC_CORE_ENUM(name, value, sentence) name = value,
    ZELTA_ULC_CORE_STATUSES(ZELTA_ULC_CORE_ENUM)
#undef ZELTA_ULC_CORE_ENUM
};

#ifdef __cplusplus
extern "C" {
#endif

/* A key as ulc's key options name it: the card's key itself, or (derive = 1, ulc's div:) a master
 * key from which the card's key is derived after AN10922 with the card's UID and data_len bytes of
 * data. The facade wipes its copies; the caller wipes this struct. */
typedef struct ZeltaUlcCoreKey {
    uint8_t key[16];  /* K1 then K2, as the library takes keys; or the master key */
    uint8_t derive;   /* 0 or 1 */
    uint8_t data_len; /* 0 to 8 */
    uint8_t data[8];
} ZeltaUlcCoreKey;

/* The resumable key change of `ulc change-key` from `current` to `next`: the same-key refusal
 * (ZELTA_ULC_CORE_ERR_INPUT), the UID read once, then cardwork's safe change. Success: "state" is
 * "done", "already done" or "finished" (a change cut short, now completed), "found" and "holds"
 * name the keys the card held at the start and holds now, "lines" are what ulc prints. Failure:
 * the status that stopped it, "holds", and "lines" as ulc prints to standard error. */
ZELTA_ULC_CORE_API int16_t zelta_ulc_core_replace_key(ReaderInstance reader, const ZeltaUlcCoreKey *current,
                                                      const ZeltaUlcCoreKey *next, char *out, size_t out_size);

/* The records of an NDEF message: "records", a list of {"tnf", "type", "id", "payload" (hex),
 * "kind" (uri, text, mime, other), and "uri", or "lang", "text", "encoding", or "mime_type", or
 * "problem" where they apply}. ZELTA_ULC_CORE_ERR_INPUT for a malformed message. */
ZELTA_ULC_CORE_API int16_t zelta_ulc_core_ndef_parse(const uint8_t *message, size_t length, char *out,
                                                     size_t out_size);

/* One record to build: kind 1 a URI (value), 2 a text (value in UTF-8, lang an IANA tag), 3 a MIME
 * record (value its type "type/subtype", payload its bytes). Unused fields may be null. */
typedef struct ZeltaUlcCoreRecord {
    int32_t kind;
    const char *value;
    size_t value_length;
    const char *lang;
    size_t lang_length;
    const uint8_t *payload;
    size_t payload_length;
} ZeltaUlcCoreRecord;
enum { ZELTA_ULC_CORE_URI = 1, ZELTA_ULC_CORE_TEXT = 2, ZELTA_ULC_CORE_MIME = 3 };

/* The message of `records` as cardwork builds it, in message[capacity] (*length bytes).
 * ZELTA_ULC_CORE_ERR_INPUT, with "error" and "record" (its index), for a record that cannot be
 * built; ZELTA_ULC_CORE_ERR_TOO_BIG when the message is longer than the card holds. */
ZELTA_ULC_CORE_API int16_t zelta_ulc_core_ndef_encode(const ZeltaUlcCoreRecord *records, size_t count,
                                                      uint8_t *message, size_t capacity, size_t *length, char *out,
                                                      size_t out_size);

/* The tag's message: "message" (hex) and its "records" as zelta_ulc_core_ndef_parse gives them;
 * an empty tag has none. A refused or failed READ: its status and "page". */
ZELTA_ULC_CORE_API int16_t zelta_ulc_core_ndef_read(ReaderInstance reader, char *out, size_t out_size);

/* Writes `message` (a whole NDEF message) into the tag, only the pages that change, as `ulc ndef
 * write` does. With `protect_with` (then `current` is the key the card holds now): the one safe
 * step of `ulc ndef write --protect` (which refuses a published key for the tag, as any audit
 * tries those first: ZELTA_ULC_CORE_ERR_INPUT): the message, protection from page 3 on, the
 * key change to `protect_with`, and a look at the tag without a key. "planned": the page writes
 * the message needed (0: the card held it); with protection also "protection_written", "key" (as
 * zelta_ulc_core_replace_key's result) and "records" of the look. */
ZELTA_ULC_CORE_API int16_t zelta_ulc_core_ndef_write(ReaderInstance reader, const uint8_t *message, size_t length,
                                                     const ZeltaUlcCoreKey *current,
                                                     const ZeltaUlcCoreKey *protect_with, char *out, size_t out_size);

/* The audit of `ulc audit`, READs and authentications only, trying the built-in keys and then
 * keys[count] (named "keys[0]", "keys[1]", ...; a derived one as this card's key), from a fresh
 * selection. The object of `ulc audit --json`: "findings" [{"id", "severity", "finding",
 * "advice"}], "key" {"opens", "name", "user"}, "keys_tried", "high". */
ZELTA_ULC_CORE_API int16_t zelta_ulc_core_audit(ReaderInstance reader, const ZeltaUlcCoreKey *keys, size_t count,
                                                char *out, size_t out_size);

/* Personalises the card in `reader` after the recipe: `recipe` is its JSON text (length bytes)
 * and `folder` the folder that relative key files are taken from, or (recipe null) `folder` is
 * the recipe file's path. With `journal` (a path, or null), the card is checked against it and its
 * line appended, as `ulc personalise --journal`. Returns 0 whenever the card was looked at: the
 * outcome is {"result" (issued, already issued, refused, failed), "uid", "key_version", "step",
 * "status" (or null), "reason", "recognised", "resumed"}. A recipe that does not parse:
 * ZELTA_ULC_CORE_ERR_INPUT, before the card is touched. */
ZELTA_ULC_CORE_API int16_t zelta_ulc_core_personalise(ReaderInstance reader, const char *recipe, size_t length,
                                                      const char *folder, const char *journal, char *out,
                                                      size_t out_size);

#ifdef __cplusplus
}
#endif

#endif /* ZELTA_ULC_CORE_H */
