// The generator's equations computed again, independently of the library: OpenSSL's triple-DES
// and zlib's CRC-32, fed with the same platform readings the fake platform hands out.
#pragma once

#include <cstdint>
#include <vector>

namespace oracle {

// CRC-32/JAMCRC, as the complement of zlib's CRC-32.
uint32_t jamcrc(const uint8_t *data, uint32_t count);

// The built-in starting value of V, pinned here: it must be the same in every build.
extern const uint8_t kInitialV[8];

class Generator {
public:
    // The seeding from a clock reading, a module handle and the time that every stirring pass
    // reads. Returns the number of passes (at most max_passes).
    uint32_t seed(uint64_t filetime, uint32_t module_handle, uint32_t time, uint32_t max_passes = 1000000);
    // One call with the clock at `dt`.
    std::vector<uint8_t> fill(uint64_t dt, uint32_t count);
    // The CRC of V after each of the first n stirring passes, whatever the time.
    static std::vector<uint32_t> stirring_crcs(uint64_t filetime, uint32_t module_handle, uint32_t n);

private:
    void key(uint64_t filetime, uint32_t module_handle);
    void encrypt(uint8_t block[8]) const;

    uint8_t k1_[8]{}, k2_[8]{};
    uint8_t v_[8]{};
};

}  // namespace oracle
