#include "scripted_driver.h"

#include <cstring>

#include "zeltacore_ops.h"

namespace {

struct Step {
    Status status;
    uint8_t answer[SCRIPTED_MAX_FRAME];
    uint16_t answer_size;
    uint16_t reported_len;
    int write_on_failure;
};

// Fixed arrays, not containers: the record must not allocate, so that tests that count the
// library's allocations see only the library's.
Step g_steps[SCRIPTED_MAX_CALLS];
size_t g_step_count = 0;
size_t g_next_step = 0;
ScriptedFrame g_frames[SCRIPTED_MAX_CALLS];
size_t g_frame_count = 0;
Status g_selects[SCRIPTED_MAX_CALLS];
size_t g_select_script_count = 0;
size_t g_select_calls = 0;
ReaderInstance g_select_reader = nullptr;
int32_t g_select_mode = -1;
int32_t g_select_flags = -1;

}  // namespace

extern "C" {

void scripted_reset(void) {
    g_step_count = g_next_step = g_frame_count = 0;
    g_select_script_count = g_select_calls = 0;
    g_select_reader = nullptr;
    g_select_mode = g_select_flags = -1;
}

void scripted_push_exchange(Status status, const uint8_t *answer, uint16_t answer_size, uint16_t reported_len,
                            int write_on_failure) {
    if (g_step_count == SCRIPTED_MAX_CALLS || answer_size > SCRIPTED_MAX_FRAME) return;
    Step &s = g_steps[g_step_count++];
    s.status = status;
    s.answer_size = answer_size;
    if (answer_size != 0) std::memcpy(s.answer, answer, answer_size);
    s.reported_len = reported_len;
    s.write_on_failure = write_on_failure;
}

void scripted_push_answer(const uint8_t *answer, uint16_t size) {
    uint8_t with_crc[SCRIPTED_MAX_FRAME];
    if (size + 2 > SCRIPTED_MAX_FRAME) return;
    if (size != 0) std::memcpy(with_crc, answer, size);
    with_crc[size] = 0xC1;  // stand-ins for CRC_A: the library must not look at them
    with_crc[size + 1] = 0xC2;
    scripted_push_exchange(0, with_crc, static_cast<uint16_t>(size + 2), static_cast<uint16_t>(size + 2), 0);
}

void scripted_push_status(Status status) { scripted_push_exchange(status, nullptr, 0, 0, 0); }

void scripted_push_select(Status status) {
    if (g_select_script_count < SCRIPTED_MAX_CALLS) g_selects[g_select_script_count++] = status;
}

size_t scripted_frame_count(void) { return g_frame_count; }

const ScriptedFrame *scripted_frame(size_t index) { return index < g_frame_count ? &g_frames[index] : nullptr; }

size_t scripted_select_count(void) { return g_select_calls; }

void scripted_last_select(ReaderInstance *reader, int32_t *mode, int32_t *flags) {
    if (reader) *reader = g_select_reader;
    if (mode) *mode = g_select_mode;
    if (flags) *flags = g_select_flags;
}

Status ZELTAx_A_Exchange(ReaderInstance reader, uint8_t *frame, uint16_t send_count, uint8_t *answer,
                         uint16_t *answer_len, int32_t options, int32_t timeout_us) {
    if (g_frame_count < SCRIPTED_MAX_CALLS) {
        ScriptedFrame &f = g_frames[g_frame_count++];
        f.reader = reader;
        const uint16_t n = send_count < SCRIPTED_MAX_FRAME ? send_count : SCRIPTED_MAX_FRAME;
        std::memcpy(f.sent, frame, n);
        f.send_count = send_count;
        f.capacity = answer_len ? *answer_len : 0;
        f.answer_len_null = answer_len == nullptr;
        f.same_buffer = frame == answer;
        f.options = options;
        f.timeout = timeout_us;
    }
    if (g_next_step == g_step_count) return SCRIPTED_EXHAUSTED;
    const Step &s = g_steps[g_next_step++];
    if (s.status == 0 || s.write_on_failure) {
        // Like a real driver, never write past the capacity the caller declared.
        const uint16_t cap = answer_len ? *answer_len : 0;
        const uint16_t n = s.answer_size < cap ? s.answer_size : cap;
        if (n != 0) std::memcpy(answer, s.answer, n);
        if (answer_len) *answer_len = s.reported_len;
    }
    return s.status;
}

Status ZELTAx_A_SelectAgain(ReaderInstance reader, int32_t mode, int32_t flags) {
    g_select_reader = reader;
    g_select_mode = mode;
    g_select_flags = flags;
    const size_t i = g_select_calls++;
    return i < g_select_script_count ? g_selects[i] : 0;
}

}  // extern "C"
