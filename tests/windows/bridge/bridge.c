/* A winscard.dll for Windows programs under Wine that talks to the machine's real pcscd: a Winelib
 * library (built with winegcc, an ELF file that Wine loads when it lies beside the program as
 * winscard.dll). Wine's own winscard is a stub with no service behind it. A test tool of the
 * Windows suites, never installed.
 *
 * It loads libpcsclite.so.1 at run time (its 32-bit build has no development package) and
 * translates between the two APIs as real Windows behaves (Microsoft's winscard documents):
 *   - sizes: DWORD and LONG are 4 bytes on Windows, unsigned long / long in pcsc-lite (8 bytes on
 *     x86-64): every DWORD goes through an unsigned long, the reader-state and PCI records are
 *     rebuilt field by field, results keep their low 32 bits;
 *   - values (translate.h): SCardStatus's state as one value, the protocol numbers,
 *     SCARD_CTL_CODE, SCARD_E_UNSUPPORTED_FEATURE;
 *   - strings: pcsc-lite's UTF-8 to the program's ANSI code page (A entries) or UTF-16 (W);
 *   - SCARD_AUTOALLOCATE: the buffer is allocated on the process heap, SCardFreeMemory frees it.
 * Where a pcsc-lite call has no counterpart the entry is not exported. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <stdarg.h>

#include <windef.h>
#include <winbase.h>
#include <winnls.h>
#include <winscard.h>

#include "translate.h"

/* ---- pcsc-lite's side, declared here: its headers and Wine's define the same names ---- */
typedef long lite_long;
typedef unsigned long lite_dword;
typedef struct {
    lite_dword dwProtocol;
    lite_dword cbPciLength;
} lite_io_request;
typedef struct {
    const char *szReader;
    void *pvUserData;
    lite_dword dwCurrentState;
    lite_dword dwEventState;
    lite_dword cbAtr;
    unsigned char rgbAtr[33]; /* MAX_ATR_SIZE */
} lite_reader_state;

static struct {
    lite_long (*establish)(lite_dword, const void *, const void *, lite_long *);
    lite_long (*release)(lite_long);
    lite_long (*is_valid)(lite_long);
    lite_long (*list_readers)(lite_long, const char *, char *, lite_dword *);
    lite_long (*connect)(lite_long, const char *, lite_dword, lite_dword, lite_long *, lite_dword *);
    lite_long (*reconnect)(lite_long, lite_dword, lite_dword, lite_dword, lite_dword *);
    lite_long (*disconnect)(lite_long, lite_dword);
    lite_long (*begin)(lite_long);
    lite_long (*end)(lite_long, lite_dword);
    lite_long (*status)(lite_long, char *, lite_dword *, lite_dword *, lite_dword *, unsigned char *, lite_dword *);
    lite_long (*status_change)(lite_long, lite_dword, lite_reader_state *, lite_dword);
    lite_long (*transmit)(lite_long, const lite_io_request *, const unsigned char *, lite_dword, lite_io_request *,
                          unsigned char *, lite_dword *);
    lite_long (*control)(lite_long, lite_dword, const void *, lite_dword, void *, lite_dword, lite_dword *);
    lite_long (*get_attrib)(lite_long, lite_dword, unsigned char *, lite_dword *);
    lite_long (*set_attrib)(lite_long, lite_dword, const unsigned char *, lite_dword);
    lite_long (*cancel)(lite_long);
} lite;
static int lite_loaded;
static pthread_once_t lite_once = PTHREAD_ONCE_INIT;

static void load_lite(void) {
    void *lib = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
#define SYM(field, name) if (!(*(void **)&lite.field = dlsym(lib, name))) return
    SYM(establish, "SCardEstablishContext");
    SYM(release, "SCardReleaseContext");
    SYM(is_valid, "SCardIsValidContext");
    SYM(list_readers, "SCardListReaders");
    SYM(connect, "SCardConnect");
    SYM(reconnect, "SCardReconnect");
    SYM(disconnect, "SCardDisconnect");
    SYM(begin, "SCardBeginTransaction");
    SYM(end, "SCardEndTransaction");
    SYM(status, "SCardStatus");
    SYM(status_change, "SCardGetStatusChange");
    SYM(transmit, "SCardTransmit");
    SYM(control, "SCardControl");
    SYM(get_attrib, "SCardGetAttrib");
    SYM(set_attrib, "SCardSetAttrib");
    SYM(cancel, "SCardCancel");
#undef SYM
    lite_loaded = 1;
}

