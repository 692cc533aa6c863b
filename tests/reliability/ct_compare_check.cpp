// Runs under valgrind memcheck: the card's proof and the expected rot(RndA) are marked undefined,
// as constant-time checkers do, so that any branch or memory index that depends on their bytes
// is reported ("conditional jump depends on uninitialised value") and fails the run.
//   ct_compare_check library   the library's comparison, on equal inputs and on inputs that
//                              differ in each byte in turn; must run clean
//   ct_compare_check early-exit  a comparison that stops at the first difference; must be
//                              reported, which shows that the check can fail at all
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "crypto/wipe.h"

// The library's internals under test.
using namespace ulc;

namespace {

constexpr std::size_t kBlock = 8;

__attribute__((noinline)) bool early_exit_equal(const unsigned char *a, const unsigned char *b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const bool early_exit = argc > 1 && std::strcmp(argv[1], "early-exit") == 0;
    if (RUNNING_ON_VALGRIND == 0) {
        std::fprintf(stderr, "ct_compare_check proves nothing outside valgrind\n");
        return 2;
    }
    int mismatches = 0;
    for (std::size_t differing = 0; differing <= kBlock; ++differing) {
        unsigned char proof[kBlock] = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F};
        unsigned char expected[kBlock];
        std::memcpy(expected, proof, kBlock);
        if (differing < kBlock) expected[differing] ^= 0x40;  // kBlock: the two are equal
        VALGRIND_MAKE_MEM_UNDEFINED(proof, kBlock);
        VALGRIND_MAKE_MEM_UNDEFINED(expected, kBlock);
        bool equal = early_exit ? early_exit_equal(proof, expected, kBlock)
                                : equal_constant_time(proof, expected, kBlock);
        // Only the one-bit verdict may be looked at; it is public.
        VALGRIND_MAKE_MEM_DEFINED(&equal, sizeof equal);
        if (equal != (differing == kBlock)) ++mismatches;
    }
    if (mismatches != 0) {
        std::fprintf(stderr, "%d wrong verdicts\n", mismatches);
        return 1;
    }
    return 0;
}
