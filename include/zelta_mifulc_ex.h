/*
 * zelta_mifulc_ex: MIFARE Ultralight C cards through a zeltacore_ex reader.
 *
 * Seven plain functions over caller buffers. Every one takes the reader first
 * and returns a Status; 0 is success, anything else a failure. Buffers have
 * fixed sizes (written in the signatures); no length is passed with them.
 * An output buffer is written only when the call succeeds.
 *
 * Threads: the page and key functions keep no state. ZELTAx_MifUlC_Authenticate
 * draws the reader's challenge from a process-wide generator, which is guarded
 * by a lock, so it may be called from several threads at once.
 *
 * Side channels: the triple-DES inside is table-based and is not
 * constant-time; its timing may depend on the key and the data.
 *
 * Calling convention: the functions use the C compiler's default, which on
 * 32-bit Windows is cdecl (the caller removes the arguments), and the DLL
 * exports them undecorated. A caller that declares them stdcall (WINAPI,
 * a VB6 or Delphi "stdcall" declaration) removes nothing, and its stack
 * pointer drifts by the arguments' size with every call: declare them cdecl.
 * The structures below have the same size and layout on 32- and 64-bit
 * builds; only ReaderInstance, a pointer, is 4 bytes on 32-bit and 8 on 64-bit.
 */
#ifndef ZELTA_MIFULC_EX_H
#define ZELTA_MIFULC_EX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZELTA_MIFULC_EX_BUILDING)
#    define ZELTA_MIFULC_API __declspec(dllexport)
#  elif defined(ZELTA_MIFULC_EX_STATIC)
#    define ZELTA_MIFULC_API
#  else
#    define ZELTA_MIFULC_API __declspec(dllimport)
#  endif
#else
#  define ZELTA_MIFULC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of one reader, issued by the driver; passed through unchanged. */
typedef void *ReaderInstance;

/* Result of every function: 0 success, any other value a failure. */
typedef int16_t Status;

/* Values the library produces. */
enum {
    ULC_OK = 0,                       /* success */
    ULC_ERR_AUTH_REFUSED = -4,        /* the card refused the reader's answer in the authentication */
    ULC_ERR_BAD_RESPONSE_CODE = -6,   /* the card's answer to AUTHENTICATE did not begin with 0xAF */
    ULC_ERR_CARD_PROOF = -10,         /* the card's last answer does not prove that it holds the key */
    ULC_ERR_LENGTH = -12,             /* an answer shorter than its CRC_A, or not the length its command needs */
    ULC_ERR_NULL_BUFFER = -248        /* a required pointer was null; nothing was sent to the card */
};

/* Driver values the library interprets; every other driver value reaches the caller unchanged. */
enum {
    ULC_DRV_WRITE_COMPLETE = -2,      /* the card answered a WRITE with ACK: the write counts as done */
    ULC_DRV_AUTH_DENIED = -22         /* the card answered with NAK; for the second authentication frame: refused */
};

/* One expanded DES key: round keys 1..16 (two packed words each), then 16..1. */
typedef struct DesKeySchedule {
    uint32_t encrypt_keys[32];
    uint32_t decrypt_keys[32];
} DesKeySchedule;

/* Two- or three-key triple-DES (EDE): schedules of K1, K2 and K3. */
typedef struct TdesContext {
    DesKeySchedule ks1;
    DesKeySchedule ks2;
    DesKeySchedule ks3;
} TdesContext;

/* The authentication context that the step functions share: keys, then the CBC chaining value. */
typedef struct UlcAuthContext {
    TdesContext tdes;
    uint8_t iv[8];
} UlcAuthContext;

/* Reads four pages from `page` on (the card rolls over past its last page).
 * Copies the 16 bytes to `data` when it is not null; with null the READ is still sent. */
ZELTA_MIFULC_API Status ZELTAx_MifUlC_Read(ReaderInstance reader, uint8_t page, uint8_t data[16]);