/* Windows' result codes that the bridge itself returns (scarderr.h). */
#define WIN_S_SUCCESS 0x00000000u
#define WIN_E_INVALID_PARAMETER 0x80100004u
#define WIN_E_NO_MEMORY 0x80100006u
#define WIN_E_INSUFFICIENT_BUFFER 0x80100008u
#define WIN_E_NO_SERVICE 0x8010001Du
#define WIN_AUTOALLOCATE 0xFFFFFFFFu

#define READY() do { pthread_once(&lite_once, load_lite); if (!lite_loaded) return (LONG)WIN_E_NO_SERVICE; } while (0)
#define WIN(rv) ((LONG)bridge_result_to_win(rv))

/* ---- the pointers a Windows program passes, as Windows defines them ---- */

/* An output buffer of `count` units: a length query when buf is NULL, SCARD_AUTOALLOCATE (buf is
 * then where the heap block goes), too small, or copied. *pcount gets the length in every case. */
static LONG deliver(const void *src, DWORD count, size_t unit, void *buf, DWORD *pcount) {
    if (!pcount) return buf ? (LONG)WIN_E_INVALID_PARAMETER : (LONG)WIN_S_SUCCESS;
    if (buf && *pcount == WIN_AUTOALLOCATE) {
        void *block = HeapAlloc(GetProcessHeap(), 0, count > 0 ? count * unit : 1);
        if (!block) return (LONG)WIN_E_NO_MEMORY;
        memcpy(block, src, count * unit);
        *(void **)buf = block;
        *pcount = count;
        return (LONG)WIN_S_SUCCESS;
    }
    if (!buf) {
        *pcount = count;
        return (LONG)WIN_S_SUCCESS;
    }
    if (*pcount < count) {
        *pcount = count;
        return (LONG)WIN_E_INSUFFICIENT_BUFFER;
    }
    memcpy(buf, src, count * unit);
    *pcount = count;
    return (LONG)WIN_S_SUCCESS;
}

/* UTF-8 (pcsc-lite's names, `length` bytes with their NULs) to UTF-16: malloc'd, *out_length units. */
static WCHAR *wide_of_utf8(const char *s, int length, int *out_length) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, length, NULL, 0);
    WCHAR *w = malloc((n > 0 ? n : 1) * sizeof(WCHAR));
    if (w && n > 0) MultiByteToWideChar(CP_UTF8, 0, s, length, w, n);
    *out_length = n > 0 ? n : 0;
    return w;
}

/* UTF-8 to the ANSI code page, with the same lengths' rules. */
static char *ansi_of_utf8(const char *s, int length, int *out_length) {
    int wide_length = 0;
    WCHAR *w = wide_of_utf8(s, length, &wide_length);
    if (!w) return NULL;
    const int n = WideCharToMultiByte(CP_ACP, 0, w, wide_length, NULL, 0, NULL, NULL);
    char *a = malloc(n > 0 ? n : 1);
    if (a && n > 0) WideCharToMultiByte(CP_ACP, 0, w, wide_length, a, n, NULL, NULL);
    free(w);
    *out_length = n > 0 ? n : 0;
    return a;
}

/* A program's NUL-terminated name to UTF-8: from UTF-16 (wide) or the ANSI code page. */
static char *utf8_of_wide(const WCHAR *w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
    char *s = malloc(n > 0 ? n : 1);
    if (s) {
        s[0] = 0;
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, NULL, NULL);
    }
    return s;
}

static char *utf8_of_ansi(const char *a) {
    const int n = MultiByteToWideChar(CP_ACP, 0, a, -1, NULL, 0);
    WCHAR *w = malloc((n > 0 ? n : 1) * sizeof(WCHAR));
    if (!w) return NULL;
    w[0] = 0;
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, a, -1, w, n);
    char *s = utf8_of_wide(w);
    free(w);
    return s;
}

/* ---- contexts ---- */

LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context) {
    READY();
    if (!context) return (LONG)WIN_E_INVALID_PARAMETER;
    lite_long c = 0;
    const lite_long rv = lite.establish(scope, reserved1, reserved2, &c);
    if (rv == 0) *context = (SCARDCONTEXT)c;
    return WIN(rv);
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT context) {
    READY();
    return WIN(lite.release((lite_long)context));
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT context) {
    READY();
    return WIN(lite.is_valid((lite_long)context));
}

LONG WINAPI SCardCancel(SCARDCONTEXT context) {
    READY();
    return WIN(lite.cancel((lite_long)context));
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT context, LPCVOID memory) {
    (void)context;
    if (memory) HeapFree(GetProcessHeap(), 0, (void *)memory);
    return (LONG)WIN_S_SUCCESS;
}

/* The event that says the service has started: pcscd is either there or not, so it is set. */
static HANDLE started_event;
HANDLE WINAPI SCardAccessStartedEvent(void) {
    if (!started_event) started_event = CreateEventW(NULL, TRUE, TRUE, NULL);
    return started_event;
}
void WINAPI SCardReleaseStartedEvent(void) {}

/* ---- readers ---- */

/* pcsc-lite's reader list (a UTF-8 multi-string), malloc'd; *length in bytes with the NULs. */
static lite_long list_utf8(SCARDCONTEXT context, char **list, lite_dword *length) {
    *list = NULL;
    lite_long rv = lite.list_readers((lite_long)context, NULL, NULL, length);
    if (rv != 0) return rv;
    *list = malloc(*length ? *length : 1);
    if (!*list) return (lite_long)WIN_E_NO_MEMORY;
    rv = lite.list_readers((lite_long)context, NULL, *list, length);
    if (rv != 0) {
        free(*list);
        *list = NULL;
    }
    return rv;
}

LONG WINAPI SCardListReadersA(SCARDCONTEXT context, const CHAR *groups, CHAR *readers, DWORD *length) {
    READY();
    (void)groups; /* pcsc-lite has one group, and ignores this argument too */
    char *list;
    lite_dword n = 0;
    const lite_long rv = list_utf8(context, &list, &n);
    if (rv != 0) return WIN(rv);
    int count = 0;
    char *ansi = ansi_of_utf8(list, (int)n, &count);
    free(list);
    if (!ansi) return (LONG)WIN_E_NO_MEMORY;
    const LONG out = deliver(ansi, (DWORD)count, 1, readers, length);
    free(ansi);
    return out;
}

LONG WINAPI SCardListReadersW(SCARDCONTEXT context, const WCHAR *groups, WCHAR *readers, DWORD *length) {
    READY();
    (void)groups;
    char *list;
    lite_dword n = 0;
    const lite_long rv = list_utf8(context, &list, &n);
    if (rv != 0) return WIN(rv);
    int count = 0;
    WCHAR *wide = wide_of_utf8(list, (int)n, &count);
    free(list);
    if (!wide) return (LONG)WIN_E_NO_MEMORY;
    const LONG out = deliver(wide, (DWORD)count, sizeof(WCHAR), readers, length);
    free(wide);
    return out;
}

/* ---- cards ---- */

static LONG connect_utf8(SCARDCONTEXT context, const char *reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                         LPDWORD active) {
    if (!reader || !card) return (LONG)WIN_E_INVALID_PARAMETER;
    lite_long h = 0;
    lite_dword proto = 0;
    const lite_long rv = lite.connect((lite_long)context, reader, share, bridge_protocol_to_lite(protocols), &h, &proto);
    if (rv == 0) {
        *card = (SCARDHANDLE)h;
        if (active) *active = bridge_protocol_to_win(proto);
    }
    return WIN(rv);
}

LONG WINAPI SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                          LPDWORD active) {
    READY();
    char *name = reader ? utf8_of_ansi(reader) : NULL;
    const LONG rv = connect_utf8(context, name, share, protocols, card, active);
    free(name);
    return rv;
}

LONG WINAPI SCardConnectW(SCARDCONTEXT context, LPCWSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                          LPDWORD active) {
    READY();
    char *name = reader ? utf8_of_wide(reader) : NULL;
    const LONG rv = connect_utf8(context, name, share, protocols, card, active);
    free(name);
    return rv;
}

