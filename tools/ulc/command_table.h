// The one table of ulc's commands: a row a command, from its name to its run function. A new
// command is a row in command_table.cpp and a room of its own; nothing else names it.
#pragma once

#include <span>
#include <string_view>

#include "cli.h"

namespace ulc_tool {

// The global options that mean something to a command.
enum : unsigned {
    kUsesReader = 1u << 0,
    kUsesKey = 1u << 1,  // --key and --div-data
    kUsesJson = 1u << 2,
};

struct Command {
    const char *name;
    const char *synopsis;  // "ulc read PAGE [--reader NAME] ..."
    const char *summary;   // one line, lower case, no full stop: the main help's list
    const char *help;      // what to know beyond the synopsis; may be empty
    const char *examples;  // one or two command lines, each followed by what it does
    unsigned globals;      // kUses*
    const char *key_help;  // --key in the words of this command
    // Adds the command's own options and arguments (nullptr: it has none).
    void (*add_options)(CommandLine &line);
    // Runs the command on its checked arguments; returns the exit code.
    int (*run)(const Args &a);
};

// Every command, in the order the help lists them.
std::span<const Command> commands();
// The row named `name`, or nullptr.
const Command *find_command(std::string_view name);

}  // namespace ulc_tool
