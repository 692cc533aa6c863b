// Clearing secrets in a way the compiler cannot remove.
#pragma once

#include <cstddef>

// Overwrites n bytes at p with zero; never optimised away.
void secure_wipe(void *p, std::size_t n);

// Compares n bytes without an early exit; true when equal.
bool equal_constant_time(const unsigned char *a, const unsigned char *b, std::size_t n);