LONG WINAPI SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, LPDWORD active) {
    READY();
    lite_dword proto = 0;
    const lite_long rv = lite.reconnect((lite_long)card, share, bridge_protocol_to_lite(protocols), init, &proto);
    if (rv == 0 && active) *active = bridge_protocol_to_win(proto);
    return WIN(rv);
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    READY();
    return WIN(lite.disconnect((lite_long)card, disposition));
}

LONG WINAPI SCardBeginTransaction(SCARDHANDLE card) {
    READY();
    return WIN(lite.begin((lite_long)card));
}

LONG WINAPI SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
    READY();
    return WIN(lite.end((lite_long)card, disposition));
}

/* SCardStatus: pcsc-lite's answer into fixed buffers, then each output as Windows hands it out.
 * The name is UTF-16 when wide, else ANSI; pcsc-lite's MAX_READERNAME is 128 bytes. */
static LONG status_common(SCARDHANDLE card, void *name, LPDWORD name_length, int wide, LPDWORD state,
                          LPDWORD protocol, LPBYTE atr, LPDWORD atr_length) {
    char lite_name[512];
    lite_dword lite_name_length = sizeof lite_name;
    lite_dword lite_state = 0, lite_protocol = 0;
    unsigned char lite_atr[33];
    lite_dword lite_atr_length = sizeof lite_atr;
    const lite_long rv = lite.status((lite_long)card, lite_name, &lite_name_length, &lite_state, &lite_protocol,
                                     lite_atr, &lite_atr_length);
    if (rv != 0) return WIN(rv);
    if (state) *state = bridge_state_to_win(lite_state, lite_protocol);
    if (protocol) *protocol = bridge_protocol_to_win(lite_protocol);
    LONG out = (LONG)WIN_S_SUCCESS;
    if (name_length) {
        int count = 0;
        void *text = wide ? (void *)wide_of_utf8(lite_name, (int)lite_name_length, &count)
                          : (void *)ansi_of_utf8(lite_name, (int)lite_name_length, &count);
        if (!text) return (LONG)WIN_E_NO_MEMORY;
        out = deliver(text, (DWORD)count, wide ? sizeof(WCHAR) : 1, name, name_length);
        free(text);
    }
    if (atr_length) {
        const LONG atr_out = deliver(lite_atr, (DWORD)lite_atr_length, 1, atr, atr_length);
        if (out == (LONG)WIN_S_SUCCESS) out = atr_out;
    }
    return out;
}

LONG WINAPI SCardStatusA(SCARDHANDLE card, LPSTR name, LPDWORD name_length, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                         LPDWORD atr_length) {
    READY();
    return status_common(card, name, name_length, 0, state, protocol, atr, atr_length);
}

LONG WINAPI SCardStatusW(SCARDHANDLE card, LPWSTR name, LPDWORD name_length, LPDWORD state, LPDWORD protocol,
                         LPBYTE atr, LPDWORD atr_length) {
    READY();
    return status_common(card, name, name_length, 1, state, protocol, atr, atr_length);
}

/* SCardGetStatusChange: the event states are the same bits on both sides (SCARD_STATE_*, the
 * event count in the high 16 bits); only the record's layout and the names' encoding differ.
 * Windows' ATR field is 36 bytes, pcsc-lite's 33. */
