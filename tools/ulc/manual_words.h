// What the manual page and the shell completion are written from: one walk over the command line
// (the command table's rows, CLI11's options, values and help, the subcommands below each
// command), and the three writers. Shared by manual.cpp (the walk, man(7)) and completion.cpp
// (bash, zsh) only.
#pragma once

#include <string>
#include <vector>

#include "command_table.h"

namespace CLI {
class App;
}

namespace ulc_tool {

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

// The whole command line, from ulc itself down to every action.
CommandWords walk_root(const CLI::App &app);

// ulc(1) in man(7) roff, a bash-completion file, a zsh #compdef file.
void write_man(const CommandWords &root, std::string &out);
void write_bash(const CommandWords &root, std::string &out);
void write_zsh(const CommandWords &root, std::string &out);

}  // namespace ulc_tool
