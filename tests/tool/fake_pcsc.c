/* Preloaded into ulc: a PC/SC service that has the readers named in FAKE_PCSC_READERS (names
 * separated by '|'), none of them with a card. It answers the calls that opening a reader by name
 * and listing the readers make before any card is asked, as pcsc-lite's winscard.h declares
 * them (SCardListReaders's size query with a NULL buffer included); anything else fails. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <winscard.h>

#define VISIBLE __attribute__((visibility("default")))

VISIBLE LONG SCardEstablishContext(DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context) {
    (void)scope, (void)r1, (void)r2;
    *context = 1;
    return SCARD_S_SUCCESS;
}

VISIBLE LONG SCardReleaseContext(SCARDCONTEXT context) {
    (void)context;
    return SCARD_S_SUCCESS;
}

VISIBLE LONG SCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) {
    (void)context, (void)groups;
    const char *names = getenv("FAKE_PCSC_READERS");
    if (names == NULL || *names == '\0') return SCARD_E_NO_READERS_AVAILABLE;
    const DWORD needed = (DWORD)strlen(names) + 2; /* each name ends in NUL, then one more */
    if (readers == NULL) {
        *length = needed;
        return SCARD_S_SUCCESS;
    }
    if (*length < needed) return SCARD_E_INSUFFICIENT_BUFFER;
    for (DWORD i = 0; names[i] != '\0'; ++i) readers[i] = names[i] == '|' ? '\0' : names[i];
    readers[needed - 2] = '\0';
    readers[needed - 1] = '\0';
    *length = needed;
    return SCARD_S_SUCCESS;
}

VISIBLE LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE *states, DWORD count) {
    (void)context, (void)timeout;
    for (DWORD i = 0; i < count; ++i) states[i].dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_EMPTY;
    return SCARD_S_SUCCESS;
}

VISIBLE LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                          LPDWORD protocol) {
    (void)context, (void)reader, (void)share, (void)protocols, (void)card, (void)protocol;
    return SCARD_E_NO_SMARTCARD;
}
