/*
 * A Windows application of the installed package. It has no card: it checks the calls that the
 * library answers before it reaches the driver, and prepares a context with the helper.
 * Exit 0 when all hold.
 */
#include <stdio.h>
#include <string.h>

#include "zelta_mifulc_ex.h"
#include "zelta_mifulc_ex_context.h"

int main(void) {
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const uint8_t zero_iv[8] = {0};
    int failures = 0;

    Status st = ZELTAx_MifUlC_Write4(NULL, 0x04, NULL);
    printf("Write4 with no data: %d\n", st);
    failures += st != ULC_ERR_NULL_BUFFER;
    st = ZELTAx_MifUlC_ChangeKey(NULL, NULL);
    printf("ChangeKey with no key: %d\n", st);
    failures += st != ULC_ERR_NULL_BUFFER;

    UlcAuthContext ctx;
    memset(&ctx, 0xA5, sizeof ctx);
    zelta_ulc_prepare_context(&ctx, key);
    const int iv_cleared = memcmp(ctx.iv, zero_iv, sizeof zero_iv) == 0;
    printf("context prepared, chaining value cleared: %s\n", iv_cleared ? "yes" : "no");
    failures += !iv_cleared;

    printf("%s\n", failures == 0 ? "win_consumer: all steps passed" : "win_consumer: FAILED");
    return failures == 0 ? 0 : 1;
}
