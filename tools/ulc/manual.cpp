// The manual page, and the one walk over the command line that it and the bash and zsh
// completion (completion.cpp) are written from: the command table gives each command's synopsis,
// prose and examples, CLI11's App its options, their values and help, and the subcommands below
// each command.
#include "manual.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "command_table.h"
#include "help_text.h"
#include "manual_words.h"

#ifndef ULC_VERSION
#define ULC_VERSION "unknown"
#endif

namespace ulc_tool {
namespace {

ValueKind kind_of(const std::string &name, const std::string &value) {
    if (value.empty()) return ValueKind::None;
    if (name == "--reader") return ValueKind::Reader;
    if (value == "KEY") return ValueKind::Key;
    // FILE, FILE.jsonl, PATH, DUMP: a path on disk.
    if (value.find("FILE") != std::string::npos || value == "PATH" || value == "DUMP") return ValueKind::File;
    return ValueKind::Other;
}

OptionWords option_words(const CLI::Option &o) {
    OptionWords w;
    w.positional = !o.nonpositional();
    w.name = w.positional ? o.get_name(true) : "--" + o.get_lnames().front();
    if (o.get_type_size_max() > 0) w.value = w.positional ? w.name : o.get_type_name();
    w.help = o.get_description();
    w.env = o.get_envname();
    w.kind = kind_of(w.name, w.value);
    return w;
}

// The global options that a command takes, as parse() accepts them.
bool takes_global(const Command *row, const std::string &name) {
    if (row == nullptr) return false;
    if (name == "--reader") return (row->globals & kUsesReader) != 0;
    if (name == "--key" || name == "--div-data") return (row->globals & kUsesKey) != 0;
    if (name == "--json") return (row->globals & kUsesJson) != 0;
    return false;
}

std::vector<OptionWords> own_options(const CLI::App &app) {
    std::vector<OptionWords> out;
    for (const CLI::Option *o : app.get_options()) {
        if (o == app.get_help_ptr() || (o->get_lnames().empty() && o->nonpositional())) continue;
        out.push_back(option_words(*o));
    }
    return out;
}

CommandWords walk(const CLI::App &app, const std::string &path, const std::vector<OptionWords> &globals,
                  const Command *row) {
    CommandWords w;
    w.path = path;
    w.name = app.get_name();
    w.summary = app.get_description();
    w.row = row;
    // A command's own row, or an action's ("card new"): a subcommand of its command's.
    const Action *action = row != nullptr && path != row->name ? find_action(*row, w.name) : nullptr;
    if (row != nullptr && path == row->name) {
        w.synopsis = row->synopsis, w.summary = row->summary, w.help = row->help, w.examples = row->examples;
    } else if (action != nullptr) {
        w.synopsis = action->synopsis, w.summary = action->summary, w.help = action->help, w.examples = action->examples;
    }
    w.options = own_options(app);
    // The global options in the words of this command; the manual describes them in full once.
    for (OptionWords g : globals) {
        if (!takes_global(row, g.name)) continue;
        if (g.name == "--key") g.help = row->key_help;
        if (g.name == "--reader") g.help = "the reader (see GLOBAL OPTIONS)";
        w.options.push_back(g);
    }
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        // An action takes its command's global options.
        w.subs.push_back(walk(*sub, path + " " + sub->get_name(), globals, row));
    }
    return w;
}

}  // namespace

CommandWords walk_root(const CLI::App &app) {
    CommandWords root;
    root.name = "ulc";
    root.summary = app.get_description();
    root.options = own_options(app);
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        root.subs.push_back(walk(*sub, sub->get_name(), root.options, find_command(sub->get_name())));
    }
    return root;
}

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        out.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return out;
}

// --- man(7) ---

// One line of text as roff reads it: backslashes and minus signs escaped, and no line starting
// with a control character.
std::string roff(const std::string &text) {
    std::string s;
    for (const char c : text) {
        if (c == '\\') s += "\\e";
        else if (c == '-') s += "\\-";
        else s += c;
    }
    if (!s.empty() && (s[0] == '.' || s[0] == '\'')) s = "\\&" + s;
    return s;
}

