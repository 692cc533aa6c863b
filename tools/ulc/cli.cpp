// The command line through CLI11: one table of commands, global options before or after the
// command, and CLI11's own errors turned into the one-line messages that ulc has always given.
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <vector>

#include "status_text.h"

namespace ulc_tool {
namespace {

// The options given to every command; each command says which of them mean something to it.
enum : unsigned {
    kUsesReader = 1u << 0,
    kUsesKey = 1u << 1,
    kUsesJson = 1u << 2,
};

struct CommandInfo {
    const char *name;
    const char *synopsis;
    const char *summary;
    const char *help;
    unsigned globals;
    const char *key_help = "authenticate with KEY first (protected pages need it)";
};

constexpr const char *kKeyHelp =
    "Keys (KEY): factory | hex:32HEXDIGITS | file:PATH (16 raw bytes or 32 hex digits) |\n"
    "            env:VAR (32 hex digits) | stdin (one line of 32 hex digits; a second line for --new-key).\n"
    "            hex:... is visible to other users in the process list; prefer file:, env: or stdin.\n"
    "            div:SOURCE: one key per card. SOURCE (any of the above) gives the master key; the card's\n"
    "            key is derived from it and the card's UID (SN0-SN6, read from pages 0 and 1; for 'card new'\n"
    "            --uid) after AN10922 for two-key triple-DES. --div-data HEX appends up to 8 bytes after the\n"
    "            UID (15 bytes of input in all). The derived key's parity bits are left as computed (the\n"
    "            card ignores them), and it is never printed.\n";

constexpr CommandInfo kCommands[] = {
    {"demo", "ulc demo [--reader NAME] [--force]", "tells the library's whole story on a fresh emulated card",
     "Writes and reads pages, authenticates, protects pages, changes the key, shows the old key\n"
     "refused and the new one accepted, and puts the card back as it was.\n"
     "It runs on the in-memory card 'emu' only, unless --force: on any other card it writes pages\n"
     "0x04-0x07 and 0x10-0x13, protects pages 0x10 and up and, for a moment, holds the fixed demo key\n"
     "hex:756C632D64656D6F2D6B65792D303031 (\"ulc-demo-key-001\"; the card must hold the factory\n"
     "key). Everything is put back on every failure, and SIGINT, SIGTERM and SIGHUP wait until then;\n"
     "a card that still holds the demo key is put back with\n"
     "'ulc change-key --key hex:756C632D64656D6F2D6B65792D303031 --new-key factory'.\n",
     kUsesReader},
    {"info", "ulc info [--reader NAME] [--key KEY] [--json]",
     "shows the UID, lock bits, OTP, counter, protection and whether the factory key works",
     "With --key the card is authenticated first, so that protected pages can be read.\n",
     kUsesReader | kUsesKey | kUsesJson},
    {"dump", "ulc dump [--reader NAME] [--key KEY] [--json] [--out FILE [--force]]",
     "shows every page the card gives, as a table of hex and text",
     "--out FILE writes a 192-byte card image; pages that could not be read (the key pages\n"
     "always) are left zero and listed. An existing FILE is replaced only with --force.\n",
     kUsesReader | kUsesKey | kUsesJson},
    {"read", "ulc read PAGE [--reader NAME] [--key KEY] [--json]", "reads the four pages from PAGE (16 bytes)",
     "PAGE is 0-255, decimal or 0x-hex. The card rolls over to page 0x00 after 0x2B (before AUTH0\n"
     "when reading is protected and the card is not authenticated; the labels assume the former).\n",
     kUsesReader | kUsesKey | kUsesJson},
    {"write", "ulc write PAGE HEX [--reader NAME] [--key KEY] [--force]", "writes one page (8 hex digits) or four (32)",
     "Pages are written one at a time in rising order; a failure names the page it stopped at.\n"
     "The key pages 0x2C-0x2F are refused here: use change-key, which checks the result.\n"
     "A write that can never be undone needs --force: OTP bits (page 0x03), lock bits (page 0x02\n"
     "bytes 2-3, page 0x28 bytes 0-1) and the counter (page 0x29, which adds what is written).\n"
     "After such a write ulc reads the page back and shows what the card holds.\n",
     kUsesReader | kUsesKey},
    {"auth", "ulc auth [--reader NAME] [--key KEY] [--split]", "runs the three-pass authentication (default: factory key)",
     "--split runs it in its two halves, ZELTAx_MifUlC_AuthenticateStep1 and Step2, as a program\n"
     "does that keeps the reader's side in its own hands.\n",
     kUsesReader | kUsesKey, "the key to authenticate with (default: factory)"},
    {"protect", "ulc protect --from PAGE [--write-only] [--reader NAME] [--key KEY]",
     "makes pages PAGE and up need authentication",
     "Sets AUTH1 (reading and writing protected, or with --write-only writing only), then AUTH0 = PAGE.\n"
     "PAGE is 0x03-0x30; 0x30 removes the protection. --key authenticates first, which the card\n"
     "demands when AUTH0 and AUTH1 are themselves protected.\n",
     kUsesReader | kUsesKey},
    {"change-key", "ulc change-key --new-key KEY [--key KEY] [--div-data HEX] [--reader NAME]",
     "replaces the card's key, checks it, and recovers from a write cut short",
     "--key is the key the card holds now (default: factory). The new key is written, the card\n"
     "re-selected and authenticated with it. If the write or the check fails, every key a cut-short\n"
     "write can leave is tried and ulc says which one the card holds (exit 1).\n"
     "Run again with the same --key and --new-key, it finishes a change that was cut short (the card\n"
     "pulled, the process killed): it finds the key the card holds, old, new or a mix, and writes the\n"
     "new key; a card that already holds the new key is left as it is (exit 0).\n",
     kUsesReader | kUsesKey, "the key the card holds now (default: factory)"},
    {"ndef", kNdefSynopsis, kNdefSummary, kNdefHelp, kUsesReader | kUsesKey | kUsesJson,
     "the key the card holds (write --protect: before the change; default factory)"},
    {"readers", "ulc readers [--json]", "lists the PC/SC readers, the card in each and the kind of reader",
     "For each reader: its name, whether a card is in the field, the card's ATR decoded (MIFARE\n"
     "Ultralight C, Ultralight, or another card), its UID, and the kind of reader (ACR122U-class or\n"
     "PC/SC part 3). A reader that another program holds is listed as in use. Open one with\n"
     "--reader pcsc:NAME (any unique part of the name), or --reader pcsc for the first with a card.\n",
     kUsesJson},
    {"card", "ulc card new PATH [--key KEY [--div-data HEX]] [--uid 14HEXDIGITS] [--force]", "creates a factory emulated card image",
     "Writes a 192-byte image: factory memory, the given key (default: factory) and UID (default\n"
     "04E15C229A3B80, with its check bytes). With --key div:SOURCE the card's key is derived from\n"
     "the master key and this UID. An existing PATH is replaced only with --force; the file is\n"
     "written whole or not at all (mode 0600 when new).\n",
     kUsesKey, "the key the new card holds (default: factory)"},
};

const CommandInfo *find_command(const std::string &name) {
    for (const CommandInfo &c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

std::string main_help() {
    std::string s = "ulc: MIFARE Ultralight C cards through a zeltacore_ex reader\n\n"
                    "usage: ulc COMMAND [options]\n\n";
    char line[160];
    for (const CommandInfo &c : kCommands) {
        std::snprintf(line, sizeof line, "  %-11s %s\n", c.name, c.summary);
        s += line;
    }
    s += "\nGlobal options, before or after the command: --reader NAME (default: $ULC_READER, else " ULC_DEFAULT_READER "),\n"
         "--key KEY, --div-data HEX (for div: keys), --json. 'ulc COMMAND --help' describes one\n"
         "command. Exit codes: 0 success, 1 the card or reader failed, 2 usage error (nothing was\n"
         "sent to the card).\n";
    return s;
}

// Our synopsis and prose first, then the options as CLI11 lists them.
class Formatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override {
        const CommandInfo *c = find_command(app->get_name());
        if (app->get_parent() == nullptr || c == nullptr) return main_help();
        std::string summary = c->summary;
        summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
        std::string s = std::string("usage: ") + c->synopsis + "\n\n" + summary + ".\n";
        if (c->help[0] != '\0') s += std::string("\n") + c->help;
        s += make_groups(app, mode);
        // The global options, in the words of this command.
        std::string globals;
        char line[256];
        const auto add = [&](const char *option, const char *text) {
            std::snprintf(line, sizeof line, "  %-28s%s\n", option, text);
            globals += line;
        };
        if ((c->globals & kUsesReader) != 0) {
            add("--reader NAME", "the reader: emu (a fresh factory card in memory) or emu:PATH");
            add("", "(a card image file; create one with 'ulc card new PATH');");
            add("", "pcsc (the first PC/SC reader with a card) or pcsc:NAME");
            add("", "(see 'ulc readers'); default: $ULC_READER, else " ULC_DEFAULT_READER);
        }
        if ((c->globals & kUsesKey) != 0) {
            add("--key KEY", c->key_help);
            add("--div-data HEX", "data after the UID for a div: key (at most 8 bytes)");
        }
        if ((c->globals & kUsesJson) != 0) add("--json", "machine-readable output");
        if (!globals.empty()) s += "\nGlobal options (before or after the command):\n" + globals;
        if ((c->globals & kUsesKey) != 0) s += std::string("\n") + kKeyHelp;
        (void)name;
        return s;
    }
};

// "--reader: 1 required TEXT missing" names the option before its colon.
std::string option_named_in(const std::string &message) { return message.substr(0, message.find(':')); }

}  // namespace

Step usage_error(const std::string &command, const std::string &message, bool hint) {
    const std::string name = command.empty() ? std::string() : " " + command;
    if (hint) {
        std::fprintf(stderr, "ulc%s: %s (see 'ulc%s --help')\n", name.c_str(), message.c_str(), name.c_str());
    } else {
        std::fprintf(stderr, "ulc%s: %s\n", name.c_str(), message.c_str());
    }
    return Step::stop(kExitUsage);
}

Step card_error(const std::string &command, const std::string &what, Status status) {
    std::fprintf(stderr, "ulc %s: %s: %s\n", command.c_str(), what.c_str(), describe_status(status).c_str());
    return Step::stop(kExitCard);
}

Step parse(int argc, char **argv, Args &a) {
    if (argc < 2) {
        std::fputs(main_help().c_str(), stderr);
        return Step::stop(kExitUsage);
    }
    const std::string first = argv[1];
    if (first == "help") {
        const CommandInfo *c = argc >= 3 ? find_command(argv[2]) : nullptr;
        if (c == nullptr) {
            std::fputs(main_help().c_str(), stdout);
            return Step::stop(kExitOk);
        }
        std::vector<char *> again = {argv[0], argv[2], const_cast<char *>("--help")};
        return parse(static_cast<int>(again.size()), again.data(), a);
    }

    CLI::App app("MIFARE Ultralight C cards through a zeltacore_ex reader", "ulc");
    app.formatter(std::make_shared<Formatter>());
    app.allow_extras();
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.add_option("--reader", a.reader,
                   "the reader: emu (a fresh factory card in memory, the default), emu:PATH (a card image "
                   "file; create one with 'ulc card new PATH'), pcsc or pcsc:NAME (a PC/SC reader; see 'ulc readers')")
        ->envname("ULC_READER")
        ->type_name("NAME");
    app.add_option("--key", a.key, "the key to authenticate with (see Keys)")->type_name("KEY");
    app.add_option("--div-data", a.div_data, "data after the UID for div: keys, up to 8 bytes in hex")
        ->type_name("HEX");
    app.add_flag("--json", a.json, "machine-readable output");

    std::vector<CLI::App *> subcommands;
    for (const CommandInfo &c : kCommands) {
        CLI::App *sub = app.add_subcommand(c.name, c.summary);
        sub->fallthrough();
        subcommands.push_back(sub);
        const std::string name = c.name;
        if (name == "demo") {
            sub->add_flag("--force", a.force, "run on a card other than the in-memory emu (see above)");
        } else if (name == "dump") {
            sub->add_option("--out", a.out, "write a 192-byte card image to FILE")->type_name("FILE");
            sub->add_flag("--force", a.force, "replace an existing FILE");
        } else if (name == "read") {
            sub->add_option("PAGE", a.page, "the first page, 0-255")->required();
        } else if (name == "write") {
            sub->add_option("PAGE", a.page, "the first page, 0-255")->required();
            sub->add_option("HEX", a.hex, "8 or 32 hex digits")->required();
            sub->add_flag("--force", a.force, "allow a write that can never be undone");
        } else if (name == "auth") {
            sub->add_flag("--split", a.split, "authenticate in two steps");
        } else if (name == "protect") {
            sub->add_option("--from", a.from, "the first protected page, 0x03-0x30")->type_name("PAGE");
            sub->add_flag("--write-only", a.write_only, "protect writing only");
        } else if (name == "change-key") {
            sub->add_option("--new-key", a.new_key, "the key to write (see Keys)")->type_name("KEY");
        } else if (name == "ndef") {
            sub->add_option("ACTION", a.ndef.action, "format, write, read or lock")->required();
            // The records in the order given: each option is taken as it is parsed.
            const struct {
                const char *option, *type, *help;
            } records[] = {{"--uri", "URI", "write: a URI record"},
                           {"--text", "TEXT", "write: a text record (UTF-8)"},
                           {"--lang", "LANG", "write: the language of the --text before it (default en)"},
                           {"--mime", "TYPE", "write: a MIME record of this type"},
                           {"--payload-file", "FILE", "write: the payload of the --mime before it"}};
            for (const auto &record : records) {
                const char *option = record.option;
                sub->add_option_function<std::vector<std::string>>(
                       option,
                       [&a, option](const std::vector<std::string> &values) {
                           for (const std::string &v : values) a.ndef.items.push_back({option, v});
                       },
                       record.help)
                    ->trigger_on_parse()
                    ->type_name(record.type);
            }
            sub->add_option("--message", a.ndef.message_file, "a raw NDEF message to write")->type_name("FILE");
            sub->add_flag("--protect", a.ndef.protect, "protect the tag and give it --new-key");
            sub->add_option("--new-key", a.new_key, "write --protect: the key the tag gets (see Keys)")->type_name("KEY");
            sub->add_option("--out", a.out, "read: write the raw message to FILE")->type_name("FILE");
            sub->add_flag("--force", a.force, "format, lock: writes that can never be undone; read: replace FILE");
        } else if (name == "card") {
            sub->add_option("ACTION", a.action, "new")->required();
            sub->add_option("PATH", a.path, "the image file to create")->required();
            sub->add_option("--uid", a.uid, "the UID, 14 hex digits")->type_name("HEX");
            sub->add_flag("--force", a.force, "replace an existing PATH");
        }
    }

    // CLI11 keeps its own copy of each value: a "hex:" key is wiped there too when parsing ends.
    struct WipeKeyCopies {
        std::vector<const CLI::Option *> options;
        ~WipeKeyCopies() {
            for (const CLI::Option *o : options) {
                for (const std::string &value : o->results()) wipe(const_cast<char *>(value.data()), value.size());
            }
        }
    } wipe_key_copies;
    wipe_key_copies.options.push_back(app.get_option("--key"));
    for (const char *with_new_key : {"change-key", "ndef"}) {
        if (const CLI::App *sub = app.get_subcommand(with_new_key)) wipe_key_copies.options.push_back(sub->get_option("--new-key"));
    }

    std::string command;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        const auto chosen = app.get_subcommands();
        std::fputs((chosen.empty() ? main_help() : chosen[0]->help()).c_str(), stdout);
        return Step::stop(kExitOk);
    } catch (const CLI::ParseError &e) {
        const auto chosen = app.get_subcommands();
        command = chosen.empty() ? std::string() : chosen[0]->get_name();
        if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr) return usage_error(command, "missing arguments");
        if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr) {
            return usage_error(command, "option " + option_named_in(e.what()) + " needs a value");
        }
        return usage_error(command, e.what());
    }
    const auto chosen = app.get_subcommands();
    const std::vector<std::string> extras = app.remaining();
    if (chosen.empty()) {
        if (!extras.empty() && extras[0].rfind("-", 0) != 0) return usage_error("", "unknown command '" + extras[0] + "'");
        if (!extras.empty()) return usage_error("", "unknown option '" + extras[0].substr(0, extras[0].find('=')) + "'");
        return usage_error("", "no command given");
    }
    a.command = chosen[0]->get_name();
    for (const std::string &extra : extras) {
        if (extra.size() > 1 && extra[0] == '-') {
            return usage_error(a.command, "unknown option '" + extra.substr(0, extra.find('=')) + "'");
        }
    }
    if (!extras.empty()) return usage_error(a.command, "unexpected argument '" + extras[0] + "'");
    const CommandInfo &c = *find_command(a.command);
    const struct {
        const char *name;
        unsigned flag;
        bool given;
    } globals[] = {{"--reader", kUsesReader, app.get_option("--reader")->count() > 0},
                   {"--key", kUsesKey, a.key.has_value()},
                   {"--div-data", kUsesKey, a.div_data.has_value()},
                   {"--json", kUsesJson, a.json}};
    for (const auto &g : globals) {
        if (g.given && (c.globals & g.flag) == 0) {
            return usage_error(a.command, std::string("option ") + g.name + " does not apply to '" + a.command + "'");
        }
    }
    if (a.div_data) {
        std::string error;
        if (!parse_div_data(*a.div_data, a.div_bytes.data(), a.div_len, error)) {
            return usage_error(a.command, "--div-data " + error, false);
        }
        const auto derives = [](const std::optional<std::string> &k) { return k && k->rfind("div:", 0) == 0; };
        if (!derives(a.key) && !derives(a.new_key)) {
            return usage_error(a.command, "--div-data goes with a div: key (--key div:... or --new-key div:...)");
        }
    }
    return Step::go_on();
}

