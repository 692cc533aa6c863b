// A platform layer in place of the real one: a clock that counts how often it is read, so that
// a test can tell whether the generator ran at all.
#pragma once

#include <cstdint>

void counting_platform_reset();
// Calls of any of the three platform operations since the last reset.
uint32_t counting_platform_reads();
