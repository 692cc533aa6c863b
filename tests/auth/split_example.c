/* The README's split authentication, in C as an application would write it; the end-to-end test
 * runs it against the emulated card. */
#include "split_example.h"

#include "zelta_mifulc_ex.h"
#include "zelta_mifulc_ex_context.h"
#include "zeltacore_ex.h"

/* Stores through a volatile pointer stay, where a memset before return may be dropped. */
static void wipe(void *p, size_t n) {
    volatile uint8_t *v = (volatile uint8_t *)p;
    while (n--) *v++ = 0;
}

Status split_authenticate(ReaderInstance reader, const uint8_t key[16], const uint8_t rnd_a[8]) {
    UlcAuthContext ctx;
    uint8_t rnd_b[8];
    Status s;

    zelta_ulc_prepare_context(&ctx, key);    /* K1, K2, K3 = K1; iv = 0 */
    s = ZELTAx_A_SelectAgain(reader, 0, 0);  /* the step functions do not re-select */
    if (s == 0) s = ZELTAx_MifUlC_AuthenticateStep1(reader, &ctx, rnd_b);
    if (s == 0) s = ZELTAx_MifUlC_AuthenticateStep2(reader, &ctx, rnd_b, rnd_a);

    wipe(&ctx, sizeof ctx);  /* it holds the expanded key */
    wipe(rnd_b, sizeof rnd_b);
    return s;
}