Step page_argument(const std::string &command, const char *what, const std::string &text, uint8_t &page) {
    bool ok = !text.empty();
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    unsigned long value = 0;
    for (size_t i = hex ? 2 : 0; ok && i < text.size(); ++i) {
        const char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        const bool digit = ch >= '0' && ch <= '9', letter = hex && ch >= 'a' && ch <= 'f';
        ok = digit || letter;
        value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit ? ch - '0' : ch - 'a' + 10);
        if (value > 0xFFFF) ok = false;
    }
    if (!ok) return usage_error(command, std::string(what) + " '" + text + "' is not a number");
    if (value > 255) return usage_error(command, std::string(what) + " " + text + " is above 255");
    page = static_cast<uint8_t>(value);
    return Step::go_on();
}

Step key_argument(const std::string &command, const Args &a, const std::optional<std::string> &source, GivenKey &key,
                  const char *option) {
    if (!source) {
        key = GivenKey{};
        key.key = factory_key();
        return Step::go_on();
    }
    std::string error;
    if (!load_given_key(*source, key, error)) return usage_error(command, std::string(option) + ": " + error, false);
    if (key.derive) {
        key.data = a.div_bytes;
        key.data_len = a.div_len;
    }
    return Step::go_on();
}

Step optional_key(const std::string &command, const Args &a, std::optional<GivenKey> &key) {
    if (!a.key) return Step::go_on();
    GivenKey k;
    if (Step s = key_argument(command, a, a.key, k, "--key"); s.stopped()) return s;
    key = k;
    return Step::go_on();
}

}  // namespace ulc_tool
