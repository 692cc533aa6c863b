// ulc: everyday MIFARE Ultralight C work from the command line, and a demo of the library.
//
// Every subcommand checks all of its input (options, pages, hex, keys, files) before it opens
// the reader, so that bad input sends nothing to the card and writes no file.
// Exit codes: 0 success, 1 the card or the reader failed, 2 usage error.
#include <sys/random.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "card_map.h"
#include "image_file.h"
#include "keychange.h"
#include "secret.h"
#include "status_text.h"
#include "zelta_mifulc_ex.h"
#include "zelta_mifulc_ex_context.h"
#include "zeltacore_ex.h"

namespace {

using namespace ulc;

constexpr int kExitOk = 0;
constexpr int kExitCard = 1;
constexpr int kExitUsage = 2;

// ---------------------------------------------------------------------------------------------
// Command line

struct Command;

struct Args {
    const Command *command = nullptr;
    std::string reader = "emu";
    bool json = false;
    bool force = false;
    bool write_only = false;
    bool split = false;
    std::optional<std::string> key;
    std::optional<std::string> new_key;
    std::optional<std::string> out;
    std::optional<std::string> uid;
    std::optional<std::string> from;
    std::vector<std::string> positional;
};

// Option flags a subcommand accepts.
enum : unsigned {
    kOptReader = 1u << 0,
    kOptJson = 1u << 1,
    kOptKey = 1u << 2,
    kOptNewKey = 1u << 3,
    kOptOut = 1u << 4,
    kOptUid = 1u << 5,
    kOptForce = 1u << 6,
    kOptFrom = 1u << 7,
    kOptWriteOnly = 1u << 8,
    kOptSplit = 1u << 9,
};

using Runner = int (*)(const Args &);

struct Command {
    const char *name;
    const char *synopsis;
    const char *summary;
    const char *help;
    unsigned options;
    size_t min_positional;
    size_t max_positional;
    Runner run;
};

int run_demo(const Args &);
int run_info(const Args &);
int run_dump(const Args &);
int run_read(const Args &);
int run_write(const Args &);
int run_auth(const Args &);
int run_protect(const Args &);
int run_change_key(const Args &);
int run_card(const Args &);

constexpr const char *kReaderHelp =
    "  --reader NAME   the reader: emu (a fresh factory card in memory, the default) or emu:PATH\n"
    "                  (a card image file; create one with 'ulc card new PATH')\n";
constexpr const char *kKeyHelp =
    "Keys (KEY): factory | hex:32HEXDIGITS | file:PATH (16 raw bytes or 32 hex digits) |\n"
    "            env:VAR (32 hex digits) | stdin (one line of 32 hex digits; a second line for --new-key).\n"
    "            hex:... is visible to other users in the process list; prefer file:, env: or stdin.\n";

const Command kCommands[] = {
    {"demo", "ulc demo [--reader NAME]", "tells the library's whole story on a fresh emulated card",
     "Writes and reads pages, authenticates, protects pages, changes the key, shows the old key\n"
     "refused and the new one accepted, and puts the card back as it was.\n",
     kOptReader, 0, 0, run_demo},
    {"info", "ulc info [--reader NAME] [--key KEY] [--json]",
     "shows the UID, lock bits, OTP, counter, protection and whether the factory key works",
     "With --key the card is authenticated first, so that protected pages can be read.\n", kOptReader | kOptJson | kOptKey,
     0, 0, run_info},
    {"dump", "ulc dump [--reader NAME] [--key KEY] [--json] [--out FILE [--force]]",
     "shows every page the card gives, as a table of hex and text",
     "--out FILE writes a 192-byte card image; pages that could not be read (the key pages\n"
     "always) are left zero and listed. An existing FILE is replaced only with --force.\n",
     kOptReader | kOptJson | kOptKey | kOptOut | kOptForce, 0, 0, run_dump},
    {"read", "ulc read PAGE [--reader NAME] [--key KEY] [--json]", "reads the four pages from PAGE (16 bytes)",
     "PAGE is 0-255, decimal or 0x-hex. The card rolls over to page 0x00 after 0x2B (before AUTH0\n"
     "when reading is protected and the card is not authenticated; the labels assume the former).\n",
     kOptReader | kOptJson | kOptKey, 1, 1, run_read},
    {"write", "ulc write PAGE HEX [--reader NAME] [--key KEY]", "writes one page (8 hex digits) or four (32)",
     "Pages are written one at a time in rising order; a failure names the page it stopped at.\n"
     "The key pages 0x2C-0x2F are refused here: use change-key, which checks the result.\n",
     kOptReader | kOptKey, 2, 2, run_write},
    {"auth", "ulc auth [--reader NAME] [--key KEY] [--split]",
     "runs the three-pass authentication (default: factory key)",
     "--split runs it in its two halves, ZELTAx_MifUlC_AuthenticateStep1 and Step2, as a program\n"
     "does that keeps the reader's side in its own hands.\n",
     kOptReader | kOptKey | kOptSplit, 0, 0, run_auth},
    {"protect", "ulc protect --from PAGE [--write-only] [--reader NAME] [--key KEY]",
     "makes pages PAGE and up need authentication",
     "Sets AUTH1 (reading and writing protected, or with --write-only writing only), then AUTH0 = PAGE.\n"
     "PAGE is 0x03-0x30; 0x30 removes the protection. --key authenticates first, which the card\n"
     "demands when AUTH0 and AUTH1 are themselves protected.\n",
     kOptReader | kOptKey | kOptFrom | kOptWriteOnly, 0, 0, run_protect},
    {"change-key", "ulc change-key --new-key KEY [--key KEY] [--reader NAME]",
     "replaces the card's key, checks it, and recovers from a write cut short",
     "--key is the key the card holds now (default: factory). The new key is written, the card\n"
     "re-selected and authenticated with it. If the write or the check fails, every key a cut-short\n"
     "write can leave is tried and ulc says which one the card holds (exit 1).\n"
     "Run again with the same --key and --new-key, it finishes a change that was cut short (the card\n"
     "pulled, the process killed): it finds the key the card holds, old, new or a mix, and writes the\n"
     "new key; a card that already holds the new key is left as it is (exit 0).\n",
     kOptReader | kOptKey | kOptNewKey, 0, 0, run_change_key},
    {"card", "ulc card new PATH [--key KEY] [--uid 14HEXDIGITS] [--force]",
     "creates a factory emulated card image",
     "Writes a 192-byte image: factory memory, the given key (default: factory) and UID (default\n"
     "04E15C229A3B80, with its check bytes). An existing PATH is replaced only with --force; the\n"
     "file is written whole or not at all.\n",
     kOptKey | kOptUid | kOptForce, 2, 2, run_card},
};

const Command *find_command(const std::string &name) {
    for (const Command &c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

void print_main_help(FILE *to) {
    std::fputs("ulc: MIFARE Ultralight C cards through a zeltacore_ex reader\n\nusage: ulc COMMAND [options]\n\n", to);
    for (const Command &c : kCommands) std::fprintf(to, "  %-11s %s\n", c.name, c.summary);
    std::fputs("\n'ulc COMMAND --help' describes one command. Exit codes: 0 success, 1 the card or reader failed,\n"
               "2 usage error (nothing was sent to the card).\n",
               to);
}

void print_command_help(const Command &c) {
    std::string summary = c.summary;
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::printf("usage: %s\n\n%s.\n", c.synopsis, summary.c_str());
    if (c.help[0] != '\0') std::printf("\n%s", c.help);
    if ((c.options & kOptReader) != 0) std::printf("\n%s", kReaderHelp);
    if ((c.options & kOptKey) != 0 && (c.options & kOptNewKey) == 0 && std::strcmp(c.name, "auth") != 0 &&
        std::strcmp(c.name, "card") != 0) {
        std::printf("  --key KEY       authenticate with KEY first (protected pages need it)\n");
    }
    if ((c.options & kOptJson) != 0) std::printf("  --json          machine-readable output\n");
    if ((c.options & (kOptKey | kOptNewKey)) != 0) std::printf("\n%s", kKeyHelp);
}

// One line on stderr, exit 2. `hint` points to the help, for mistakes in the command line itself.
int usage_error(const char *command, const std::string &message, bool hint = true) {
    const std::string name = command ? std::string(" ") + command : std::string();
    if (hint) {
        std::fprintf(stderr, "ulc%s: %s (see 'ulc%s --help')\n", name.c_str(), message.c_str(), name.c_str());
    } else {
        std::fprintf(stderr, "ulc%s: %s\n", name.c_str(), message.c_str());
    }
    return kExitUsage;
}

int card_error(const char *command, const std::string &what, Status status) {
    std::fprintf(stderr, "ulc %s: %s: %s\n", command, what.c_str(), describe_status(status).c_str());
    return kExitCard;
}

struct OptionInfo {
    const char *name;
    unsigned flag;
    bool takes_value;
};

constexpr OptionInfo kOptions[] = {
    {"--reader", kOptReader, true}, {"--json", kOptJson, false},   {"--key", kOptKey, true},
    {"--new-key", kOptNewKey, true}, {"--out", kOptOut, true},      {"--uid", kOptUid, true},
    {"--force", kOptForce, false},  {"--from", kOptFrom, true},     {"--write-only", kOptWriteOnly, false},
    {"--split", kOptSplit, false},
};

// Parses argv into `args`; returns -1 to go on, or an exit code (help printed, or a usage error).
int parse(int argc, char **argv, Args &args) {
    if (argc < 2) {
        print_main_help(stderr);
        return kExitUsage;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        if (argc >= 3 && find_command(argv[2]) != nullptr) {
            print_command_help(*find_command(argv[2]));
        } else {
            print_main_help(stdout);
        }
        return kExitOk;
    }
    args.command = find_command(first);
    if (args.command == nullptr) return usage_error(nullptr, "unknown command '" + first + "'");
    const Command &c = *args.command;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        const WipeOnExit wipe_a(a);  // may hold "--key=hex:..."
        if (!options_done && (a == "--help" || a == "-h")) {
            print_command_help(c);
            return kExitOk;
        }
        if (!options_done && a == "--") {
            options_done = true;
            continue;
        }
        if (options_done || a.size() < 2 || a.rfind("--", 0) != 0) {
            args.positional.push_back(a);
            continue;
        }
        const size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        std::optional<std::string> value;
        const WipeOnExit wipe_value(value);
        if (eq != std::string::npos) value = a.substr(eq + 1);
        const OptionInfo *option = nullptr;
        for (const OptionInfo &o : kOptions) {
            if (name == o.name) option = &o;
        }
        if (option == nullptr || (c.options & option->flag) == 0) {
            return usage_error(c.name, "unknown option '" + name + "'");
        }
        if (option->takes_value && !value) {
            if (i + 1 >= argc) return usage_error(c.name, "option " + name + " needs a value");
            value = argv[++i];
        }
        if (!option->takes_value && value) return usage_error(c.name, "option " + name + " takes no value");
        switch (option->flag) {
        case kOptReader: args.reader = *value; break;
        case kOptJson: args.json = true; break;
        case kOptKey:
            if (args.key) wipe_string(*args.key);
            args.key = *value;
            break;
        case kOptNewKey:
            if (args.new_key) wipe_string(*args.new_key);
            args.new_key = *value;
            break;
        case kOptOut: args.out = *value; break;
        case kOptUid: args.uid = *value; break;
        case kOptForce: args.force = true; break;
        case kOptFrom: args.from = *value; break;
        case kOptWriteOnly: args.write_only = true; break;
        case kOptSplit: args.split = true; break;
        default: break;
        }
    }
    if (args.positional.size() < c.min_positional) return usage_error(c.name, "missing arguments");
    if (args.positional.size() > c.max_positional) {
        return usage_error(c.name, "unexpected argument '" + args.positional[c.max_positional] + "'");
    }
    return -1;
}

// Page numbers: decimal or 0x-hex, 0 to 255.
bool parse_page(const std::string &text, unsigned &page) {
    if (text.empty()) return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    unsigned long value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char ch = text[i];
        int d;
        if (ch >= '0' && ch <= '9') {
            d = ch - '0';
        } else if (hex && ch >= 'a' && ch <= 'f') {
            d = ch - 'a' + 10;
        } else if (hex && ch >= 'A' && ch <= 'F') {
            d = ch - 'A' + 10;
        } else {
            return false;
        }
        value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
        if (value > 0xFFFF) return false;
    }
    page = static_cast<unsigned>(value);
    return true;
}

int page_argument(const char *command, const char *what, const std::string &text, uint8_t &page) {
    unsigned value = 0;
    if (!parse_page(text, value)) return usage_error(command, std::string(what) + " '" + text + "' is not a number");
    if (value > 255) return usage_error(command, std::string(what) + " " + text + " is above 255");
    page = static_cast<uint8_t>(value);
    return -1;
}

// Keys named on the command line; loaded before the reader is opened, so that a bad key file
// stops the command before anything reaches the card.
int key_argument(const char *command, const std::optional<std::string> &source, Key &key, const char *option) {
    if (!source) {
        key = factory_key();
        return -1;
    }
    std::string error;
    if (!load_key(*source, key, error)) return usage_error(command, std::string(option) + ": " + error, false);
    return -1;
}

// A file is about to be created at `path`: its folder must exist, or that is a typing error.
bool folder_exists(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return true;
    struct stat st {};
    return ::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------------------------
// Output helpers

std::string hex_bytes(const uint8_t *p, size_t n, const char *sep = " ") {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) s += sep;
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

std::string text_bytes(const uint8_t *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
    return s;
}

std::string page_hex(unsigned page) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", page);
    return b;
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (const char ch : s) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (u < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", u);
            out += b;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// ---------------------------------------------------------------------------------------------
// The reader

class Reader {
public:
    ~Reader() {
        if (handle_ != nullptr) ZELTAx_A_Close(handle_);
    }
    ReaderInstance handle() const { return handle_; }

    // Opens `name`; prints one line and returns the exit code on failure, -1 on success.
    int open(const char *command, const std::string &name) {
        // The driver creates a missing image; here a missing image is a typing error, and
        // creating a card is the job of 'card new'.
        if (name.rfind("emu:", 0) == 0 && name.size() > 4) {
            struct stat st {};
            if (::stat(name.c_str() + 4, &st) != 0) {
                return usage_error(command,
                                   "no card image at '" + name.substr(4) + "'; create one with 'ulc card new " +
                                       name.substr(4) + "'",
                                   false);
            }
        }
        char error[256] = {0};
        const Status s = ZELTAx_A_Open(name.c_str(), &handle_, error, sizeof error);
        if (s == 0) return -1;
        handle_ = nullptr;
        const std::string why = error[0] != '\0' ? error : describe_status(s);
        if (s == ZELTACORE_ERR_NAME) return usage_error(command, "cannot open reader '" + name + "': " + why, false);
        std::fprintf(stderr, "ulc %s: cannot open reader '%s': %s\n", command, name.c_str(), why.c_str());
        return kExitCard;
    }

private:
    ReaderInstance handle_ = nullptr;
};

// The readable pages (0x00-0x2B), read one at a time so that a protected page costs only itself.
struct Memory {
    std::array<std::array<uint8_t, 4>, kPageCount> pages{};
    std::array<bool, kPageCount> readable{};
    std::array<Status, kPageCount> status{};
    bool have(uint8_t p) const { return readable[p]; }
    const uint8_t *page(uint8_t p) const { return pages[p].data(); }
};

// Authenticates with `key` when one is given; returns the status (ULC_OK without a key).
Status authenticate_if(ReaderInstance r, const std::optional<Key> &key) {
    return key ? ZELTAx_MifUlC_Authenticate(r, key->data()) : Status{ULC_OK};
}

Memory read_memory(ReaderInstance r, const std::optional<Key> &key) {
    Memory m;
    for (unsigned p = 0; p < kPageCount; ++p) {
        if (p > kLastReadable) {
            m.status[p] = ZELTACORE_NAK;  // the key pages answer nothing but NAK: not asked
            continue;
        }
        uint8_t data[16];
        const Status s = ZELTAx_MifUlC_Read(r, static_cast<uint8_t>(p), data);
        m.status[p] = s;
        if (s == ULC_OK) {
            std::memcpy(m.pages[p].data(), data, 4);
            m.readable[p] = true;
        } else {
            // After a NAK the card is silent until selected again; a selection ends any
            // authentication, so it is run again.
            ZELTAx_A_SelectAgain(r, 0, 0);
            authenticate_if(r, key);
        }
    }
    return m;
}

// `compact` folds a run of user pages equal to the one before into one line.
void print_memory_table(const Memory &m, const char *indent, bool compact = false) {
    std::printf("%sPage  Bytes        Text  Holds\n", indent);
    for (unsigned p = 0; p < kPageCount; ++p) {
        const uint8_t page = static_cast<uint8_t>(p);
        if (compact && p > kFirstUserPage && p <= kLastUserPage && m.have(page) && m.have(page - 1) &&
            std::memcmp(m.page(page), m.page(page - 1), 4) == 0) {
            unsigned last = p;
            while (last + 1 <= kLastUserPage && m.have(static_cast<uint8_t>(last + 1)) &&
                   std::memcmp(m.page(static_cast<uint8_t>(last + 1)), m.page(page), 4) == 0) {
                ++last;
            }
            std::printf("%s...   (pages %s-%s the same)\n", indent, page_hex(p).c_str(), page_hex(last).c_str());
            p = last;
            continue;
        }
        if (m.have(page)) {
            std::printf("%s%s  %s  %s  %s\n", indent, page_hex(p).c_str(), hex_bytes(m.page(page), 4).c_str(),
                        text_bytes(m.page(page), 4).c_str(), page_role(page));
        } else {
            std::printf("%s%s  -- -- -- --  ....  %s%s\n", indent, page_hex(p).c_str(), page_role(page),
                        p > kLastReadable ? "" : " (not readable now)");
        }
    }
}

std::string pages_list_json(const std::vector<unsigned> &pages) {
    std::string s = "[";
    for (size_t i = 0; i < pages.size(); ++i) s += (i ? "," : "") + std::to_string(pages[i]);
    return s + "]";
}

std::string ranges_json(const std::vector<PageRange> &ranges) {
    std::string s = "[";
    for (size_t i = 0; i < ranges.size(); ++i) {
        s += (i ? "," : "") + std::string("{\"first\":") + std::to_string(ranges[i].first) +
             ",\"last\":" + std::to_string(ranges[i].last) + "}";
    }
    return s + "]";
}

std::string ranges_text(const std::vector<PageRange> &ranges) {
    std::string s;
    for (size_t i = 0; i < ranges.size(); ++i) s += (i ? ", " : "") + range_text(ranges[i]);
    return s;
}

// Optional key for commands where --key means "authenticate first".
int optional_key(const char *command, const std::optional<std::string> &source, std::optional<Key> &key) {
    if (!source) return -1;
    Key k;
    const int rc = key_argument(command, source, k, "--key");
    if (rc >= 0) return rc;
    key = k;
    return -1;
}

int authenticate_first(const char *command, ReaderInstance r, const std::optional<Key> &key) {
    const Status s = authenticate_if(r, key);
    if (s != ULC_OK) return card_error(command, "authentication with --key failed", s);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// info, dump, read

int run_info(const Args &a) {
    std::optional<Key> key;
    if (int rc = optional_key("info", a.key, key); rc >= 0) return rc;
    Reader reader;
    if (int rc = reader.open("info", a.reader); rc >= 0) return rc;
    const ReaderInstance r = reader.handle();
    if (int rc = authenticate_first("info", r, key); rc >= 0) return rc;
    const Memory m = read_memory(r, key);
    if (!m.have(0) || !m.have(1) || !m.have(2)) return card_error("info", "cannot read the UID", m.status[0]);
    // Tried last: a refused authentication leaves the card needing re-selection.
    const Key factory = factory_key();
    const Status factory_status = ZELTAx_MifUlC_Authenticate(r, factory.data());

    const uint8_t *p0 = m.page(0), *p1 = m.page(1), *p2 = m.page(2);
    const uint8_t uid[7] = {p0[0], p0[1], p0[2], p1[0], p1[1], p1[2], p1[3]};
    const uint8_t bcc0 = static_cast<uint8_t>(0x88 ^ uid[0] ^ uid[1] ^ uid[2]);
    const uint8_t bcc1 = static_cast<uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6]);
    const bool bcc0_ok = p0[3] == bcc0, bcc1_ok = p2[0] == bcc1;
    const bool have_dyn = m.have(kPageDynLock);
    const LockBytes locks = {{p2[2], p2[3], have_dyn ? m.page(kPageDynLock)[0] : uint8_t{0},
                              have_dyn ? m.page(kPageDynLock)[1] : uint8_t{0}}};
    const auto locked = locked_ranges(locks);
    const auto frozen = frozen_ranges(locks);
    const bool have_otp = m.have(kPageOtp), have_counter = m.have(kPageCounter);
    const bool have_auth = m.have(kPageAuth0) && m.have(kPageAuth1);
    const unsigned counter = have_counter ? (m.page(kPageCounter)[0] | m.page(kPageCounter)[1] << 8) : 0;
    const uint8_t auth0 = have_auth ? m.page(kPageAuth0)[0] : 0, auth1 = have_auth ? m.page(kPageAuth1)[0] : 0;
    std::vector<unsigned> unreadable;
    for (unsigned p = 0; p <= kLastReadable; ++p) {
        if (!m.have(static_cast<uint8_t>(p))) unreadable.push_back(p);
    }
    unsigned otp_bits = 0;
    if (have_otp) {
        for (int i = 0; i < 4; ++i) otp_bits += static_cast<unsigned>(__builtin_popcount(m.page(kPageOtp)[i]));
    }

    if (a.json) {
        std::printf("{\"reader\":%s,\"uid\":\"%s\",\"bcc0\":{\"value\":%u,\"ok\":%s},\"bcc1\":{\"value\":%u,\"ok\":%s},",
                    json_string(a.reader).c_str(), hex_bytes(uid, 7, "").c_str(), p0[3], bcc0_ok ? "true" : "false",
                    p2[0], bcc1_ok ? "true" : "false");
        std::printf("\"lock_bytes\":%s,\"dynamic_locks_known\":%s,\"locked_pages\":%s,\"frozen_lock_bits\":%s,",
                    have_dyn ? ("\"" + hex_bytes(locks.b, 4, "") + "\"").c_str() : "null", have_dyn ? "true" : "false",
                    ranges_json(locked).c_str(),
                    ranges_json(frozen).c_str());
        std::printf("\"otp\":%s,\"counter\":%s,", have_otp ? ("\"" + hex_bytes(m.page(kPageOtp), 4, "") + "\"").c_str() : "null",
                    have_counter ? std::to_string(counter).c_str() : "null");
        if (have_auth) {
            std::printf("\"auth0\":%u,\"auth1\":%u,\"protection\":%s,", auth0, auth1,
                        json_string(protection_text(auth0, auth1)).c_str());
        } else {
            std::printf("\"auth0\":null,\"auth1\":null,\"protection\":null,");
        }
        std::printf("\"unreadable_pages\":%s,\"factory_key\":{\"accepted\":%s,\"status\":%d}}\n",
                    pages_list_json(unreadable).c_str(), factory_status == ULC_OK ? "true" : "false", factory_status);
        return kExitOk;
    }

    std::printf("Reader       %s\n", a.reader.c_str());
    std::printf("UID          %s  (manufacturer code 0x%02X)\n", hex_bytes(uid, 7).c_str(), uid[0]);
    std::printf("Check bytes  BCC0 0x%02X %s, BCC1 0x%02X %s\n", p0[3],
                bcc0_ok ? "correct" : ("WRONG (should be " + page_hex(bcc0) + ")").c_str(), p2[0],
                bcc1_ok ? "correct" : ("WRONG (should be " + page_hex(bcc1) + ")").c_str());
    std::printf("Lock bytes   %s %s  (page 0x02 bytes 2-3, page 0x28 bytes 0-1%s)\n", hex_bytes(locks.b, 2).c_str(),
                have_dyn ? hex_bytes(locks.b + 2, 2).c_str() : "?? ??", have_dyn ? "" : "; 0x28 not readable");
    const std::string unknown_part = have_dyn ? "" : "; pages 0x10 and up unknown (page 0x28 not readable)";
    std::printf("Locked       %s%s\n", locked.empty() ? (have_dyn ? "no page is locked" : "none of pages 0x03-0x0F is locked") : ("read-only for good: pages " + ranges_text(locked)).c_str(),
                unknown_part.c_str());
    std::printf("Block locks  %s%s\n", frozen.empty() ? "none: every lock bit can still be set"
                                                      : ("lock bits can no longer change for pages " + ranges_text(frozen)).c_str(),
                unknown_part.c_str());
    if (have_otp) {
        std::printf("OTP          %s  (%u of 32 bits set; bits can be set, never cleared)\n",
                    hex_bytes(m.page(kPageOtp), 4).c_str(), otp_bits);
    } else {
        std::printf("OTP          not readable now\n");
    }
    if (have_counter) {
        std::printf("Counter      %u%s\n", counter, counter == 0 ? "  (never written; the first write sets it)" : "");
    } else {
        std::printf("Counter      not readable now\n");
    }
    if (have_auth) {
        std::printf("AUTH0        0x%02X: %s\n", auth0, protection_text(auth0, auth1).c_str());
        std::printf("AUTH1        0x%02X: %s%s\n", auth1,
                    (auth1 & kAuth1WriteOnly) != 0 ? "protected pages can be read without authentication"
                                                   : "protected pages need authentication to be read too",
                    auth0 >= kAuth0Off ? " (none is protected now)" : "");
    } else {
        std::printf("AUTH0/AUTH1  not readable without authentication (try --key)\n");
    }
    if (!unreadable.empty()) {
        std::vector<PageRange> ranges;
        for (const unsigned p : unreadable) {
            if (!ranges.empty() && ranges.back().last + 1u == p) {
                ranges.back().last = static_cast<uint8_t>(p);
            } else {
                ranges.push_back(PageRange{static_cast<uint8_t>(p), static_cast<uint8_t>(p)});
            }
        }
        std::printf("Unreadable   pages %s%s\n", ranges_text(ranges).c_str(), key ? "" : " (protected? try --key)");
    }
    std::printf("Factory key  %s\n",
                factory_status == ULC_OK ? "authenticates" : ("refused: " + describe_status(factory_status)).c_str());
    return kExitOk;
}

int run_dump(const Args &a) {
    std::optional<Key> key;
    if (int rc = optional_key("dump", a.key, key); rc >= 0) return rc;
    if (a.out) {
        struct stat st {};
        if (a.out->empty()) return usage_error("dump", "--out needs a file name");
        if (!folder_exists(*a.out)) return usage_error("dump", "the folder of '" + *a.out + "' does not exist");
        if (!a.force && ::stat(a.out->c_str(), &st) == 0) {
            return usage_error("dump", "'" + *a.out + "' exists; add --force to replace it", false);
        }
        // Replacing the reader's own image with a dump would lose its key pages.
        if (a.reader.rfind("emu:", 0) == 0 && same_file(a.reader.substr(4), *a.out)) {
            return usage_error("dump", "--out names the reader's own card image");
        }
    }
    if (a.force && !a.out) return usage_error("dump", "--force goes with --out");
    Reader reader;
    if (int rc = reader.open("dump", a.reader); rc >= 0) return rc;
    if (int rc = authenticate_first("dump", reader.handle(), key); rc >= 0) return rc;
    const Memory m = read_memory(reader.handle(), key);
    std::vector<unsigned> unreadable;
    for (unsigned p = 0; p < kPageCount; ++p) {
        if (!m.have(static_cast<uint8_t>(p))) unreadable.push_back(p);
    }
    if (a.json) {
        std::printf("{\"reader\":%s,\"pages\":[", json_string(a.reader).c_str());
        for (unsigned p = 0; p < kPageCount; ++p) {
            const uint8_t page = static_cast<uint8_t>(p);
            std::printf("%s{\"page\":%u,\"hex\":%s,\"status\":%d}", p ? "," : "", p,
                        m.have(page) ? ("\"" + hex_bytes(m.page(page), 4, "") + "\"").c_str() : "null",
                        m.status[p]);
        }
        std::printf("],\"unreadable_pages\":%s}\n", pages_list_json(unreadable).c_str());
    } else {
        print_memory_table(m, "");
    }
    if (a.out) {
        Image image{};
        for (unsigned p = 0; p < kPageCount; ++p) {
            if (m.have(static_cast<uint8_t>(p))) std::memcpy(image.data() + 4 * p, m.page(static_cast<uint8_t>(p)), 4);
        }
        std::string error;
        if (!write_image_atomically(*a.out, image, a.force, error)) {
            std::fprintf(stderr, "ulc dump: %s\n", error.c_str());
            return kExitCard;
        }
        std::string list;
        for (size_t i = 0; i < unreadable.size(); ++i) list += (i ? " " : "") + page_hex(unreadable[i]);
        std::fprintf(a.json ? stderr : stdout, "Wrote %s (192 bytes); pages left zero: %s\n", a.out->c_str(),
                     list.c_str());
    }
    return kExitOk;
}

// The page that READ returns at offset i from `page`: the card rolls over after 0x2B.
unsigned rolled_page(unsigned page, unsigned i) {
    const unsigned p = page + i;
    return page <= kLastReadable && p > kLastReadable ? p - (kLastReadable + 1) : (p & 0xFF);
}

int run_read(const Args &a) {
    uint8_t page = 0;
    if (int rc = page_argument("read", "PAGE", a.positional[0], page); rc >= 0) return rc;
    std::optional<Key> key;
    if (int rc = optional_key("read", a.key, key); rc >= 0) return rc;
    Reader reader;
    if (int rc = reader.open("read", a.reader); rc >= 0) return rc;
    if (int rc = authenticate_first("read", reader.handle(), key); rc >= 0) return rc;
    uint8_t data[16];
    const Status s = ZELTAx_MifUlC_Read(reader.handle(), page, data);
    if (s != ULC_OK) return card_error("read", "reading page " + page_hex(page) + " failed", s);
    if (a.json) {
        std::printf("{\"page\":%u,\"hex\":\"%s\",\"pages\":[", page, hex_bytes(data, 16, "").c_str());
        for (unsigned i = 0; i < 4; ++i) {
            std::printf("%s{\"page\":%u,\"hex\":\"%s\"}", i ? "," : "", rolled_page(page, i),
                        hex_bytes(data + 4 * i, 4, "").c_str());
        }
        std::printf("]}\n");
        return kExitOk;
    }
    for (unsigned i = 0; i < 4; ++i) {
        std::printf("%s  %s  %s\n", page_hex(rolled_page(page, i)).c_str(), hex_bytes(data + 4 * i, 4).c_str(),
                    text_bytes(data + 4 * i, 4).c_str());
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------------------------
// write, auth, protect

int run_write(const Args &a) {
    uint8_t page = 0;
    if (int rc = page_argument("write", "PAGE", a.positional[0], page); rc >= 0) return rc;
    const std::string &hex = a.positional[1];
    if (hex.size() != 8 && hex.size() != 32) {
        return usage_error("write", "HEX must be 8 hex digits (one page) or 32 (four pages), not " +
                                        std::to_string(hex.size()) + " characters");
    }
    uint8_t data[16];
    if (!parse_hex(hex, data, hex.size() / 2)) return usage_error("write", "HEX holds a character that is not a hex digit");
    const unsigned count = static_cast<unsigned>(hex.size() / 8);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned p = (page + i) & 0xFF;
        if (p >= kPageKey && p < kPageCount) {
            return usage_error("write", "page " + page_hex(p) + " is a key page; use 'ulc change-key', which checks the result");
        }
    }
    std::optional<Key> key;
    if (int rc = optional_key("write", a.key, key); rc >= 0) return rc;
    Reader reader;
    if (int rc = reader.open("write", a.reader); rc >= 0) return rc;
    if (int rc = authenticate_first("write", reader.handle(), key); rc >= 0) return rc;
    // One page at a time, so that a failure can name the page it stopped at.
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t p = static_cast<uint8_t>(page + i);
        const Status s = ZELTAx_MifUlC_Write4(reader.handle(), p, data + 4 * i);
        if (s != ULC_OK) {
            std::string what = "writing page " + page_hex(p) + " failed";
            if (i > 0) what += " (pages " + page_hex(page) + " to " + page_hex((p - 1) & 0xFF) + " were written)";
            if (s == ZELTACORE_ERR_NO_ANSWER) what += "; the card may or may not have stored it";
            return card_error("write", what, s);
        }
    }
    if (count == 1) {
        std::printf("Wrote page %s: %s\n", page_hex(page).c_str(), hex_bytes(data, 4).c_str());
    } else {
        std::printf("Wrote pages %s to %s: %s\n", page_hex(page).c_str(), page_hex((page + 3) & 0xFF).c_str(),
                    hex_bytes(data, 16).c_str());
    }
    return kExitOk;
}

// The authentication in its two halves: the context is prepared by the helper library, the
// card selected again (as the whole authentication does first), RndA drawn by the caller.
Status authenticate_split(ReaderInstance r, const Key &key) {
    UlcAuthContext ctx;
    zelta_ulc_prepare_context(&ctx, key.data());
    uint8_t rnd_a[8], rnd_b[8];
    Status s = ZELTAx_A_SelectAgain(r, 0, 0);
    if (s == ULC_OK) s = ZELTAx_MifUlC_AuthenticateStep1(r, &ctx, rnd_b);
    if (s == ULC_OK && getrandom(rnd_a, sizeof rnd_a, 0) != static_cast<ssize_t>(sizeof rnd_a)) s = ULC_ERR_NULL_BUFFER;
    if (s == ULC_OK) s = ZELTAx_MifUlC_AuthenticateStep2(r, &ctx, rnd_b, rnd_a);
    wipe(&ctx, sizeof ctx);
    wipe(rnd_a, sizeof rnd_a);
    wipe(rnd_b, sizeof rnd_b);
    return s;
}

int run_auth(const Args &a) {
    Key key;
    if (int rc = key_argument("auth", a.key, key, "--key"); rc >= 0) return rc;
    Reader reader;
    if (int rc = reader.open("auth", a.reader); rc >= 0) return rc;
    const Status s =
        a.split ? authenticate_split(reader.handle(), key) : ZELTAx_MifUlC_Authenticate(reader.handle(), key.data());
    if (s != ULC_OK) {
        card_error("auth", "authentication failed", s);
        if (s == ULC_ERR_AUTH_REFUSED) std::fprintf(stderr, "ulc auth: %s\n", key_refused_hint());
        return kExitCard;
    }
    std::printf("Authenticated%s: the card and the reader proved to each other that they hold the %s key.\n",
                a.split ? " in two steps" : "", a.key ? "given" : "factory");
    return kExitOk;
}

// Writes AUTH1 then AUTH0, keeping the three bytes after each (reserved by the card) as they were.
Status write_protection(ReaderInstance r, uint8_t auth0, uint8_t auth1) {
    uint8_t config[16] = {0};
    // Pages 0x2A and 0x2B; the reserved bytes are left zero when the pages are not readable.
    if (ZELTAx_MifUlC_Read(r, kPageAuth0, config) != ULC_OK) {
        std::memset(config, 0, sizeof config);
        // A refused READ leaves the card silent until it is selected again. Had the card been
        // authenticated, the READ would have been served, so no authentication is lost here.
        ZELTAx_A_SelectAgain(r, 0, 0);
    }
    uint8_t page_auth1[4] = {auth1, config[5], config[6], config[7]};
    uint8_t page_auth0[4] = {auth0, config[1], config[2], config[3]};
    // AUTH1 first: once AUTH0 protects page 0x2B, writing AUTH1 would need authentication.
    Status s = ZELTAx_MifUlC_Write4(r, kPageAuth1, page_auth1);
    if (s == ULC_OK) s = ZELTAx_MifUlC_Write4(r, kPageAuth0, page_auth0);
    return s;
}

int run_protect(const Args &a) {
    if (!a.from) return usage_error("protect", "--from PAGE is required");
    uint8_t from = 0;
    if (int rc = page_argument("protect", "--from", *a.from, from); rc >= 0) return rc;
    if (from < kPageOtp || from > kAuth0Off) {
        return usage_error("protect", "--from must be 0x03 to 0x30 (0x30 removes the protection), not " + page_hex(from));
    }
    std::optional<Key> key;
    if (int rc = optional_key("protect", a.key, key); rc >= 0) return rc;
    Reader reader;
    if (int rc = reader.open("protect", a.reader); rc >= 0) return rc;
    if (int rc = authenticate_first("protect", reader.handle(), key); rc >= 0) return rc;
    const uint8_t auth1 = a.write_only ? kAuth1WriteOnly : 0x00;
    const Status s = write_protection(reader.handle(), from, auth1);
    if (s != ULC_OK) {
        return card_error("protect", std::string("writing AUTH0/AUTH1 failed") + (key ? "" : " (does the card need --key?)"), s);
    }
    std::printf("AUTH1 = 0x%02X, AUTH0 = 0x%02X: %s\n", auth1, from, protection_text(from, auth1).c_str());
    return kExitOk;
}

// ---------------------------------------------------------------------------------------------
// change-key

// Tells the user what a key change left; the exit code follows.
int report_key_change(const char *command, const KeyChangeResult &r) {
    const KeyChangeReport report = describe_key_change(r);
    for (const std::string &line : report.out) std::printf("%s\n", line.c_str());
    for (const std::string &line : report.err) std::fprintf(stderr, "ulc %s: %s\n", command, line.c_str());
    return report.ok ? kExitOk : kExitCard;
}

int run_change_key(const Args &a) {
    if (!a.new_key) return usage_error("change-key", "--new-key KEY is required");
    Key current, next;
    if (int rc = key_argument("change-key", a.key, current, "--key"); rc >= 0) return rc;
    if (int rc = key_argument("change-key", a.new_key, next, "--new-key"); rc >= 0) return rc;
    Reader reader;
    if (int rc = reader.open("change-key", a.reader); rc >= 0) return rc;
    return report_key_change("change-key", safe_change_key(reader.handle(), current, next));
}

// ---------------------------------------------------------------------------------------------
// card new

int run_card(const Args &a) {
    if (a.positional[0] != "new") return usage_error("card", "unknown action '" + a.positional[0] + "' (only 'new')");
    const std::string &path = a.positional[1];
    if (path.empty()) return usage_error("card", "PATH is empty");
    if (!folder_exists(path)) return usage_error("card", "the folder of '" + path + "' does not exist");
    uint8_t uid[7];
    std::memcpy(uid, kDefaultUid, sizeof uid);
    if (a.uid) {
        if (!parse_hex(*a.uid, uid, 7)) return usage_error("card", "--uid must be exactly 14 hex digits (7 bytes)");
        if (uid[0] == 0x88) return usage_error("card", "--uid cannot start with 88 (the cascade tag)");
    }
    Key key;
    if (int rc = key_argument("card", a.key, key, "--key"); rc >= 0) return rc;
    struct stat st {};
    if (!a.force && ::stat(path.c_str(), &st) == 0) {
        return usage_error("card", "'" + path + "' exists; add --force to replace it", false);
    }
    Image image = factory_image(uid, key);
    std::string error;
    const bool ok = write_image_atomically(path, image, a.force, error);
    wipe(image.data(), image.size());
    if (!ok) {
        // A file that appeared meanwhile is a refusal like the one above; the rest is the system's.
        std::fprintf(stderr, "ulc card: %s\n", error.c_str());
        return error.find("--force") != std::string::npos ? kExitUsage : kExitCard;
    }
    std::printf("Created %s: a factory card, UID %s, %s key. Use it with --reader emu:%s\n", path.c_str(),
                hex_bytes(uid, 7).c_str(), a.key ? "the given" : "the factory", path.c_str());
    return kExitOk;
}

// ---------------------------------------------------------------------------------------------
// demo

struct Demo {
    ReaderInstance r;
    int step = 0;

    void title(const std::string &text) { std::printf("\n%d. %s\n", ++step, text.c_str()); }
    static void line(const std::string &text) { std::printf("   %s\n", text.c_str()); }
    int fail(const std::string &what, Status s) { return fail(what + ": " + describe_status(s)); }
    // The demo's own key is never shown, so a card left holding it (or a part of it) would be
    // lost to the user: before giving up, one more try to put the factory key back.
    void rescue(const Key &current, const Key &next, const KeyChangeResult &change) {
        if (change.holds == KeyState::kNone || change.holds == KeyState::kUnchecked) return;
        const Key held = candidate_key(current, next, change.holds);
        const Key factory = factory_key();
        if (held == factory) return;
        const KeyChangeResult back = safe_change_key(r, held, factory);
        line(back.ok() ? "The factory key was put back on the card."
                       : std::string("The factory key could not be put back; the card holds ") +
                             describe_key_state(back.holds) + " of that attempt.");
    }
    int fail(const std::string &what) {
        std::printf("   FAILED: %s\n", what.c_str());
        std::fprintf(stderr, "ulc demo: step %d failed: %s\n", step, what.c_str());
        return kExitCard;
    }
};

int run_demo(const Args &a) {
    Reader reader;
    if (int rc = reader.open("demo", a.reader); rc >= 0) return rc;
    Demo d{reader.handle()};
    const ReaderInstance r = d.r;
    std::printf("ulc demo: the library's whole story on the card of reader '%s'.\n", a.reader.c_str());
    std::printf("Each step goes through the library's functions; the card is emulated down to its frames (CRC_A included).\n");

    d.title("The card's memory, page by page, as ZELTAx_MifUlC_Read gives it:");
    const Memory before = read_memory(r, std::nullopt);
    print_memory_table(before, "   ", true);
    if (!before.have(kPageAuth0) || !before.have(kPageAuth1)) {
        return d.fail("the card protects its configuration pages; the demo needs a factory card", before.status[kPageAuth0]);
    }
    Demo::line("The UID and its check bytes sit in pages 0x00-0x02; 0x04-0x27 are free for data.");
    Demo::line("The key pages 0x2C-0x2F can be written but never read.");

    static constexpr uint8_t kMessage[16] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'c', 'a', 'r', 'd', '!', ' ', ':', '-', ')'};
    d.title("Write four pages from 0x04 with ZELTAx_MifUlC_Write, then read them back:");
    if (Status s = ZELTAx_MifUlC_Write(r, kFirstUserPage, kMessage); s != ULC_OK) return d.fail("write pages 0x04-0x07", s);
    Demo::line("wrote  " + hex_bytes(kMessage, 16) + "  \"" + text_bytes(kMessage, 16) + "\"");
    uint8_t back[16];
    if (Status s = ZELTAx_MifUlC_Read(r, kFirstUserPage, back); s != ULC_OK) return d.fail("read page 0x04", s);
    Demo::line("read   " + hex_bytes(back, 16) + "  \"" + text_bytes(back, 16) + "\"");
    if (std::memcmp(back, kMessage, 16) != 0) return d.fail("the pages read back differ from those written");
    Demo::line("The same 16 bytes came back.");

    const Key factory = factory_key();
    d.title("Authenticate with the factory key (ZELTAx_MifUlC_Authenticate):");
    if (Status s = ZELTAx_MifUlC_Authenticate(r, factory.data()); s != ULC_OK) {
        return d.fail("authenticate with the factory key (the demo needs a card with the factory key)", s);
    }
    Demo::line("Accepted. Reader and card exchanged random numbers under 2-key triple-DES and each");
    Demo::line("proved that it holds the key; the key itself never crossed the air.");
    if (Status s = authenticate_split(r, factory); s != ULC_OK) return d.fail("authenticate in two steps", s);
    Demo::line("The same in two halves (zelta_ulc_prepare_context, ZELTAx_MifUlC_AuthenticateStep1 and");
    Demo::line("Step2, the reader's random number drawn by the caller): accepted too.");

    constexpr uint8_t kProtectFrom = 0x10;
    static constexpr uint8_t kSecret[16] = {'F', 'o', 'r', ' ', 'k', 'e', 'y', ' ', 'h', 'o', 'l', 'd', 'e', 'r', 's', '!'};
    d.title("Write pages 0x10-0x13, then protect pages 0x10 and up for reading and writing (AUTH1 = 0x00, AUTH0 = 0x10):");
    if (Status s = ZELTAx_MifUlC_Write(r, kProtectFrom, kSecret); s != ULC_OK) return d.fail("write pages 0x10-0x13", s);
    Demo::line("wrote  " + hex_bytes(kSecret, 16) + "  \"" + text_bytes(kSecret, 16) + "\"");
    if (Status s = write_protection(r, kProtectFrom, 0x00); s != ULC_OK) return d.fail("write AUTH0/AUTH1", s);
    Demo::line("Done: " + protection_text(kProtectFrom, 0x00) + ".");

    d.title("Select the card again, which ends the authentication, and read:");
    if (Status s = ZELTAx_A_SelectAgain(r, 0, 0); s != ULC_OK) return d.fail("select the card again", s);
    uint8_t data[16];
    Status s = ZELTAx_MifUlC_Read(r, 0x0C, data);
    if (s != ULC_OK) return d.fail("read page 0x0C", s);
    Demo::line("page 0x0C: " + hex_bytes(data, 4) + "  (below AUTH0: free)");
    s = ZELTAx_MifUlC_Read(r, kProtectFrom, data);
    if (s == ULC_OK) return d.fail("page 0x10 was readable without authentication");
    Demo::line("page 0x10: refused, " + describe_status(s));

    d.title("Authenticate with the factory key, then read page 0x10 again:");
    if (s = ZELTAx_MifUlC_Authenticate(r, factory.data()); s != ULC_OK) return d.fail("authenticate", s);
    if (s = ZELTAx_MifUlC_Read(r, kProtectFrom, data); s != ULC_OK) return d.fail("read page 0x10", s);
    Demo::line("read   " + hex_bytes(data, 16) + "  \"" + text_bytes(data, 16) + "\"");
    if (std::memcmp(data, kSecret, 16) != 0) return d.fail("the protected pages read back differ from those written");
    Demo::line("Served after authentication.");

    Key fresh;
    if (getrandom(fresh.data(), 16, 0) != 16) return d.fail("draw a random key");
    d.title("Change the key to a fresh random one (kept in memory only, never shown):");
    Demo::line("ZELTAx_MifUlC_ChangeKey writes it to pages 0x2C-0x2F; the card is then selected again");
    Demo::line("and authenticated with the new key, which proves the write.");
    KeyChangeResult change = safe_change_key(r, factory, fresh);
    if (!change.ok()) {
        report_key_change("demo", change);
        d.rescue(factory, fresh, change);
        return d.fail("change the key", change.write_status != ULC_OK ? change.write_status : change.verify_status);
    }
    Demo::line("The card holds the new key.");

    d.title("The old key is refused now, the new one accepted:");
    s = ZELTAx_MifUlC_Authenticate(r, factory.data());
    if (s == ULC_OK) return d.fail("the factory key still authenticates");
    Demo::line("factory key: refused, " + describe_status(s));
    if (s = ZELTAx_MifUlC_Authenticate(r, fresh.data()); s != ULC_OK) {
        d.rescue(factory, fresh, change);
        return d.fail("authenticate with the new key", s);
    }
    Demo::line("new key:     accepted");

    d.title("Put the card back as it was: the factory key, AUTH0/AUTH1 and the pages written, as in step 1:");
    change = safe_change_key(r, fresh, factory);
    if (!change.ok()) {
        report_key_change("demo", change);
        d.rescue(fresh, factory, change);
        return d.fail("change the key back", change.write_status != ULC_OK ? change.write_status : change.verify_status);
    }
    // Authenticated with the factory key by the check above, so the protected pages take writes.
    if (s = write_protection(r, before.page(kPageAuth0)[0], before.page(kPageAuth1)[0]); s != ULC_OK) {
        return d.fail("restore AUTH0/AUTH1", s);
    }
    for (const uint8_t first : {kFirstUserPage, kProtectFrom}) {
        uint8_t original[16];
        for (unsigned i = 0; i < 4; ++i) std::memcpy(original + 4 * i, before.page(static_cast<uint8_t>(first + i)), 4);
        if (s = ZELTAx_MifUlC_Write(r, first, original); s != ULC_OK) return d.fail("restore pages " + page_hex(first), s);
    }
    ZELTAx_A_SelectAgain(r, 0, 0);
    const Memory after = read_memory(r, std::nullopt);
    unsigned same = 0, readable = 0;
    for (unsigned p = 0; p <= kLastReadable; ++p) {
        const uint8_t page = static_cast<uint8_t>(p);
        if (!before.have(page)) continue;
        ++readable;
        if (after.have(page) && std::memcmp(after.page(page), before.page(page), 4) == 0) ++same;
    }
    if (same != readable) return d.fail("the card's pages differ from step 1");
    if (s = ZELTAx_MifUlC_Authenticate(r, factory.data()); s != ULC_OK) return d.fail("authenticate with the factory key", s);
    Demo::line("All " + std::to_string(readable) + " readable pages match step 1, and the factory key authenticates again.");

    std::printf("\nDone. Try it on a card image of your own:\n"
                "  ulc card new card.bin && ulc info --reader emu:card.bin\n");
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    wipe_memory_on_free();
    Args args;
    int rc = parse(argc, argv, args);
    if (rc < 0) rc = args.command->run(args);
    // A "hex:" key source is a copy of the argument: it is not left in memory either.
    for (std::optional<std::string> *source : {&args.key, &args.new_key}) {
        if (*source) wipe_string(source->value());
    }
    return rc;
}
