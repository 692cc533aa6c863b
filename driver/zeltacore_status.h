/*
 * The driver's statuses, besides 0: one list, from which zeltacore_ex.h makes the enum and
 * zeltacore_status_name() below the names. X(NAME, VALUE, MEANING) for each.
 * Header-only, so that a C caller gets the names without another export of the driver.
 */
#ifndef ZELTACORE_STATUS_H
#define ZELTACORE_STATUS_H

#define ZELTACORE_STATUS_LIST(X) \
    X(ZELTACORE_ACK, -2, "the card answered with a 4-bit ACK") \
    X(ZELTACORE_NAK, -22, "the card answered with a 4-bit NAK") \
    X(ZELTACORE_ERR_NO_ANSWER, -101, "the card did not answer within the timeout") \
    X(ZELTACORE_ERR_CRC, -102, "the answer's CRC_A is wrong") \
    X(ZELTACORE_ERR_OVERFLOW, -103, "the answer is longer than the receive capacity") \
    X(ZELTACORE_ERR_BAD_HANDLE, -104, "the reader handle was not issued by this driver, or is closed") \
    X(ZELTACORE_ERR_ARGUMENT, -105, \
      "a null pointer, a send count that cannot hold CRC_A, or a frame longer than the reader can carry") \
    X(ZELTACORE_ERR_NO_CARD, -106, "no card in the field / the card could not be selected") \
    X(ZELTACORE_ERR_IO, -107, "the card image could not be read or saved; the card's change is undone") \
    X(ZELTACORE_ERR_NAME, -108, "unknown reader name or unusable card image (open only)") \
    X(ZELTACORE_ERR_BUSY, -109, \
      "card image busy: another process kept it locked for the whole wait; nothing was sent and nothing changed") \
    /* PC/SC readers ("pcsc", "pcsc:NAME") */ \
    X(ZELTACORE_ERR_NO_SERVICE, -110, "the PC/SC service is not running, or stopped while the reader was open") \
    X(ZELTACORE_ERR_NO_READER, -111, "no PC/SC reader, none of that name, or the reader was unplugged") \
    X(ZELTACORE_ERR_NOT_ULTRALIGHT, -112, "the card in the field is not an Ultralight, by its ATR (open only)") \
    X(ZELTACORE_ERR_READER_BUSY, -113, "another program holds the reader (after a bounded wait)") \
    X(ZELTACORE_ERR_CARD_REMOVED, -114, "the card left the field; select the card again once it is back") \
    X(ZELTACORE_ERR_READER, -115, "the reader refused a command or gave an answer it should not") \
    X(ZELTACORE_ERR_OTHER_CARD, -116, \
      "after a re-activation or reconnection the field holds a card with another UID than the one opened; " \
      "nothing was sent to it") \
    X(ZELTACORE_ERR_NOT_ACKED, -117, \
      "a WRITE was answered with a frame instead of the card's 4-bit ACK or NAK: the page may or may not be stored") \
    /* Card images ("emu:PATH") */ \
    X(ZELTACORE_ERR_READ_ONLY, -120, \
      "the card image is read-only to this process; the frame would have changed it, so it reached no card") \
    X(ZELTACORE_ERR_IMAGE_OWNER, -121, \
      "the card image belongs to another user, and a save cannot keep that owner; the card's change is undone") \
    /* libnfc devices ("nfc", "nfc:CONNSTRING"); a card that left the field is -114 there too */ \
    X(ZELTACORE_ERR_NFC_NO_DEVICE, -130, "no libnfc device is configured or found, or the one named cannot be opened") \
    X(ZELTACORE_ERR_NFC_DEVICE_BUSY, -131, "another program uses the libnfc device (after a bounded wait)") \
    X(ZELTACORE_ERR_NFC_TIMEOUT, -132, "the libnfc device did not answer in time") \
    X(ZELTACORE_ERR_NFC_NOT_ULTRALIGHT, -133, \
      "the card in the field is not an Ultralight, by its ATQA and SAK (00 44, 00) (open only)") \
    X(ZELTACORE_ERR_NFC_DEVICE, -134, "the libnfc device refused a command or failed") \
    X(ZELTACORE_ERR_NFC_UNAVAILABLE, -135, "this build of the driver has no libnfc devices (Linux only)")

/* "ZELTACORE_ERR_CRC" for -102; NULL for a value the list does not hold (0 included). */
static inline const char *zeltacore_status_name(int status) {
    switch (status) {
#define ZELTACORE_STATUS_NAME_CASE(name, value, meaning) \
    case value:                                          \
        return #name;
        ZELTACORE_STATUS_LIST(ZELTACORE_STATUS_NAME_CASE)
#undef ZELTACORE_STATUS_NAME_CASE
    default:
        return 0;
    }
}

/* The one-line meaning from the list; NULL for a value the list does not hold. */
static inline const char *zeltacore_status_meaning(int status) {
    switch (status) {
#define ZELTACORE_STATUS_MEANING_CASE(name, value, meaning) \
    case value:                                             \
        return meaning;
        ZELTACORE_STATUS_LIST(ZELTACORE_STATUS_MEANING_CASE)
#undef ZELTACORE_STATUS_MEANING_CASE
    default:
        return 0;
    }
}

#endif /* ZELTACORE_STATUS_H */
