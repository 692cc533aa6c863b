// ulc readers: the PC/SC readers, the card in each and which kind of reader it is, then libnfc's
// devices and their cards. The calls are the driver's (ZELTAx_A_ListReaders,
// ZELTAx_A_ListNfcDevices): ulc itself links neither PC/SC nor libnfc.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "command_table.h"
#include "output.h"
#include "status_text.h"
#include "zeltacore_ex.h"

namespace ulc_tool {
namespace {

// Room for every reader a machine plausibly has; more is reported, not dropped silently.
constexpr uint32_t kMaxReaders = 32;

const char *slot_word(int32_t slot) {
    switch (slot) {
    case ZELTACORE_SLOT_EMPTY: return "empty";
    case ZELTACORE_SLOT_CARD: return "card";
    case ZELTACORE_SLOT_IN_USE: return "in_use";
    default: return "failed";
    }
}

const char *card_word(int32_t card) {
    switch (card) {
    case ZELTACORE_CARD_ULTRALIGHT_C: return "ultralight_c";
    case ZELTACORE_CARD_ULTRALIGHT: return "ultralight";
    case ZELTACORE_CARD_OTHER: return "other";
    default: return nullptr;
    }
}

const char *kind_word(int32_t kind) {
    switch (kind) {
    case ZELTACORE_KIND_ACR122: return "acr122";
    case ZELTACORE_KIND_PART3: return "part3";
    default: return nullptr;
    }
}

std::string card_text(const ZeltacoreReaderInfo &r) {
    switch (r.card) {
    case ZELTACORE_CARD_ULTRALIGHT_C: return "MIFARE Ultralight C";
    case ZELTACORE_CARD_ULTRALIGHT:
        // These readers know no Ultralight C and name one as a plain Ultralight.
        return r.kind == ZELTACORE_KIND_ACR122 ? "MIFARE Ultralight or Ultralight C (the reader names both Ultralight)"
                                               : "MIFARE Ultralight";
    case ZELTACORE_CARD_OTHER: return "not a MIFARE Ultralight (ulc cannot use it)";
    default: return "none";
    }
}

std::string kind_text(const ZeltacoreReaderInfo &r) {
    switch (r.kind) {
    case ZELTACORE_KIND_ACR122: return "ACR122U-class (a PN532 behind pseudo-APDUs)";
    case ZELTACORE_KIND_PART3: return "PC/SC part 3 (the transparent exchange)";
    default: break;
    }
    if (r.slot == ZELTACORE_SLOT_EMPTY) return "not known until a card is in the field";
    if (r.slot == ZELTACORE_SLOT_IN_USE) return "not known: the reader is in use";
    return "neither ACR122U-class nor part 3, or it could not be asked";
}

// The --reader argument that opens this reader, quoted for a shell when it needs it.
std::string reader_argument(const std::string &prefix, const std::string &name) {
    const std::string arg = prefix + name;
    if (arg.find_first_of(" '\"\\$`!*?&;|<>()#") == std::string::npos) return arg;
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void print_text(const std::vector<ZeltacoreReaderInfo> &readers) {
    if (readers.empty()) {
        std::printf("No PC/SC reader is connected.\n");
        return;
    }
    std::printf("%zu PC/SC reader%s:\n", readers.size(), readers.size() == 1 ? "" : "s");
    for (const ZeltacoreReaderInfo &r : readers) {
        std::printf("%s\n", r.name);
        switch (r.slot) {
        case ZELTACORE_SLOT_EMPTY: std::printf("  Card     none in the field\n"); break;
        case ZELTACORE_SLOT_IN_USE:
            std::printf("  State    in use by another program (its card was not asked)\n");
            if (r.atr_length > 0) std::printf("  Card     %s\n", card_text(r).c_str());
            break;
        case ZELTACORE_SLOT_CARD: std::printf("  Card     %s\n", card_text(r).c_str()); break;
        default: std::printf("  State    could not be asked: %s\n", describe_status(static_cast<Status>(r.status)).c_str());
        }
        if (r.atr_length > 0) std::printf("  ATR      %s\n", hex_bytes(r.atr, r.atr_length).c_str());
        if (r.uid_length > 0) std::printf("  UID      %s\n", hex_bytes(r.uid, r.uid_length).c_str());
        if (r.slot != ZELTACORE_SLOT_FAILED) std::printf("  Reader   %s\n", kind_text(r).c_str());
        if (r.slot == ZELTACORE_SLOT_CARD && r.status != 0) {
            std::printf("  Note     the reader did not answer every question: %s\n",
                        describe_status(static_cast<Status>(r.status)).c_str());
        }
        if (r.slot == ZELTACORE_SLOT_CARD && r.card != ZELTACORE_CARD_OTHER) {
            std::printf("  Use      --reader %s\n", reader_argument("pcsc:", r.name).c_str());
        }
    }
}

// libnfc's devices: the connection string is what "nfc:" takes.
std::string nfc_card_text(const ZeltacoreReaderInfo &d) {
    switch (d.card) {
    case ZELTACORE_CARD_ULTRALIGHT: return "MIFARE Ultralight family (ATQA 00 44, SAK 00: an Ultralight C among them)";
    case ZELTACORE_CARD_OTHER: return "not a MIFARE Ultralight (ulc cannot use it)";
    default: return "none";
    }
}

void print_nfc_text(const std::vector<ZeltacoreReaderInfo> &devices, bool say_none) {
    if (devices.empty()) {
        if (say_none) std::printf("No libnfc device is configured or found.\n");
        return;
    }
    std::printf("%zu libnfc device%s:\n", devices.size(), devices.size() == 1 ? "" : "s");
    for (const ZeltacoreReaderInfo &d : devices) {
        std::printf("%s\n", d.name);
        switch (d.slot) {
        case ZELTACORE_SLOT_EMPTY: std::printf("  Card     none in the field\n"); break;
        case ZELTACORE_SLOT_IN_USE: std::printf("  State    in use by another program (its card was not asked)\n"); break;
        case ZELTACORE_SLOT_CARD: std::printf("  Card     %s\n", nfc_card_text(d).c_str()); break;
        default: std::printf("  State    could not be asked: %s\n", describe_status(static_cast<Status>(d.status)).c_str());
        }
        if (d.uid_length > 0) std::printf("  UID      %s\n", hex_bytes(d.uid, d.uid_length).c_str());
        if (d.slot == ZELTACORE_SLOT_CARD && d.card != ZELTACORE_CARD_OTHER) {
            std::printf("  Use      --reader %s\n", reader_argument("nfc:", d.name).c_str());
        }
    }
}

Json nfc_json(const std::vector<ZeltacoreReaderInfo> &devices) {
    Json list = Json::array();
    for (const ZeltacoreReaderInfo &d : devices) {
        Json j;
        j["name"] = d.name;
        j["state"] = slot_word(d.slot);
        const char *card = card_word(d.card);
        j["card"] = card != nullptr ? Json(card) : Json(nullptr);
        j["uid"] = d.uid_length > 0 ? Json(hex_bytes(d.uid, d.uid_length, "")) : Json(nullptr);
        j["status"] = d.status;
        list.push_back(j);
    }
    return list;
}

// The lists, and when one is cut short the error that says so, in one object.
void print_json_list(const std::vector<ZeltacoreReaderInfo> &readers, const std::vector<ZeltacoreReaderInfo> &devices,
                     const std::string &error) {
    Json list = Json::array();
    for (const ZeltacoreReaderInfo &r : readers) {
        Json j;
        j["name"] = r.name;
        j["state"] = slot_word(r.slot);
        const char *card = card_word(r.card);
        j["card"] = card != nullptr ? Json(card) : Json(nullptr);
        j["atr"] = r.atr_length > 0 ? Json(hex_bytes(r.atr, r.atr_length, "")) : Json(nullptr);
        j["uid"] = r.uid_length > 0 ? Json(hex_bytes(r.uid, r.uid_length, "")) : Json(nullptr);
        const char *kind = kind_word(r.kind);
        j["kind"] = kind != nullptr ? Json(kind) : Json(nullptr);
        j["status"] = r.status;
        list.push_back(j);
    }
    Json j;
    j["readers"] = list;
    j["nfc_devices"] = nfc_json(devices);
    if (!error.empty()) j["error"] = {{"command", "readers"}, {"message", error}, {"exit_code", kExitCard}};
    print_json(j);
}

}  // namespace


int run_readers(const Args &a);

extern const Command kReadersCommand = {
    .name = "readers",
    .synopsis = "ulc readers [--json]",
    .summary = "lists the PC/SC readers and the libnfc devices, the card in each and the kind of reader",
    .help = "For each PC/SC reader: its name, whether a card is in the field, the card's ATR decoded (MIFARE\n"
            "Ultralight C, Ultralight, or another card), its UID, and the kind of reader (ACR122U-class or\n"
            "PC/SC part 3). A reader that another program holds is listed as in use. Open one with\n"
            "--reader pcsc:NAME (any unique part of the name), or --reader pcsc for the first with a card.\n"
            "Then libnfc's devices (PN532 boards, PN533 sticks; Linux): each one's connection string, the\n"
            "card on it and its UID, or in use. Open one with --reader nfc:CONNSTRING, or --reader nfc for\n"
            "the first device of libnfc's configuration. libnfc's own log lines are shown only when\n"
            "LIBNFC_LOG_LEVEL is set.\n",
    .examples = "ulc readers\n"
                "ulc readers --json\n",
    .globals = kUsesJson,
    .key_help = kAuthenticateFirst,
    .add_options = nullptr,
    .run = run_readers,
};

int run_readers(const Args &a) {
    std::vector<ZeltacoreReaderInfo> readers(kMaxReaders);
    uint32_t count = 0;
    char error[256] = {0};
    const Status s = ZELTAx_A_ListReaders(readers.data(), kMaxReaders, &count, error, sizeof error);
    // libnfc's devices beside them (a bounded listing; Linux only, none elsewhere).
    std::vector<ZeltacoreReaderInfo> devices(kMaxReaders);
    uint32_t device_count = 0;
    char nfc_error[256] = {0};
    const Status n = ZELTAx_A_ListNfcDevices(devices.data(), kMaxReaders, &device_count, nfc_error, sizeof nfc_error);
    devices.resize(n == ULC_OK || n == ZELTACORE_ERR_OVERFLOW ? std::min(device_count, kMaxReaders) : 0);
    if (n != ULC_OK && n != ZELTACORE_ERR_OVERFLOW && n != ZELTACORE_ERR_NFC_UNAVAILABLE) {
        std::fprintf(stderr, "ulc readers: cannot list the libnfc devices: %s\n",
                     nfc_error[0] != '\0' ? nfc_error : describe_status(n).c_str());
    }
    if (s != ULC_OK && s != ZELTACORE_ERR_OVERFLOW) {
        const std::string why = std::string("cannot list the PC/SC readers: ") +
                                (error[0] != '\0' ? std::string(error) : describe_status(s));
        if (!a.json) print_nfc_text(devices, false);
        return fail(a.command, why, kExitCard, s).exit_code();
    }
    readers.resize(std::min(count, kMaxReaders));
    const std::string overflow = "more than " + std::to_string(kMaxReaders) +
                                 " readers or devices are connected; only the first " + std::to_string(kMaxReaders) +
                                 " of each are listed";
    if (a.json) {
        print_json_list(readers, devices, s == ZELTACORE_ERR_OVERFLOW || n == ZELTACORE_ERR_OVERFLOW ? overflow : "");
    } else {
        print_text(readers);
        print_nfc_text(devices, n != ZELTACORE_ERR_NFC_UNAVAILABLE);
    }
    if (s == ZELTACORE_ERR_OVERFLOW || n == ZELTACORE_ERR_OVERFLOW) {
        // With --json the list carries the error: one object on stdout.
        if (a.json) tell(a.command, overflow);
        return a.json ? kExitCard : fail(a.command, overflow, kExitCard).exit_code();
    }
    return kExitOk;
}

}  // namespace ulc_tool
