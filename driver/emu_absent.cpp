// The backend "emu" in a build without the emulated card (Windows: no OpenSSL there). The name
// is still known, so that "emu" gets a sentence that says why it cannot open, not "unknown reader".
#include "backend.h"
#include "zeltacore_ex.h"

namespace zeltacore {
namespace {

Status absent_open(const char *arg, BackendReader **out, std::string &error) {
    (void)arg;
    *out = nullptr;
    error = "the emulated card ('emu') is not available in this build of the driver (it needs OpenSSL); "
            "open a PC/SC reader: pcsc, pcsc:NAME";
    return ZELTACORE_ERR_NAME;
}

// Never reached: no reader of this backend ever opens.
Status absent_exchange(BackendReader *, uint8_t *, uint16_t, uint8_t *, uint16_t *, int32_t) {
    return ZELTACORE_ERR_BAD_HANDLE;
}
Status absent_select_again(BackendReader *) { return ZELTACORE_ERR_BAD_HANDLE; }
void absent_close(BackendReader *reader) { delete reader; }
std::string absent_describe(const BackendReader *) { return "emulated card (not in this build)"; }

}  // namespace

extern const Backend kEmuBackend = {
    .prefix = "emu",
    .name_forms = "emu (not in this build)",
    .open = absent_open,
    .exchange = absent_exchange,
    .select_again = absent_select_again,
    .close = absent_close,
    .describe = absent_describe,
    .list = nullptr,
    .power_off = nullptr,
    .last_nak = nullptr,
    .peek = nullptr,
    .last_rnd_a = nullptr,
};

}  // namespace zeltacore
