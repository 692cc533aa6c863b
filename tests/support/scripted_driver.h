/*
 * A scripted stand-in for zeltacore_ex: it records every call the library makes and plays back
 * the statuses and answers that a test lays out, in order. C interface, so that it works the
 * same linked into a test and built as zeltacore_ex.dll behind the real DLL boundary.
 */
#ifndef SCRIPTED_DRIVER_H
#define SCRIPTED_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include "zelta_mifulc_ex.h"

#if defined(_WIN32) && defined(SCRIPTED_DRIVER_DLL)
#  if defined(ZELTACORE_EX_BUILDING)
#    define SCRIPTED_API __declspec(dllexport)
#  else
#    define SCRIPTED_API __declspec(dllimport)
#  endif
#else
#  define SCRIPTED_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The status returned when the script has no answer left for an exchange. */
#define SCRIPTED_EXHAUSTED ((Status)-999)
#define SCRIPTED_MAX_FRAME 256
#define SCRIPTED_MAX_CALLS 64

/* What one exchange call received. */
typedef struct ScriptedFrame {
    ReaderInstance reader;
    uint8_t sent[SCRIPTED_MAX_FRAME]; /* the first send_count bytes of the frame, as passed */
    uint16_t send_count;
    uint16_t capacity;                /* *answer_len on entry (0 when the pointer was null) */
    int same_buffer;                  /* the answer buffer was the frame buffer */
    int answer_len_null;
    int32_t options;
    int32_t timeout;
} ScriptedFrame;

/* Forgets the script and the record. */
SCRIPTED_API void scripted_reset(void);

/* Next exchange: return `status`; when it is 0, copy `answer_size` bytes of `answer` into the
 * answer buffer (the test includes two CRC_A bytes when it wants a well-formed answer) and set
 * the receive length to `reported_len`. With a non-zero status nothing is written unless
 * write_on_failure is set, in which case the bytes and the length are written all the same. */
SCRIPTED_API void scripted_push_exchange(Status status, const uint8_t *answer, uint16_t answer_size,
                                         uint16_t reported_len, int write_on_failure);
/* Next exchange: status 0 and an answer of `size` bytes, two (unchecked) CRC_A bytes appended. */
SCRIPTED_API void scripted_push_answer(const uint8_t *answer, uint16_t size);
/* Next exchange: this status, nothing written. */
SCRIPTED_API void scripted_push_status(Status status);
/* Next re-select: this status (with none scripted, a re-select returns 0). */
SCRIPTED_API void scripted_push_select(Status status);

SCRIPTED_API size_t scripted_frame_count(void);
SCRIPTED_API const ScriptedFrame *scripted_frame(size_t index);
SCRIPTED_API size_t scripted_select_count(void);
/* The arguments of the last re-select. */
SCRIPTED_API void scripted_last_select(ReaderInstance *reader, int32_t *mode, int32_t *flags);

#ifdef __cplusplus
}
#endif

#endif /* SCRIPTED_DRIVER_H */
