// The library never touches the heap: this program replaces malloc, calloc, realloc, free (and
// the aligned forms) with counting versions, and each of the seven functions runs with the
// counter open, on a path that succeeds and on one that fails. The scripted driver allocates
// nothing, so every count is the library's. The first Authenticate of each case (each case is
// its own process) also seeds the generator, so seeding is counted too.
#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <functional>
#include <string>

#include "card_layout.h"
#include "case_name.h"
#include "scripted_driver.h"
#include "zelta_mifulc_ex.h"
#include "zelta_mifulc_ex_context.h"
#include "zeltacore_ex.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int> g_calls{0};

void note() {
    if (g_counting.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
}

// Heap calls made while `call` runs.
int heap_calls_during(const std::function<void()> &call) {
    g_calls = 0;
    g_counting = true;
    call();
    g_counting = false;
    return g_calls.load();
}

}  // namespace

extern "C" {
void *malloc(size_t size) {
    note();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    note();
    return __libc_calloc(count, size);
}
void *realloc(void *p, size_t size) {
    note();
    return __libc_realloc(p, size);
}
void free(void *p) {
    if (p != nullptr) note();
    __libc_free(p);
}
void *memalign(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    note();
    *out = __libc_memalign(alignment, size);
    return *out == nullptr ? ENOMEM : 0;
}
}

namespace {

ReaderInstance const kReader = reinterpret_cast<ReaderInstance>(static_cast<uintptr_t>(0x1234));
constexpr std::array<uint8_t, 16> kKey = card_layout::kFactoryKey;

void push_authenticate_answers() {
    uint8_t first[9] = {0xAF, 1, 2, 3, 4, 5, 6, 7, 8};
    scripted_push_answer(first, sizeof first);
    uint8_t last[9] = {0x00, 8, 7, 6, 5, 4, 3, 2, 1};  // a proof that fails: the path runs to the end
    scripted_push_answer(last, sizeof last);
}

struct Case {
    const char *name;
    std::function<void()> script;  // laid out before counting starts
    std::function<void()> call;
};

UlcAuthContext g_ctx;
uint8_t g_block[16];
uint8_t g_rnd_b[8];
const uint8_t g_rnd_a[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};

const uint8_t kPages[16] = {0};
const uint8_t kSixteen[16] = {0};

Case cases[] = {
    {.name = "ReadSucceeds", .script = [] { scripted_push_answer(kPages, 16); },
     .call = [] { ZELTAx_MifUlC_Read(kReader, 4, g_block); }},
    {.name = "ReadWrongLength", .script = [] { scripted_push_answer(kPages, 15); },
     .call = [] { ZELTAx_MifUlC_Read(kReader, 4, g_block); }},
    {.name = "Write4Ack", .script = [] { scripted_push_status(ULC_DRV_WRITE_COMPLETE); },
     .call = [] { ZELTAx_MifUlC_Write4(kReader, 4, kSixteen); }},
    {.name = "Write4DriverFails", .script = [] { scripted_push_status(ZELTACORE_ERR_NO_ANSWER); },
     .call = [] { ZELTAx_MifUlC_Write4(kReader, 4, kSixteen); }},
    {.name = "WriteFourPages",
     .script = [] {
         for (int i = 0; i < 4; ++i) scripted_push_status(ULC_DRV_WRITE_COMPLETE);
     },
     .call = [] { ZELTAx_MifUlC_Write(kReader, 4, kSixteen); }},
    {.name = "ChangeKeyFourPages",
     .script = [] {
         for (int i = 0; i < 4; ++i) scripted_push_status(ULC_DRV_WRITE_COMPLETE);
     },
     .call = [] { ZELTAx_MifUlC_ChangeKey(kReader, kKey.data()); }},
    {.name = "ChangeKeyFailsOnThirdPage",
     .script = [] {
         scripted_push_status(ULC_DRV_WRITE_COMPLETE);
         scripted_push_status(ULC_DRV_WRITE_COMPLETE);
         scripted_push_status(ZELTACORE_ERR_CRC);
     },
     .call = [] { ZELTAx_MifUlC_ChangeKey(kReader, kKey.data()); }},
    {.name = "AuthenticateFirstUseSeedsAndRunsBothFrames", .script = push_authenticate_answers,
     .call = [] { ZELTAx_MifUlC_Authenticate(kReader, kKey.data()); }},
    {.name = "AuthenticateReselectFails", .script = [] { scripted_push_select(ZELTACORE_ERR_NO_CARD); },
     .call = [] { ZELTAx_MifUlC_Authenticate(kReader, kKey.data()); }},
    {.name = "Step1Succeeds",
     .script = [] {
         uint8_t first[9] = {0xAF, 1, 2, 3, 4, 5, 6, 7, 8};
         scripted_push_answer(first, sizeof first);
     },
     .call = [] { ZELTAx_MifUlC_AuthenticateStep1(kReader, &g_ctx, g_rnd_b); }},
    {.name = "Step1BadCode",
     .script = [] {
         uint8_t first[9] = {0x00, 1, 2, 3, 4, 5, 6, 7, 8};
         scripted_push_answer(first, sizeof first);
     },
     .call = [] { ZELTAx_MifUlC_AuthenticateStep1(kReader, &g_ctx, g_rnd_b); }},
    {.name = "Step2ChecksProof",
     .script = [] {
         uint8_t last[9] = {0x00, 8, 7, 6, 5, 4, 3, 2, 1};
         scripted_push_answer(last, sizeof last);
     },
     .call = [] { ZELTAx_MifUlC_AuthenticateStep2(kReader, &g_ctx, g_rnd_b, g_rnd_a); }},
    {.name = "Step2Refused", .script = [] { scripted_push_status(ULC_DRV_AUTH_DENIED); },
     .call = [] { ZELTAx_MifUlC_AuthenticateStep2(kReader, &g_ctx, g_rnd_b, g_rnd_a); }},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class NoHeap : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        scripted_reset();
        zelta_ulc_prepare_context(&g_ctx, kKey.data());
    }
};

TEST_P(NoHeap, CallMakesNoHeapCall) {
    GetParam().script();
    EXPECT_EQ(heap_calls_during(GetParam().call), 0);
    EXPECT_GT(scripted_frame_count() + scripted_select_count(), 0u) << "the call did reach the driver";
}

INSTANTIATE_TEST_SUITE_P(SevenFunctions, NoHeap, ::testing::ValuesIn(cases),
                         CaseName{});

// Without this the cases above would pass just as well with an interposer that never runs.
TEST(NoHeapCounter, SeesAllocationsMadeInTheWindow) {
    EXPECT_EQ(heap_calls_during([] {
                  void *volatile p = std::malloc(24);
                  std::free(p);
                  void *volatile q = std::calloc(2, 8);
                  q = std::realloc(q, 64);
                  std::free(q);
              }),
              5);
    EXPECT_GE(heap_calls_during([] { delete new std::string(100, 'x'); }), 2) << "operator new goes through malloc";
}

}  // namespace