std::string sentence(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

void man_options(const std::vector<OptionWords> &options, std::string &out) {
    for (const OptionWords &o : options) {
        out += ".TP\n";
        if (o.positional) out += "\\fI" + roff(o.name) + "\\fR\n";
        else out += "\\fB" + roff(o.name) + "\\fR" + (o.value.empty() ? "" : " \\fI" + roff(o.value) + "\\fR") + "\n";
        out += roff(o.help.empty() ? "(no description)" : o.help) + "\n";
    }
}

void man_command(const CommandWords &c, std::string &out) {
    out += ".SS \"ulc " + roff(c.path) + "\"\n";
    std::string usage = c.synopsis;
    if (usage.empty()) {
        usage = "ulc " + c.path;
        for (const OptionWords &o : c.options) {
            usage += o.positional ? " " + o.name : " [" + o.name + (o.value.empty() ? "" : " " + o.value) + "]";
        }
    }
    out += ".B \"" + roff(usage) + "\"\n.PP\n" + roff(sentence(c.summary)) + "\n";
    if (!c.help.empty()) {
        out += ".PP\n";
        for (const std::string &l : lines_of(c.help)) out += roff(l) + "\n";
    }
    if (!c.options.empty()) {
        bool arguments = false;
        for (const OptionWords &o : c.options) arguments = arguments || o.positional;
        out += std::string(".PP\n") + (arguments ? "Arguments and options:" : "Options:") + "\n.RS\n";
        man_options(c.options, out);
        out += ".RE\n";
    }
    if (!c.examples.empty()) {
        out += ".PP\nExamples:\n.RS\n.nf\n";
        for (const std::string &l : lines_of(c.examples)) out += roff(l) + "\n";
        out += ".fi\n.RE\n";
    }
    for (const CommandWords &s : c.subs) man_command(s, out);
}

}  // namespace

void write_man(const CommandWords &root, std::string &out) {
    out += ".\\\" ulc(1), written by 'ulc --generate-words man' from ulc's command table.\n";
    out += ".TH ULC 1 \"\" \"ulc " ULC_VERSION "\" \"User Commands\"\n";
    out += ".SH NAME\nulc \\- " + roff(root.summary) + "\n";
    out += ".SH SYNOPSIS\n.B ulc\n.I COMMAND\n[\\fIoptions\\fR]\n.br\n.B ulc \\-\\-version\n";
    out += ".SH DESCRIPTION\n";
    for (const std::string &l : lines_of(overview_text())) out += roff(l) + "\n";
    out += ".SH COMMANDS\n";
    for (const CommandWords &c : root.subs) {
        out += ".TP\n\\fB" + roff(c.name) + "\\fR\n" + roff(c.summary) + "\n";
    }
    for (const CommandWords &c : root.subs) man_command(c, out);
    out += ".SH GLOBAL OPTIONS\nBefore or after the command; each command takes those that its synopsis shows.\n";
    man_options(root.options, out);
    out += ".SH KEYS\n.nf\n";
    for (const std::string &l : lines_of(key_help_text())) out += roff(l) + "\n";
    out += ".fi\n.SH \"EXIT STATUS\"\n";
    for (const ExitCode &e : exit_codes()) {
        out += ".TP\n.B " + std::to_string(e.code) + "\n" + roff(e.meaning) + "\n";
    }
    out += ".SH ENVIRONMENT\n";
    // Every option that a variable can give, as CLI11 reads it.
    for (const OptionWords &o : root.options) {
        if (o.env.empty()) continue;
        out += ".TP\n.B " + roff(o.env) + "\nwhen \\fB" + roff(o.name) + "\\fR is not given: " + roff(o.help) + "\n";
    }
    out += ".SH FILES\n";
    for (const std::string &l : lines_of(files_text())) out += roff(l) + "\n";
    out += ".SH \"SEE ALSO\"\n.BR pcscd (8),\n.BR nfc\\-list (1)\n";
}

bool write_words(const CLI::App &app, std::string_view format, std::string &out) {
    const CommandWords root = walk_root(app);
    if (format == "man") write_man(root, out);
    else if (format == "bash") write_bash(root, out);
    else if (format == "zsh") write_zsh(root, out);
    else return false;
    return true;
}

Step generate_words(const std::string &format, const std::string &path) {
    Args a;
    const std::unique_ptr<CLI::App> app = command_line_app(a);
    std::string text;
    if (!write_words(*app, format, text)) return usage_error("", "no such format " + shown_argument(format), false);
    std::FILE *f = std::fopen(path.c_str(), "w");
    const bool written = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f == nullptr || std::fclose(f) != 0 || !written) return fail("", "cannot write " + path, kExitCard);
    return Step::stop(kExitOk);
}

}  // namespace ulc_tool
