// ulc's help pages. A command's page is its row: synopsis, summary, help, its actions, examples,
// then its options as CLI11 lists them and the global options in the words of that command.
#include "help.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_table.h"
#include "help_text.h"

namespace ulc_tool {
namespace {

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
        add("--reader NAME", "the reader (see 'ulc readers'); default: $ULC_READER, else " ULC_DEFAULT_READER);
        for (const ReaderKind &r : reader_kinds()) {
            char kind[160];
            std::snprintf(kind, sizeof kind, "  %-16s%s", r.value, r.meaning);
            add("", kind);
        }
    }
    if ((c.globals & kUsesKey) != 0) {
        add("--key KEY", c.key_help);
        add("--div-data HEX", "data after the UID for a div: key (at most 8 bytes)");
    }
    if ((c.globals & kUsesJson) != 0) add("--json", "machine-readable output");
    std::string s;
    if (!globals.empty()) s += "\nGlobal options (before or after the command):\n" + globals;
    if ((c.globals & kUsesKey) != 0) s += std::string("\n") + key_help_text();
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
    std::string kinds;
    for (const ReaderKind &r : reader_kinds()) kinds += std::string(kinds.empty() ? "" : ", ") + r.value;
    s += "\nGlobal options, before or after the command: --key KEY, --div-data HEX (for div: keys),\n"
         "--json, --reader NAME (" + kinds + "; default: $ULC_READER, else " ULC_DEFAULT_READER ").\n"
         "'ulc COMMAND --help' describes one command, with examples; 'ulc --version' prints the version.\n"
         "Exit codes:";
    for (const ExitCode &e : exit_codes()) {
        s += std::string(&e == exit_codes().data() ? " " : ", ") + std::to_string(e.code) + " " + e.meaning;
    }
    s += ".\n";
    return s;
}

std::shared_ptr<CLI::FormatterBase> help_formatter() { return std::make_shared<Formatter>(); }

}  // namespace ulc_tool
