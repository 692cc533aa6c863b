/*
 * A small C application of the installed package: it opens the stand-in driver's emulated card,
 * reads the UID pages, authenticates with the factory key in two steps and whole, writes and
 * reads back a user page, and checks that a wrong key is refused. One line per step; exit 0
 * only when every step holds.
 */
#include <stdio.h>
#include <string.h>

#include "zelta_mifulc_ex.h"
#include "zelta_mifulc_ex_context.h"
#include "zeltacore_ex.h"

static int failures = 0;

static void check(int ok, const char *what, int status) {
    printf("%-44s %s (status %d)\n", what, ok ? "ok" : "FAILED", status);
    if (!ok) ++failures;
}

static void check_byte(int ok, const char *what, uint8_t byte) {
    printf("%-44s %s (0x%02X)\n", what, ok ? "ok" : "FAILED", byte);
    if (!ok) ++failures;
}

int main(void) {
    /* The card's factory key, K1 then K2. */
    static const uint8_t factory_key[16] = {0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42,
                                            0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F, 0x59, 0x46};
    static const uint8_t wrong_key[16] = {0};
    static const uint8_t page_data[4] = {'Z', 'E', 'L', 'T'};
    char error[256] = "";
    ReaderInstance reader = NULL;

    Status st = ZELTAx_A_Open("emu", &reader, error, sizeof error);
    check(st == 0 && reader != NULL, "open the emulated card", st);
    if (st != 0) {
        fprintf(stderr, "open: %s\n", error);
        return 1;
    }

    /* Pages 0 to 3: UID0-2, BCC0 = 0x88 ^ UID0 ^ UID1 ^ UID2, UID3-6, BCC1 = UID3 ^ ... ^ UID6. */
    uint8_t pages[16] = {0};
    st = ZELTAx_MifUlC_Read(reader, 0x00, pages);
    check(st == ULC_OK, "read pages 0 to 3", st);
    printf("UID %02X%02X%02X%02X%02X%02X%02X\n", pages[0], pages[1], pages[2], pages[4], pages[5], pages[6],
           pages[7]);
    check_byte((0x88 ^ pages[0] ^ pages[1] ^ pages[2]) == pages[3], "UID check byte BCC0", pages[3]);
    check_byte((pages[4] ^ pages[5] ^ pages[6] ^ pages[7]) == pages[8], "UID check byte BCC1", pages[8]);

    UlcAuthContext ctx;
    uint8_t rnd_b[8];
    const uint8_t rnd_a[8] = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};
    zelta_ulc_prepare_context(&ctx, factory_key);
    st = ZELTAx_MifUlC_AuthenticateStep1(reader, &ctx, rnd_b);
    check(st == ULC_OK, "authenticate, first step", st);
    st = ZELTAx_MifUlC_AuthenticateStep2(reader, &ctx, rnd_b, rnd_a);
    check(st == ULC_OK, "authenticate, second step", st);
    memset(&ctx, 0, sizeof ctx);

    st = ZELTAx_MifUlC_Authenticate(reader, factory_key);
    check(st == ULC_OK, "authenticate with the factory key", st);

    st = ZELTAx_MifUlC_Write4(reader, 0x04, page_data);
    check(st == ULC_OK, "write page 4", st);
    st = ZELTAx_MifUlC_Read(reader, 0x04, pages);
    check(st == ULC_OK && memcmp(pages, page_data, sizeof page_data) == 0, "read page 4 back", st);

    st = ZELTAx_MifUlC_Authenticate(reader, wrong_key);
    check(st != ULC_OK, "a wrong key is refused", st);

    st = ZELTAx_A_Close(reader);
    check(st == 0, "close", st);

    printf("%s\n", failures == 0 ? "consumer: all steps passed" : "consumer: FAILED");
    return failures == 0 ? 0 : 1;
}
