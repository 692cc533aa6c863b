// The one table of ulc's commands: a row a command, from its name to its run function. Each
// command's row, help and options live together in its own file; command_table.cpp lists the
// rows in the order the help shows them, and nothing else names a command.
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

// --key for the commands where it means "authenticate first".
inline constexpr const char *kAuthenticateFirst = "authenticate with KEY first (protected pages need it)";

// One action of a command that has several ("ulc card new"): a CLI11 subcommand of the
// command's, with its own options and its own --help; the global options are the command's.
struct Action {
    const char *name;
    const char *synopsis;  // "ulc card new PATH ..."
    const char *summary;   // one line, lower case, no full stop: the command's list of actions
    const char *help;      // what to know beyond the synopsis; may be empty
    const char *examples;  // one or two command lines, each followed by what it does
    // Adds the action's own options and arguments (nullptr: it has none).
    void (*add_options)(CommandLine &line);
};

struct Command {
    const char *name;
    const char *synopsis;  // "ulc read PAGE [--reader NAME] ..."
    const char *summary;   // one line, lower case, no full stop: the main help's list
    const char *help;      // what to know beyond the synopsis; may be empty
    const char *examples;  // one or two command lines, each followed by what it does
    unsigned globals;      // kUses*
    const char *key_help;  // --key in the words of this command
    // Adds the command's own options and arguments (nullptr: it has none); with actions, the
    // options all of them share.
    void (*add_options)(CommandLine &line);
    // Runs the command on its checked arguments (the action chosen in Args::action); returns
    // the exit code.
    int (*run)(const Args &a);
    // A command that does one of several things: exactly one is named on the command line.
    std::span<const Action> actions = {};
};

// Every command, in the order the help lists them.
std::span<const Command> commands();
// The row named `name`, or nullptr.
const Command *find_command(std::string_view name);
// The action of `command` named `name`, or nullptr.
const Action *find_action(const Command &command, std::string_view name);

}  // namespace ulc_tool
