/*
 * zeltacore_ex, the stand-in reader driver: the two operations the library calls
 * (declared in zeltacore_ops.h), and opening and closing readers by name.
 *
 * Reader names:
 *   "emu"       a fresh factory MIFARE Ultralight C card, in memory
 *   "emu:PATH"  a card image file of 192 bytes (48 pages); created as a factory card (mode
 *               0600) when missing. It behaves as one card in one field for every process
 *               that opens it: each exchange locks the image, works on it as it is on disk
 *               then, and replaces it atomically when the card changed, keeping its owner and
 *               mode. A symbolic link is followed and kept: the file that was locked is the one
 *               replaced, in its own folder, whatever the link points to by then. A regular file
 *               is required, with one hard link. An image this process may not write (by its
 *               mode, or no write bit at all even for root, or a read-only file system) can be
 *               read; a frame that would change it reaches no card (ZELTACORE_ERR_READ_ONLY).
 *               The wait for another process's lock is bounded: 5000 ms, or the milliseconds
 *               in the environment variable ZELTACORE_IMAGE_WAIT_MS.
 *   "pcsc"      the first PC/SC reader that holds a card
 *   "pcsc:NAME" the PC/SC reader of that exact name, else the one whose name contains NAME;
 *               "#acr122" or "#part3" at the end forces the kind of reader ("pcsc:#part3" for
 *               the first reader holding a card), else it is found by probing at open
 *   "nfc"       the first device of libnfc's own configuration (LIBNFC_DEFAULT_DEVICE,
 *               libnfc.conf, devices.d, its scan), Linux only
 *   "nfc:CONNSTRING"  the libnfc device of that connection string, as libnfc takes it
 *               ("nfc:pn532_uart:/dev/ttyUSB0"); one program at a time holds a device (the
 *               wait for another is bounded: 2000 ms)
 */
#ifndef ZELTACORE_EX_H
#define ZELTACORE_EX_H

#include <stddef.h>
#include <stdint.h>

#include "zeltacore_ops.h"
#include "zeltacore_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The driver's own statuses, besides 0: ZELTACORE_ACK (-2), ZELTACORE_NAK (-22) and the
 * ZELTACORE_ERR_* values, each with its meaning, listed once in zeltacore_status.h. */
enum {
#define ZELTACORE_STATUS_ENUM(name, value, meaning) name = value,
    ZELTACORE_STATUS_LIST(ZELTACORE_STATUS_ENUM)
#undef ZELTACORE_STATUS_ENUM
};

/* One PC/SC reader as ZELTAx_A_ListReaders sees it. */
#define ZELTACORE_READER_NAME_SIZE 256
enum {
    ZELTACORE_SLOT_EMPTY = 0,   /* no card in the reader's field */
    ZELTACORE_SLOT_CARD = 1,    /* a card: atr, card, uid and kind say more */
    ZELTACORE_SLOT_IN_USE = 2,  /* another program holds the reader: atr and card only, nothing was sent */
    ZELTACORE_SLOT_FAILED = 3   /* the reader could not be asked; `status` says why */
};
enum {
    ZELTACORE_CARD_NONE = 0,
    ZELTACORE_CARD_ULTRALIGHT_C = 1, /* ATR card name 00 3A */
    ZELTACORE_CARD_ULTRALIGHT = 2,   /* 00 03: an Ultralight, or an Ultralight C behind an ACR122U-class reader */
    ZELTACORE_CARD_OTHER = 3         /* any other ATR */
};
enum {
    ZELTACORE_KIND_UNKNOWN = 0,      /* not probed (no card, or in use) or neither kind */
    ZELTACORE_KIND_ACR122 = 1,       /* ACR122U-class: a PN532 behind pseudo-APDUs */
    ZELTACORE_KIND_PART3 = 2,        /* PC/SC 2.02 part 3: the transparent exchange */
    ZELTACORE_KIND_NFC = 3           /* a libnfc device (ZELTAx_A_ListNfcDevices) */
};
typedef struct ZeltacoreReaderInfo {
    char name[ZELTACORE_READER_NAME_SIZE]; /* NUL-terminated; what "pcsc:NAME" takes */
    int32_t slot;                          /* ZELTACORE_SLOT_* */
    int32_t card;                          /* ZELTACORE_CARD_* */
    int32_t kind;                          /* ZELTACORE_KIND_* */
    int32_t status;    /* 0, or the driver status of what failed (the reader, its UID or its probe) */
    uint8_t atr_length;
    uint8_t atr[33];
    uint8_t uid_length; /* 0 when the reader gave none */
    uint8_t uid[10];
} ZeltacoreReaderInfo;

/* Lists the PC/SC readers, with the card in each: its ATR decoded, its UID, and the kind of
 * reader (found by the same probes as at open). A reader whose card is looked at is held
 * exclusively for a moment and left as it was; one that another program holds is listed as in
 * use, without waiting. On success returns 0 and stores the number of readers in *count (0 when
 * none is connected). When more readers than `capacity` are connected, fills `capacity` entries,
 * stores the total in *count and returns ZELTACORE_ERR_OVERFLOW. On failure (no PC/SC service:
 * ZELTACORE_ERR_NO_SERVICE) stores 0 and writes a one-line reason into `error` when not null. */
ZELTACORE_API Status ZELTAx_A_ListReaders(ZeltacoreReaderInfo *readers, uint32_t capacity, uint32_t *count,
                                          char *error, size_t error_size);

/* Lists libnfc's devices (those its configuration names, then its scan's), with the card in
 * each: the same record as ZELTAx_A_ListReaders, `name` being the connection string that
 * "nfc:CONNSTRING" takes, `kind` ZELTACORE_KIND_NFC, no ATR, and the card told by its ATQA and
 * SAK (ZELTACORE_CARD_ULTRALIGHT for 00 44 / 00, which an Ultralight C shares). A device that
 * another program holds is listed as in use, without waiting or sending anything. The whole
 * listing is bounded (5 s): a scan that does not finish gives ZELTACORE_ERR_NFC_TIMEOUT.
 * Counts, capacity and errors as ZELTAx_A_ListReaders; a build without libnfc gives
 * ZELTACORE_ERR_NFC_UNAVAILABLE. */
ZELTACORE_API Status ZELTAx_A_ListNfcDevices(ZeltacoreReaderInfo *readers, uint32_t capacity, uint32_t *count,
                                             char *error, size_t error_size);

/* Opens the reader `name`. On success stores the handle in *reader and returns 0. On failure
 * returns a negative status, leaves *reader null, and writes a one-line reason (naming the
 * file and what is wrong) into `error` when it is not null (at most error_size bytes, with NUL). */
ZELTACORE_API Status ZELTAx_A_Open(const char *name, ReaderInstance *reader, char *error, size_t error_size);

/* Why the last exchange or re-selection on `reader` failed: one line with the system's reason
 * (for a card image: the file, the step and e.g. "Permission denied"), written into `error`
 * (at most error_size bytes, with NUL); "" when it succeeded or nothing more than its status is
 * known. Returns 0, ZELTACORE_ERR_BAD_HANDLE, or ZELTACORE_ERR_ARGUMENT for no buffer. */
ZELTACORE_API Status ZELTAx_A_LastError(ReaderInstance reader, char *error, size_t error_size);

/* Closes a reader; the handle is invalid afterwards. A handle not issued, or closed, gives
 * ZELTACORE_ERR_BAD_HANDLE. */
ZELTACORE_API Status ZELTAx_A_Close(ReaderInstance reader);

#ifdef __cplusplus
}
#endif

#endif /* ZELTACORE_EX_H */
