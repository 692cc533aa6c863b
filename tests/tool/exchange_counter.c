/* Preloaded into ulc: counts the driver's exchanges and re-selections and writes the counts
 * ("exchanges N\nselections M\n", then "writes W" and the pages of those WRITEs in the order sent,
 * "pages P P ...") to the file that ULC_COUNT_FILE names when the program ends.
 * ULC_FAIL_EXCHANGE=N makes the Nth exchange fail with "no answer" without reaching the card;
 * ULC_LOSE_EXCHANGE=N lets the Nth reach the card and loses its answer (a card pulled just after
 * it took the frame); ULC_FAIL_STATUS=S gives both the status S instead of "no answer" (-102 for
 * a garbled answer, say). ULC_SIGNAL_EXCHANGE=N raises SIGTERM before the Nth, SIGINT and SIGHUP
 * after it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void *ReaderInstance;
typedef int32_t Status;
typedef Status (*ExchangeFn)(ReaderInstance, uint8_t *, uint16_t, uint8_t *, uint16_t *, int32_t, int32_t);
typedef Status (*SelectFn)(ReaderInstance, int32_t, int32_t);

static unsigned long exchanges, selections, writes;
/* The pages of the first WRITEs, in the order they were sent (WRITE is 0xA2 PAGE DATA). */
static unsigned char written[256];

/* dlsym gives an object pointer; ISO C converts it to a function pointer only through memory. */
static void find_next(const char *name, void *fn, size_t size) {
    void *p = dlsym(RTLD_NEXT, name);
    memcpy(fn, &p, size);
}

static unsigned long env_number(const char *name) {
    const char *v = getenv(name);
    return v ? strtoul(v, NULL, 10) : 0;
}

__attribute__((visibility("default"))) Status ZELTAx_A_Exchange(ReaderInstance reader, uint8_t *frame,
                                                                uint16_t send_count, uint8_t *answer,
                                                                uint16_t *answer_len, int32_t options,
                                                                int32_t timeout_us) {
    static ExchangeFn next;
    if (!next) find_next("ZELTAx_A_Exchange", &next, sizeof next);
    ++exchanges;
    if (send_count >= 2 && frame[0] == 0xA2) {
        if (writes < sizeof written) written[writes] = frame[1];
        ++writes;
    }
    if (exchanges == env_number("ULC_SIGNAL_EXCHANGE")) raise(SIGTERM);
    const char *fail_status = getenv("ULC_FAIL_STATUS");
    const Status failed = fail_status ? (Status)strtol(fail_status, NULL, 10) : -101; /* ZELTACORE_ERR_NO_ANSWER */
    if (exchanges == env_number("ULC_FAIL_EXCHANGE")) return failed;
    const Status s = next(reader, frame, send_count, answer, answer_len, options, timeout_us);
    if (exchanges == env_number("ULC_LOSE_EXCHANGE")) return failed;
    if (exchanges == env_number("ULC_SIGNAL_EXCHANGE")) {
        raise(SIGINT);
        raise(SIGHUP);
    }
    return s;
}

__attribute__((visibility("default"))) Status ZELTAx_A_SelectAgain(ReaderInstance reader, int32_t mode, int32_t flags) {
    static SelectFn next;
    if (!next) find_next("ZELTAx_A_SelectAgain", &next, sizeof next);
    ++selections;
    return next(reader, mode, flags);
}

__attribute__((destructor)) static void write_counts(void) {
    const char *path = getenv("ULC_COUNT_FILE");
    if (!path) return;
    FILE *f = fopen(path, "w");
    if (!f) return;
    fprintf(f, "exchanges %lu\nselections %lu\nwrites %lu\npages", exchanges, selections, writes);
    for (unsigned long i = 0; i < writes && i < sizeof written; ++i) fprintf(f, " %u", written[i]);
    fprintf(f, "\n");
    fclose(f);
}