/* Writes one page. A null `data` gives ULC_ERR_NULL_BUFFER and sends nothing. */
ZELTA_MIFULC_API Status ZELTAx_MifUlC_Write4(ReaderInstance reader, uint8_t page, const uint8_t data[4]);

/* Writes pages first_page .. first_page+3 (mod 256) in rising order; stops at the first
 * page that fails and returns its status (the pages before it stay written). */
ZELTA_MIFULC_API Status ZELTAx_MifUlC_Write(ReaderInstance reader, uint8_t first_page, const uint8_t data[16]);

/* Writes a new 16-byte key (K1 then K2) into key pages 0x2C..0x2F, each half byte-reversed,
 * in the clear. Stops at the first failing page, which can leave a mixed key on the card.
 * A null `key` gives ULC_ERR_NULL_BUFFER and sends nothing. */
ZELTA_MIFULC_API Status ZELTAx_MifUlC_ChangeKey(ReaderInstance reader, const uint8_t key[16]);

/* Re-selects the card and runs the whole three-pass mutual authentication with `key`.
 * A null `key` gives ULC_ERR_NULL_BUFFER and sends nothing. */
ZELTA_MIFULC_API Status ZELTAx_MifUlC_Authenticate(ReaderInstance reader, const uint8_t key[16]);

/* First half: sends AUTHENTICATE, writes RndB = D(C0) xor ctx->iv to `rnd_b` and sets ctx->iv = C0.
 * On failure neither `ctx` nor `rnd_b` changes. `ctx` must be prepared (keys set, iv zero);
 * see zelta_mifulc_ex_context.h. Null pointers give ULC_ERR_NULL_BUFFER. */
ZELTA_MIFULC_API Status ZELTAx_MifUlC_AuthenticateStep1(ReaderInstance reader, UlcAuthContext *ctx,
                                                        uint8_t rnd_b[8]);

/* Second half: sends 0xAF C1 C2 for `rnd_a` and the `rnd_b` of Step1, then checks the card's proof.
 * ctx->iv holds C2 afterwards, whatever the result. Null pointers give ULC_ERR_NULL_BUFFER. */
ZELTA_MIFULC_API Status ZELTAx_MifUlC_AuthenticateStep2(ReaderInstance reader, UlcAuthContext *ctx,
                                                        const uint8_t rnd_b[8], const uint8_t rnd_a[8]);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(Status) == 2, "Status is 16-bit");
static_assert(sizeof(DesKeySchedule) == 256, "DesKeySchedule is 64 words");
static_assert(sizeof(TdesContext) == 768, "TdesContext is three schedules");
static_assert(sizeof(UlcAuthContext) == 776, "UlcAuthContext is a TdesContext and an 8-byte iv");
static_assert(offsetof(DesKeySchedule, decrypt_keys) == 128, "decrypt_keys follows encrypt_keys");
static_assert(offsetof(TdesContext, ks2) == 256 && offsetof(TdesContext, ks3) == 512, "ks1, ks2, ks3 in order");
static_assert(offsetof(UlcAuthContext, iv) == 768, "iv follows tdes");
static_assert(sizeof(ReaderInstance) == sizeof(void *), "ReaderInstance is a pointer");
#  if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(ReaderInstance) == 4, "ReaderInstance is 4 bytes on 32-bit Windows");
#  endif
#else
_Static_assert(sizeof(Status) == 2, "Status is 16-bit");
_Static_assert(sizeof(UlcAuthContext) == 776, "UlcAuthContext is a TdesContext and an 8-byte iv");
_Static_assert(offsetof(UlcAuthContext, iv) == 768, "iv follows tdes");
_Static_assert(sizeof(ReaderInstance) == sizeof(void *), "ReaderInstance is a pointer");
#  if defined(_WIN32) && !defined(_WIN64)
_Static_assert(sizeof(ReaderInstance) == 4, "ReaderInstance is 4 bytes on 32-bit Windows");
#  endif
#endif

#endif /* ZELTA_MIFULC_EX_H */
