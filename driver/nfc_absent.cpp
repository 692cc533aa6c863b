// The backend "nfc" in a build without libnfc (Windows): the name is still known, so that it
// gets a sentence that says why it cannot open, not "unknown reader".
#include "backend.h"
#include "zeltacore_ex.h"

namespace zeltacore {
namespace {

Status absent_open(const char *arg, BackendReader **out, std::string &error) {
    (void)arg;
    *out = nullptr;
    error = "libnfc devices ('nfc') work on Linux only and are not in this build of the driver; "
            "open a PC/SC reader: pcsc, pcsc:NAME";
    return ZELTACORE_ERR_NAME;
}

// Never reached: no reader of this backend ever opens.
Status absent_exchange(BackendReader *, uint8_t *, uint16_t, uint8_t *, uint16_t *, int32_t) {
    return ZELTACORE_ERR_BAD_HANDLE;
}
Status absent_select_again(BackendReader *) { return ZELTACORE_ERR_BAD_HANDLE; }
void absent_close(BackendReader *reader) { delete reader; }
std::string absent_describe(const BackendReader *) { return "libnfc device (not in this build)"; }

Status absent_list(ZeltacoreReaderInfo *, uint32_t, uint32_t *count, std::string &error) {
    *count = 0;
    error = "libnfc devices work on Linux only; this build of the driver has none";
    return ZELTACORE_ERR_NFC_UNAVAILABLE;
}

}  // namespace

extern const Backend kNfcBackend = {
    .prefix = "nfc",
    .name_forms = "nfc (Linux only)",
    .open = absent_open,
    .exchange = absent_exchange,
    .select_again = absent_select_again,
    .close = absent_close,
    .describe = absent_describe,
    .list = absent_list,
    .power_off = nullptr,
    .last_nak = nullptr,
    .peek = nullptr,
    .last_rnd_a = nullptr,
};

}  // namespace zeltacore
