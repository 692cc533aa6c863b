// The calling convention of the seven exports, as a program that loads the DLL at run time meets
// it: every function is looked up with GetProcAddress and called the way a cdecl caller calls
// (arguments pushed, the call, the caller's own clean-up afterwards). On i686 the stack pointer
// must be exactly where it was before the call: a stdcall function pops its own arguments
// ("ret N"), which leaves the stack pointer 4 bytes per argument higher, and a caller that cleans
// up as well then runs on a corrupted stack. x86-64 Windows has one convention only; there the
// same calls run through the same table and the stack pointer is checked all the same.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "scripted_driver.h"
#include "zelta_mifulc_ex.h"

// Calls fn with the n (at most 4) argument words of args as a cdecl caller does; *ret gets the
// function's return register. Returns the stack pointer after the call minus the stack pointer
// just before it, before the caller's clean-up: 0 when the callee left its arguments alone.
extern "C" intptr_t zelta_call_measured(FARPROC fn, const uintptr_t *args, uint32_t n, uintptr_t *ret);

#if defined(__i386__)
// cdecl: arguments at 8(%ebp) ... 20(%ebp). %ebx, %esi, %edi and %ebp survive any callee in
// either convention, so %ebx holds the stack pointer across the call and %ebp restores ours.
__asm__(R"(
    .text
    .globl _zelta_call_measured
_zelta_call_measured:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  12(%ebp), %esi
    movl  16(%ebp), %ecx
1:  testl %ecx, %ecx
    jz    2f
    decl  %ecx
    pushl (%esi,%ecx,4)
    jmp   1b
2:  movl  %esp, %ebx
    call  *8(%ebp)
    movl  %esp, %ecx
    subl  %ebx, %ecx
    movl  20(%ebp), %edi
    movl  %eax, (%edi)
    movl  %ecx, %eax
    leal  -12(%ebp), %esp
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
)");
#elif defined(__x86_64__)
// Microsoft x64: fn, args, n, ret in %rcx, %rdx, %r8, %r9; the first four arguments in %rcx,
// %rdx, %r8, %r9 with 32 bytes of shadow space above the return address. %rbx, %rsi, %rdi and
// %rbp are callee-saved.
__asm__(R"(
    .text
    .globl zelta_call_measured
zelta_call_measured:
    pushq %rbp
    movq  %rsp, %rbp
    pushq %rbx
    pushq %rsi
    pushq %rdi
    subq  $40, %rsp
    movq  %rcx, %rax
    movq  %rdx, %rsi
    movq  %r9, %rdi
    movq  0(%rsi), %rcx
    movq  8(%rsi), %rdx
    movq  16(%rsi), %r8
    movq  24(%rsi), %r9
    movq  %rsp, %rbx
    call  *%rax
    movq  %rsp, %rcx
    subq  %rbx, %rcx
    movq  %rax, (%rdi)
    movq  %rcx, %rax
    leaq  -24(%rbp), %rsp
    popq  %rdi
    popq  %rsi
    popq  %rbx
    popq  %rbp
    ret
)");
#else
#  error "an x86 Windows target is needed"
#endif

namespace {

constexpr Status kDriverStatus = -12345;

struct ExportCall {
    const char *name;      // the export, and the case's name without the common prefix
    uint32_t arg_count;
    uintptr_t args[4];
};

// The case's name in gtest's output instead of its bytes.
void PrintTo(const ExportCall &c, std::ostream *os) { *os << c.name; }

uint8_t g_page[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
uint8_t g_key[16] = {};
uint8_t g_rnd_a[8] = {}, g_rnd_b[8] = {};
UlcAuthContext g_ctx = {};

uintptr_t word(const void *p) { return reinterpret_cast<uintptr_t>(p); }
const uintptr_t kReader = 0x5A5A5A5A;

// Every argument given and valid: each call reaches the scripted driver, whose status comes back.
const ExportCall kCalls[] = {
    {.name = "ZELTAx_MifUlC_Read", .arg_count = 3, .args = {kReader, 0x04, word(g_page)}},
    {.name = "ZELTAx_MifUlC_Write4", .arg_count = 3, .args = {kReader, 0x04, word(g_page)}},
    {.name = "ZELTAx_MifUlC_Write", .arg_count = 3, .args = {kReader, 0x04, word(g_page)}},
    {.name = "ZELTAx_MifUlC_ChangeKey", .arg_count = 2, .args = {kReader, word(g_key)}},
    {.name = "ZELTAx_MifUlC_Authenticate", .arg_count = 2, .args = {kReader, word(g_key)}},
    {.name = "ZELTAx_MifUlC_AuthenticateStep1", .arg_count = 3, .args = {kReader, word(&g_ctx), word(g_rnd_b)}},
    {.name = "ZELTAx_MifUlC_AuthenticateStep2",
     .arg_count = 4,
     .args = {kReader, word(&g_ctx), word(g_rnd_b), word(g_rnd_a)}},
};

class CdeclCall : public ::testing::TestWithParam<ExportCall> {
protected:
    void SetUp() override {
        scripted_reset();
        module_ = LoadLibraryA("zelta_mifulc_ex.dll");
        ASSERT_NE(module_, nullptr) << "LoadLibrary failed, error " << GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    HMODULE module_ = nullptr;
};

TEST_P(CdeclCall, LeavesTheStackPointerWhereTheCallerHadIt) {
    const ExportCall &c = GetParam();
    FARPROC fn = GetProcAddress(module_, c.name);
    ASSERT_NE(fn, nullptr) << c.name << " is not exported under its plain name";
    scripted_push_status(kDriverStatus);

    uintptr_t ret = 0;
    const intptr_t moved = zelta_call_measured(fn, c.args, c.arg_count, &ret);
    EXPECT_EQ(moved, 0) << c.name << " moved the stack pointer by " << moved << " bytes: it pops its own "
                        << "arguments (stdcall), while the header declares the C default (cdecl)";
    EXPECT_EQ(static_cast<Status>(ret & 0xFFFF), kDriverStatus) << "the call did not reach the driver";
    ASSERT_GE(scripted_frame_count(), 1u);
    EXPECT_EQ(scripted_frame(0)->reader, reinterpret_cast<ReaderInstance>(kReader)) << "arguments arrived shifted";
}

INSTANTIATE_TEST_SUITE_P(Seven, CdeclCall, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<ExportCall> &info) {
                             return std::string(info.param.name).substr(std::strlen("ZELTAx_MifUlC_"));
                         });

}  // namespace