static LONG status_change_common(SCARDCONTEXT context, DWORD timeout, void *states, DWORD count, int wide) {
    if (count && !states) return (LONG)WIN_E_INVALID_PARAMETER;
    lite_reader_state *l = calloc(count ? count : 1, sizeof *l);
    if (!l) return (LONG)WIN_E_NO_MEMORY;
    LONG out = (LONG)WIN_S_SUCCESS;
    for (DWORD i = 0; i < count && out == (LONG)WIN_S_SUCCESS; ++i) {
        const char *name8 = wide ? utf8_of_wide(((SCARD_READERSTATEW *)states)[i].szReader)
                                 : utf8_of_ansi(((SCARD_READERSTATEA *)states)[i].szReader);
        if (!name8) out = (LONG)WIN_E_NO_MEMORY;
        l[i].szReader = name8;
        l[i].dwCurrentState = wide ? ((SCARD_READERSTATEW *)states)[i].dwCurrentState
                                   : ((SCARD_READERSTATEA *)states)[i].dwCurrentState;
    }
    if (out == (LONG)WIN_S_SUCCESS) {
        /* pcsc-lite's INFINITE is the same 0xFFFFFFFF, widened. */
        const lite_long rv = lite.status_change((lite_long)context, timeout, l, count);
        out = WIN(rv);
        for (DWORD i = 0; i < count; ++i) {
            const DWORD n = l[i].cbAtr <= 33 ? (DWORD)l[i].cbAtr : 33;
            if (wide) {
                SCARD_READERSTATEW *s = &((SCARD_READERSTATEW *)states)[i];
                s->dwEventState = (DWORD)l[i].dwEventState;
                s->cbAtr = n;
                memcpy(s->rgbAtr, l[i].rgbAtr, n);
            } else {
                SCARD_READERSTATEA *s = &((SCARD_READERSTATEA *)states)[i];
                s->dwEventState = (DWORD)l[i].dwEventState;
                s->cbAtr = n;
                memcpy(s->rgbAtr, l[i].rgbAtr, n);
            }
        }
    }
    for (DWORD i = 0; i < count; ++i) free((void *)l[i].szReader);
    free(l);
    return out;
}

LONG WINAPI SCardGetStatusChangeA(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEA states, DWORD count) {
    READY();
    return status_change_common(context, timeout, states, count, 0);
}

LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEW states, DWORD count) {
    READY();
    return status_change_common(context, timeout, states, count, 1);
}

/* ---- exchanges ---- */

/* The protocol control records that Windows programs pass by address (SCARD_PCI_T0 ...). */
const SCARD_IO_REQUEST g_rgSCardT0Pci = {kWinT0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {kWinT1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {kWinRaw, sizeof(SCARD_IO_REQUEST)};

LONG WINAPI SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST send_pci, LPCBYTE send, DWORD send_length,
                          LPSCARD_IO_REQUEST recv_pci, LPBYTE recv, LPDWORD recv_length) {
    READY();
    if (!send_pci || !recv_length) return (LONG)WIN_E_INVALID_PARAMETER;
    /* The record's header only: protocol-specific bytes after it are not pcsc-lite's layout. */
    const lite_io_request lite_send = {bridge_protocol_to_lite(send_pci->dwProtocol), sizeof(lite_io_request)};
    lite_io_request lite_recv = {0, sizeof(lite_io_request)};  /* filled, then not read */
    lite_dword n = *recv_length;
    const lite_long rv = lite.transmit((lite_long)card, &lite_send, send, send_length, recv_pci ? &lite_recv : NULL,
                                       recv, &n);
    *recv_length = (DWORD)n;
    /* pcsc-lite fills the receive record with its reader driver's numbering (T=1 as 1): Windows
     * gives the protocol of the exchange. */
    if (rv == 0 && recv_pci) recv_pci->dwProtocol = send_pci->dwProtocol;
    return WIN(rv);
}

LONG WINAPI SCardControl(SCARDHANDLE card, DWORD code, LPCVOID in, DWORD in_length, LPVOID out, DWORD out_size,
                         LPDWORD returned) {
    READY();
    lite_dword n = 0;
    const lite_long rv = lite.control((lite_long)card, bridge_control_to_lite(code), in, in_length, out, out_size, &n);
    if (returned) *returned = (DWORD)n;
    return WIN(rv);
}

LONG WINAPI SCardGetAttrib(SCARDHANDLE card, DWORD id, LPBYTE attr, LPDWORD attr_length) {
    READY();
    if (!attr_length) return (LONG)WIN_E_INVALID_PARAMETER;
    unsigned char buffer[BRIDGE_LITE_ATTRIB_MAX];
    lite_dword n = sizeof buffer;
    const lite_long rv = lite.get_attrib((lite_long)card, id, buffer, &n);
    if (rv != 0) return WIN(rv);
    return deliver(buffer, (DWORD)n, 1, attr, attr_length);
}

LONG WINAPI SCardSetAttrib(SCARDHANDLE card, DWORD id, LPCBYTE attr, DWORD attr_length) {
    READY();
    return WIN(lite.set_attrib((lite_long)card, id, attr, attr_length));
}
