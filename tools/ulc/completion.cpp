// The bash and zsh completion of ulc, from the walk over its command line (manual_words.h): every
// command, action and option, the reader kinds and the key sources as the help names them.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "help_text.h"
#include "manual_words.h"

namespace ulc_tool {
namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace ulc_tool
