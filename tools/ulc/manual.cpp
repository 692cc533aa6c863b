// The manual page and the bash and zsh completion, from one walk over the command line: the
// command table gives each command's synopsis, prose and examples, CLI11's App its options,
// their values and help, and the subcommands below each command.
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

#ifndef ULC_VERSION
#define ULC_VERSION "unknown"
#endif

namespace ulc_tool {
namespace {

// What a value of an option is, for completion.
enum class ValueKind { None, Reader, Key, File, Other };

struct OptionWords {
    std::string name;   // "--out", or the positional's name ("PAGE")
    std::string value;  // "FILE"; empty for a flag
    std::string help;
    std::string env;    // the variable that gives it, if any
    bool positional = false;
    ValueKind kind = ValueKind::None;
};

struct CommandWords {
    std::string path;  // "card new"; empty for ulc itself
    std::string name;  // "new"
    // From the command's or the action's row; an App of neither has CLI11's description only.
    std::string synopsis, summary, help, examples;
    const Command *row = nullptr;  // the command's row, for the global options it takes
    std::vector<OptionWords> options;  // its own, then the global options it takes
    std::vector<CommandWords> subs;
};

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

// --- bash ---

std::string words_of(const std::vector<OptionWords> &options, bool positional) {
    std::string s;
    for (const OptionWords &o : options) {
        if (o.positional != positional) continue;
        s += (s.empty() ? "" : " ") + o.name;
    }
    return s;
}

std::string sub_names(const CommandWords &c) {
    std::string s;
    for (const CommandWords &sub : c.subs) s += (s.empty() ? "" : " ") + sub.name;
    return s;
}

void collect(const CommandWords &c, std::vector<const CommandWords *> &all) {
    all.push_back(&c);
    for (const CommandWords &s : c.subs) collect(s, all);
}

void write_bash(const CommandWords &root, std::string &out) {
    std::vector<const CommandWords *> all;
    collect(root, all);
    // Options that take a value, by the kind of value.
    std::string readers, keys, files, others;
    const auto add_once = [](std::string &list, const std::string &name) {
        if ((" " + list + " ").find(" " + name + " ") == std::string::npos) list += (list.empty() ? "" : " ") + name;
    };
    for (const CommandWords *c : all) {
        for (const OptionWords &o : c->options) {
            if (o.positional) continue;
            if (o.kind == ValueKind::Reader) add_once(readers, o.name);
            else if (o.kind == ValueKind::Key) add_once(keys, o.name);
            else if (o.kind == ValueKind::File) add_once(files, o.name);
            else if (o.kind == ValueKind::Other) add_once(others, o.name);
        }
    }
    std::string reader_words, key_words;
    for (const ReaderKind &r : reader_kinds()) reader_words += (reader_words.empty() ? "" : " ") + std::string(r.word);
    for (const KeySource &k : key_sources()) key_words += (key_words.empty() ? "" : " ") + std::string(k.word);

    out += "# bash completion for ulc, written by 'ulc --generate-words bash' from ulc's command table.\n";
    out += "_ulc_subcommands() {\n    case \"$1\" in\n";
    for (const CommandWords *c : all) {
        if (!c->subs.empty()) out += "    \"" + c->path + "\") echo \"" + sub_names(*c) + "\" ;;\n";
    }
    out += "    esac\n}\n";
    out += "_ulc_options() {\n    case \"$1\" in\n";
    for (const CommandWords *c : all) {
        out += "    \"" + c->path + "\") echo \"" + words_of(c->options, false) + " --help\" ;;\n";
    }
    out += "    esac\n}\n";
    out += "_ulc_file_arguments() {\n    case \"$1\" in\n";
    for (const CommandWords *c : all) {
        for (const OptionWords &o : c->options) {
            if (o.positional && o.kind == ValueKind::File) {
                out += "    \"" + c->path + "\") return 0 ;;\n";
                break;
            }
        }
    }
    out += "    esac\n    return 1\n}\n";
    out += "_ulc() {\n"
           "    local cur prev words cword\n"
           "    if declare -F _init_completion >/dev/null; then\n"
           "        _init_completion -n : || return\n"
           "    else\n"
           "        words=(\"${COMP_WORDS[@]}\") cword=$COMP_CWORD\n"
           "        cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    fi\n"
           "    local value_options=\" " + readers + " " + keys + " " + files + " " + others + " \"\n"
           "    local path=\"\" i w skip=0 subs\n"
           "    for ((i = 1; i < cword; i++)); do\n"
           "        w=${words[i]}\n"
           "        if ((skip)); then skip=0; continue; fi\n"
           "        case \"$value_options\" in *\" $w \"*) skip=1; continue ;; esac\n"
           "        [[ $w == -* ]] && continue\n"
           "        subs=\" $(_ulc_subcommands \"$path\") \"\n"
           "        [[ $subs == *\" $w \"* ]] && path=${path:+$path }$w\n"
           "    done\n"
           "    case \"$prev\" in\n";
    const auto patterns = [](const std::string &names) {
        std::string p;
        for (const char c : names) p += c == ' ' ? '|' : c;
        return p;
    };
    if (!readers.empty()) {
        out += "    " + patterns(readers) + ")\n"
               "        COMPREPLY=($(compgen -W \"" + reader_words + "\" -- \"$cur\"))\n"
               "        [[ $cur == emu:* ]] && COMPREPLY+=($(compgen -f -P emu: -- \"${cur#emu:}\"))\n"
               "        ;;\n";
    }
    if (!keys.empty()) {
        out += "    " + patterns(keys) + ")\n"
               "        COMPREPLY=($(compgen -W \"" + key_words + "\" -- \"$cur\"))\n"
               "        [[ $cur == file:* ]] && COMPREPLY+=($(compgen -f -P file: -- \"${cur#file:}\"))\n"
               "        ;;\n";
    }
    if (!files.empty()) out += "    " + patterns(files) + ") COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n";
    if (!others.empty()) out += "    " + patterns(others) + ") COMPREPLY=() ;;\n";
    out += "    *)\n"
           "        if [[ $cur == -* ]]; then\n"
           "            COMPREPLY=($(compgen -W \"$(_ulc_options \"$path\")\" -- \"$cur\"))\n"
           "        else\n"
           "            COMPREPLY=($(compgen -W \"$(_ulc_subcommands \"$path\")\" -- \"$cur\"))\n"
           "            _ulc_file_arguments \"$path\" && COMPREPLY+=($(compgen -f -- \"$cur\"))\n"
           "        fi\n"
           "        ;;\n"
           "    esac\n"
           "    # \"emu:\", \"file:\": the argument follows without a space.\n"
           "    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *: ]] && compopt -o nospace 2>/dev/null\n"
           "    declare -F __ltrim_colon_completions >/dev/null && __ltrim_colon_completions \"$cur\"\n"
           "    return 0\n"
           "}\n"
           "complete -F _ulc ulc\n";
}

// --- zsh ---

// Text inside a single-quoted zsh word.
std::string zsh_quoted(const std::string &text) {
    std::string s;
    for (const char c : text) {
        if (c == '\'') s += "'\\''";
        else s += c;
    }
    return s;
}

// An _arguments description: [ ] and : are special there.
std::string described(const std::string &text) {
    std::string s;
    for (const char c : text) {
        if (c == '[' || c == ']' || c == ':' || c == '\\') s += '\\';
        s += c;
    }
    return zsh_quoted(s);
}

std::string function_name(const CommandWords &c) {
    std::string s = c.path.empty() ? "_ulc" : "_ulc_";
    for (const char ch : c.path) s += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
    return s;
}

std::string zsh_action(const OptionWords &o) {
    switch (o.kind) {
    case ValueKind::Reader: return "__ulc_reader_names";
    case ValueKind::Key: return "__ulc_key_sources";
    case ValueKind::File: return "_files";
    default: return " ";
    }
}

void write_zsh_function(const CommandWords &c, std::string &out) {
    out += function_name(c) + "() {\n    local curcontext=$curcontext state line ret=1\n    _arguments -C -s \\\n";
    for (const OptionWords &o : c.options) {
        if (o.positional) continue;
        out += "        '" + zsh_quoted(o.name + (o.value.empty() ? "" : "=")) + "[" + described(o.help) + "]" +
               (o.value.empty() ? "" : ":" + zsh_quoted(o.value) + ":" + zsh_action(o)) + "' \\\n";
    }
    out += "        '(- *)--help[print help]' \\\n";
    int n = 0;
    for (const OptionWords &o : c.options) {
        if (!o.positional || !c.subs.empty()) continue;
        out += "        '" + std::to_string(++n) + ":" + zsh_quoted(o.name) + ":" + zsh_action(o) + "' \\\n";
    }
    if (!c.subs.empty()) out += "        '1:command:->command' '*::argument:->argument' \\\n";
    out += "        && ret=0\n";
    if (!c.subs.empty()) {
        out += "    case $state in\n    command)\n        local -a commands=(\n";
        for (const CommandWords &s : c.subs) out += "            '" + zsh_quoted(s.name + ":" + s.summary) + "'\n";
        out += "        )\n        _describe -t commands 'ulc command' commands && ret=0 ;;\n    argument)\n"
               "        curcontext=${curcontext%:*:*}:" + function_name(c) + "-$line[1]:\n"
               "        case $line[1] in\n";
        for (const CommandWords &s : c.subs) out += "        " + s.name + ") " + function_name(s) + " && ret=0 ;;\n";
        out += "        esac ;;\n    esac\n";
    }
    out += "    return ret\n}\n";
    for (const CommandWords &s : c.subs) write_zsh_function(s, out);
}

void write_zsh(const CommandWords &root, std::string &out) {
    out += "#compdef ulc\n# zsh completion for ulc, written by 'ulc --generate-words zsh' from ulc's command table.\n";
    // The helpers start with two underscores, which no command's function (_ulc_PATH) has.
    out += "__ulc_reader_names() {\n    local -a kinds=(\n";
    // The words before an argument ("emu:") are described escaped, as _describe wants colons.
    for (const ReaderKind &r : reader_kinds()) {
        std::string word = r.word;
        if (word.back() == ':') word = word.substr(0, word.size() - 1) + "\\:";
        const std::string shown = std::string(r.word) == r.value ? r.meaning : std::string(r.value) + ", " + r.meaning;
        out += "        '" + zsh_quoted(word + ":" + shown) + "'\n";
    }
    out += "    )\n    if [[ $PREFIX == emu:* ]]; then compset -P 'emu:'; _files; else _describe -t readers 'reader' kinds -S ''; fi\n}\n";
    out += "__ulc_key_sources() {\n    local -a sources=(\n";
    for (const KeySource &k : key_sources()) {
        std::string word = k.word;
        if (word.back() == ':') word = word.substr(0, word.size() - 1) + "\\:";
        out += "        '" + zsh_quoted(word + ":" + k.meaning) + "'\n";
    }
    out += "    )\n    if [[ $PREFIX == file:* ]]; then compset -P 'file:'; _files; else _describe -t keys 'key' sources -S ''; fi\n}\n";
    write_zsh_function(root, out);
    out += "_ulc \"$@\"\n";
}

}  // namespace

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
