// The reader's challenge generator: X9.17 equations on two-key triple-DES, seeded once per process
// from the clock and the executable's handle, with DT read once per call.
#include "random.h"

#include <cstring>

#include "../crypto/block.h"
#include "../crypto/tdes.h"
#include "../crypto/wipe.h"
#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace ulc {

namespace {

constexpr uint32_t kBlock = 8;

// The starting point of V before the stirring. Not a secret: it is public in the binary, the
// same in every process; what makes V unpredictable is the key that the seeding derives.
constexpr uint8_t kInitialV[kBlock] = {0x5A, 0x3C, 0x96, 0xE1, 0x0F, 0x78, 0xC3, 0x2D};

// Process-wide state, all zero at load (static storage, constant-initialised).
uint8_t g_v[kBlock];
TdesContext g_key;
uint32_t g_seeded;

// One lock, held for one whole fill and taken nowhere else. A system lock with a static
// initialiser rather than std::mutex, which would pull libstdc++ into the shared library.
#ifdef _WIN32
SRWLOCK g_lock = SRWLOCK_INIT;
void lock() { AcquireSRWLockExclusive(&g_lock); }
void unlock() { ReleaseSRWLockExclusive(&g_lock); }
#else
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
void lock() { pthread_mutex_lock(&g_lock); }
void unlock() { pthread_mutex_unlock(&g_lock); }
#endif

void store_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A FILETIME as Windows lays it out in memory: the whole 64-bit count little-endian.
void store_filetime(uint8_t p[8], uint64_t ft) {
    store_le32(p, static_cast<uint32_t>(ft));
    store_le32(p + 4, static_cast<uint32_t>(ft >> 32));
}

}  // namespace

void ulc_random_seed() {
    uint8_t seed[16];
    store_filetime(seed, platform_system_time_as_filetime());
    store_le32(seed + 8, platform_module_handle32());
    crc32_compute(seed, 12, seed + 12);

    // K1 = bytes 0-7, K2 = bytes 8-15, K3 = K1 given explicitly.
    tdes_setkey(&g_key, seed, seed + 8, seed);
    std::memcpy(g_v, kInitialV, kBlock);

    // Stir until the CRC of V is not above the time in seconds, both unsigned 32-bit. A failing
    // time() gives 0xFFFFFFFF, which no CRC exceeds: one pass.
    for (;;) {
        tdes_encrypt(&g_key, g_v);
        const uint32_t crc = crc32_compute(g_v, kBlock, nullptr);
        if (crc <= platform_time32()) {
            break;
        }
    }
    secure_wipe(seed, sizeof seed);
}

void ulc_random_fill(ReaderInstance /*reader*/, uint8_t *out, uint32_t count) {
    if (out == nullptr) {
        return;
    }
    lock();
    if (g_seeded == 0) {
        ulc_random_seed();
        g_seeded = 1;  // only once the seeding has finished
    }

    uint8_t i_block[kBlock];  // DT, then I = E(DT), then E(I) for each further block
    uint8_t r[kBlock];
    uint8_t t[kBlock];
    store_filetime(i_block, platform_system_time_as_filetime());

    while (count != 0) {
        tdes_encrypt(&g_key, i_block);
        ulc::block_xor(r, i_block, g_v);
        tdes_encrypt(&g_key, r);  // R = E(I xor V)

        const uint32_t n = count < kBlock ? count : kBlock;
        std::memcpy(out, r, n);
        out += n;
        count -= n;

        ulc::block_xor(t, r, i_block);  // all 8 bytes of R, even when fewer went out
        tdes_encrypt(&g_key, t);
        std::memcpy(g_v, t, kBlock);  // V = E(R xor I)
    }
    unlock();

    secure_wipe(i_block, sizeof i_block);
    secure_wipe(r, sizeof r);
    secure_wipe(t, sizeof t);
}

}  // namespace ulc
