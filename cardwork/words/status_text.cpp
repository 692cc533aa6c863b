#include "status_text.h"

#include <iterator>

#include "zelta_mifulc_ex_status.h"
#include "zeltacore_ex.h"

namespace cardwork {
namespace {

ReaderInstance g_reason_reader = nullptr;

struct Sentence {
    Status status;
    const char *meaning;
};

// What a person reads for each of the library's statuses (their names come from its list).
constexpr Sentence kLibrary[] = {
    {ULC_OK, "success"},
    {ULC_ERR_AUTH_REFUSED, "the card refused the reader's answer; the key is probably wrong"},
    {ULC_ERR_BAD_RESPONSE_CODE, "the card did not start an authentication; it may not be an Ultralight C"},
    {ULC_ERR_CARD_PROOF, "the card could not prove that it holds the key; it may be a different or a counterfeit card"},
    {ULC_ERR_LENGTH, "the card's answer had the wrong length; the card may have been moved away"},
    {ULC_ERR_NULL_BUFFER, "the tool passed no buffer; this is a bug in ulc"},
};

// What a person reads for each of the driver's statuses (their names come from the driver's
// list). -2 and -22: outside the two exchanges where the library interprets them (WRITE and the
// second authentication frame) they reach the tool as plain ACK and NAK.
constexpr Sentence kDriver[] = {
    {ZELTACORE_ACK, "the card answered only ACK where it should have sent data"},
    {ZELTACORE_NAK,
     "the card refused the command (NAK): the page does not exist, is locked, or needs authentication first"},
    {ZELTACORE_ERR_NO_ANSWER, "the card did not answer; it may have left the field or lost power"},
    {ZELTACORE_ERR_CRC, "the card's answer was garbled (CRC_A wrong); try again"},
    {ZELTACORE_ERR_OVERFLOW, "the card's answer was longer than expected"},
    {ZELTACORE_ERR_BAD_HANDLE, "the reader is not open; this is a bug in ulc"},
    {ZELTACORE_ERR_ARGUMENT, "the driver was called wrongly; this is a bug in ulc"},
    {ZELTACORE_ERR_NO_CARD, "there is no card on the reader, or it could not be selected"},
    {ZELTACORE_ERR_IO,
     "the card image could not be saved, so the page being written was not changed (pages written "
     "before it were); check the disk and the file's folder"},
    {ZELTACORE_ERR_NAME, "the reader name is unknown or its card image is unusable"},
    {ZELTACORE_ERR_BUSY,
     "the card image is busy: another process kept it locked for the whole wait; nothing was sent to the card "
     "and nothing changed; try again"},
    // PC/SC readers
    {ZELTACORE_ERR_NO_SERVICE,
     "the PC/SC service is not running or stopped (start pcscd; on Windows the service runs only while a "
     "reader is plugged in)"},
    {ZELTACORE_ERR_NO_READER, "no such PC/SC reader is connected, or the reader was unplugged; 'ulc readers' lists them"},
    {ZELTACORE_ERR_NOT_ULTRALIGHT,
     "the card on the reader is not a MIFARE Ultralight (by its ATR); 'ulc readers' shows what it is"},
    {ZELTACORE_ERR_READER_BUSY, "another program holds the reader; close it (or wait until it is done) and try again"},
    {ZELTACORE_ERR_CARD_REMOVED, "the card left the reader's field; put it back and run the command again"},
    {ZELTACORE_ERR_READER,
     "the reader refused a command or answered in a way it should not; it may be neither an ACR122U-class "
     "nor a PC/SC part 3 reader, or it needs to be plugged in again"},
    {ZELTACORE_ERR_OTHER_CARD,
     "another card is on the reader now, not the one the command started with; nothing was sent to it: "
     "put the first card back and run the command again"},
    {ZELTACORE_ERR_NOT_ACKED,
     "the card answered a write with data instead of an acknowledgement, so the page may or may not have been "
     "stored; read it back to see"},
    {ZELTACORE_ERR_READ_ONLY,
     "the card image is read-only, so the change was not sent to the card and nothing changed; make the file "
     "writable (chmod u+w) if it is meant to change"},
    {ZELTACORE_ERR_IMAGE_OWNER,
     "the card image belongs to another user and a save would hand it to this one, so the page being written was "
     "not changed (pages written before it were); run the command as the image's owner"},
    // libnfc devices
    {ZELTACORE_ERR_NFC_NO_DEVICE,
     "no libnfc device is set up or found, or it cannot be opened: name it with --reader nfc:CONNSTRING (such as "
     "nfc:pn532_uart:/dev/ttyUSB0) or in libnfc's configuration; 'ulc readers' lists what libnfc finds"},
    {ZELTACORE_ERR_NFC_DEVICE_BUSY, "another program is using the libnfc device; wait until it is done and try again"},
    {ZELTACORE_ERR_NFC_TIMEOUT,
     "the libnfc device stopped answering; check its cable and power, or the line speed in the connection string"},
    {ZELTACORE_ERR_NFC_NOT_ULTRALIGHT,
     "the card on the libnfc device is not a MIFARE Ultralight (its ATQA and SAK are not 00 44 and 00); "
     "'ulc readers' shows what it is"},
    {ZELTACORE_ERR_NFC_DEVICE,
     "the libnfc device refused a command or failed; it may need to be plugged in again"},
    {ZELTACORE_ERR_NFC_UNAVAILABLE, "libnfc devices work on Linux only; this build of ulc has none"},
};

constexpr const char *sentence_in(const Sentence *first, const Sentence *last, Status status) {
    for (const Sentence *s = first; s != last; ++s) {
        if (s->status == status) return s->meaning;
    }
    return nullptr;
}
constexpr const char *driver_sentence(Status status) { return sentence_in(std::begin(kDriver), std::end(kDriver), status); }
constexpr const char *library_sentence(Status status) {
    return sentence_in(std::begin(kLibrary), std::end(kLibrary), status);
}

// A status added to the driver's list or the library's without a sentence here does not build.
#define ULC_STATUS_HAS_SENTENCE(name, value, meaning) \
    static_assert(driver_sentence(name) != nullptr, "ulc has no sentence for " #name);
ZELTACORE_STATUS_LIST(ULC_STATUS_HAS_SENTENCE)
#undef ULC_STATUS_HAS_SENTENCE
#define ULC_LIBRARY_STATUS_HAS_SENTENCE(name, value, meaning) \
    static_assert(library_sentence(name) != nullptr, "ulc has no sentence for " #name);
ZELTA_MIFULC_STATUS_LIST(ULC_LIBRARY_STATUS_HAS_SENTENCE)
#undef ULC_LIBRARY_STATUS_HAS_SENTENCE

// The library's names, from its list; nullptr for a value it does not hold.
const char *library_name(Status status) {
    switch (status) {
#define ULC_LIBRARY_NAME_CASE(name, value, meaning) \
    case value:                                      \
        return #name;
        ZELTA_MIFULC_STATUS_LIST(ULC_LIBRARY_NAME_CASE)
#undef ULC_LIBRARY_NAME_CASE
    default:
        return nullptr;
    }
}

}  // namespace

const char *status_name(Status status) {
    if (const char *name = library_name(status)) return name;
    const char *name = zeltacore_status_name(status);
    return name != nullptr ? name : "unknown status";
}

const char *status_meaning(Status status) {
    if (library_name(status) != nullptr) return library_sentence(status);
    const char *meaning = driver_sentence(status);
    return meaning != nullptr ? meaning : "the driver reported a failure that ulc does not know";
}

std::string describe_status(Status status, const std::string &reason) {
    std::string text = std::to_string(status) + " " + status_name(status) + ": " + status_meaning(status);
    if (!reason.empty()) text += " (" + reason + ")";
    return text;
}

std::string describe_status(Status status) {
    const bool from_driver = zeltacore_status_name(status) != nullptr && status != ZELTACORE_ACK && status != ZELTACORE_NAK;
    return describe_status(status, from_driver ? driver_reason() : std::string());
}

void take_reasons_from(ReaderInstance reader) { g_reason_reader = reader; }

std::string driver_reason() {
    if (g_reason_reader == nullptr) return {};
    char why[512] = "";
    if (ZELTAx_A_LastError(g_reason_reader, why, sizeof why) != 0) return {};
    return why;
}

}  // namespace cardwork
