// Clearing secrets in a way the compiler cannot remove.
#pragma once

#include <cstddef>

namespace ulc {

// Overwrites n bytes at p with zero; never optimised away.
void secure_wipe(void *p, std::size_t n);

// Deeper than any path under the exported functions that handles secrets, yet small enough
// that the caller's own frame plus this one stays well within the stack budget.
inline constexpr std::size_t kStackScrubBytes = 768;

// Clears the kStackScrubBytes of stack below the caller, where the functions it called kept
// their locals and spilled registers (words of a key schedule or of a block half, for
// instance), which no wipe of the caller's own locals reaches.
void secure_wipe_stack_below();

// The same over only the kBytes right below the caller: for a hot path whose callee is known to
// keep all it writes within them (its frame, its spills and the red zone below it), at the cost
// of those bytes rather than of the full depth. Sixteen-byte volatile stores, so that none is
// removed and none becomes a call out of the library or a string instruction with its start-up
// cost.
template <std::size_t kBytes>
__attribute__((noinline, no_sanitize_address)) void secure_wipe_stack_within() {
    static_assert(kBytes % 16 == 0, "whole sixteen-byte chunks");
    typedef unsigned char Chunk __attribute__((vector_size(16)));
    volatile Chunk scrub[kBytes / sizeof(Chunk)];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 64
#elif defined(__clang__)
#pragma clang loop unroll(full)
#endif
    for (volatile Chunk &chunk : scrub) chunk = Chunk{};
}

// Compares n bytes without an early exit; true when equal.
bool equal_constant_time(const unsigned char *a, const unsigned char *b, std::size_t n);

}  // namespace ulc
