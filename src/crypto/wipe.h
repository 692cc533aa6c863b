// Clearing secrets in a way the compiler cannot remove.
#pragma once

#include <cstddef>

// Overwrites n bytes at p with zero; never optimised away.
void secure_wipe(void *p, std::size_t n);

// Clears the stack below the caller, where the functions it called kept their locals and
// spilled registers (words of a key schedule or of a block half, for instance), which no
// wipe of the caller's own locals reaches.
void secure_wipe_stack_below();

// Compares n bytes without an early exit; true when equal.
bool equal_constant_time(const unsigned char *a, const unsigned char *b, std::size_t n);
