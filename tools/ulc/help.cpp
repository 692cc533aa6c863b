// ulc's help pages. A command's page is its row: synopsis, summary, help, its actions, examples,
// then its options as CLI11 lists them and the global options in the words of that command.
#include "help.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "command_table.h"

namespace ulc_tool {
namespace {

constexpr const char *kKeyHelp =
    "Keys (KEY): factory | hex:32HEXDIGITS | file:PATH (16 raw bytes or 32 hex digits) |\n"
    "            env:VAR (32 hex digits) | stdin (one line of 32 hex digits; a second line for --new-key).\n"
    "            hex:... is visible to other users in the process list; prefer file:, env: or stdin.\n"
    "            div:SOURCE: one key per card. SOURCE (any of the above) gives the master key; the card's\n"
    "            key is derived from it and the card's UID (SN0-SN6, read from pages 0 and 1; for 'card new'\n"
    "            --uid) after AN10922 for two-key triple-DES. --div-data HEX appends up to 8 bytes after the\n"
    "            UID (15 bytes of input in all). The derived key's parity bits are left as computed (the\n"
    "            card ignores them), and it is never printed.\n";

// --reader in a command's page, a line each (the names the driver opens).
constexpr const char *kReaderHelp[] = {
    "the reader: emu (a fresh factory card in memory) or emu:PATH",
    "(a card image file; create one with 'ulc card new PATH');",
    "pcsc (the first PC/SC reader with a card) or pcsc:NAME;",
    "nfc (libnfc's first device) or nfc:CONNSTRING (a PN532",
    "board or PN533 stick through libnfc, Linux);",
    "see 'ulc readers'; default: $ULC_READER, else " ULC_DEFAULT_READER,
};

std::string capitalised(const char *summary) {
    std::string s = summary;
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// Each line of `text` indented by two spaces.
std::string indented(const char *text) {
    std::string s;
    for (const char *p = text; *p != '\0';) {
        const char *end = std::strchr(p, '\n');
        if (end == nullptr) end = p + std::strlen(p);
        s += "  " + std::string(p, end) + "\n";
        p = *end == '\n' ? end + 1 : end;
    }
    return s;
}

// The global options, in the words of command `c`.
std::string globals_of(const Command &c) {
    std::string globals;
    char line[256];
    const auto add = [&](const char *option, const char *text) {
        std::snprintf(line, sizeof line, "  %-28s%s\n", option, text);
        globals += line;
    };
    if ((c.globals & kUsesReader) != 0) {
        for (size_t i = 0; i < std::size(kReaderHelp); ++i) add(i == 0 ? "--reader NAME" : "", kReaderHelp[i]);
    }
    if ((c.globals & kUsesKey) != 0) {
        add("--key KEY", c.key_help);
        add("--div-data HEX", "data after the UID for a div: key (at most 8 bytes)");
    }
    if ((c.globals & kUsesJson) != 0) add("--json", "machine-readable output");
    std::string s;
    if (!globals.empty()) s += "\nGlobal options (before or after the command):\n" + globals;
    if ((c.globals & kUsesKey) != 0) s += std::string("\n") + kKeyHelp;
    return s;
}

class Formatter : public CLI::Formatter {
public:
    // A positional is named by what it holds (PAGE, PATH): CLI11's "TEXT REQUIRED" after it
    // says nothing the synopsis does not.
    std::string make_option_opts(const CLI::Option *opt) const override {
        return opt->nonpositional() ? CLI::Formatter::make_option_opts(opt) : std::string();
    }
    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode mode) const override {
        const CLI::App *parent = app->get_parent();
        if (parent == nullptr) return main_help();
        // An action: a subcommand of a command's subcommand ("ulc card new").
        if (parent->get_parent() != nullptr) {
            const Command *c = find_command(parent->get_name());
            const Action *action = c != nullptr ? find_action(*c, app->get_name()) : nullptr;
            if (action == nullptr) return main_help();
            std::string s = std::string("usage: ") + action->synopsis + "\n\n" + capitalised(action->summary) + ".\n";
            if (action->help[0] != '\0') s += std::string("\n") + action->help;
            s += "\nExamples:\n" + indented(action->examples);
            return s + make_positionals(app) + make_groups(app, mode) + globals_of(*c);
        }
        const Command *c = find_command(app->get_name());
        if (c == nullptr) return main_help();
        std::string s = std::string("usage: ") + c->synopsis + "\n\n" + capitalised(c->summary) + ".\n";
        if (c->help[0] != '\0') s += std::string("\n") + c->help;
        if (!c->actions.empty()) {
            s += "\nActions (each with its own 'ulc " + std::string(c->name) + " ACTION --help'):\n";
            char line[256];
            for (const Action &a : c->actions) {
                std::snprintf(line, sizeof line, "  %-11s %s\n", a.name, a.summary);
                s += line;
            }
        }
        s += "\nExamples:\n" + indented(c->examples);
        return s + make_positionals(app) + make_groups(app, mode) + globals_of(*c);
    }
};

}  // namespace

std::string main_help() {
    std::string s = "ulc: MIFARE Ultralight C cards through a zeltacore_ex reader\n\n"
                    "usage: ulc COMMAND [options]\n\n";
    char line[160];
    for (const Command &c : commands()) {
        std::snprintf(line, sizeof line, "  %-11s %s\n", c.name, c.summary);
        s += line;
    }
    s += "\nGlobal options, before or after the command: --reader NAME (emu, emu:PATH, pcsc, pcsc:NAME, nfc,\n"
         "nfc:CONNSTRING; default: $ULC_READER, else " ULC_DEFAULT_READER "), --key KEY, --div-data HEX (for div:\n"
         "keys), --json. 'ulc COMMAND --help' describes one command, with examples; 'ulc --version' prints\n"
         "the version. Exit codes: 0 success, 1 the card or reader failed, 2 usage error (nothing was sent\n"
         "to the card).\n";
    return s;
}

std::shared_ptr<CLI::FormatterBase> help_formatter() { return std::make_shared<Formatter>(); }

}  // namespace ulc_tool
