// The rows of ulc's command table, in the order the help lists them. Each command's file
// (look.cpp, change.cpp, ...) defines its row beside its options: name, synopsis, help and
// examples, the global options it takes, and its functions.
#include "command_table.h"

namespace ulc_tool {

extern const Command kDemoCommand, kInfoCommand, kDumpCommand, kReadCommand, kWriteCommand, kAuthCommand,
    kProtectCommand, kChangeKeyCommand, kNdefCommand, kAuditCommand, kRestoreCommand, kReadersCommand,
    kCardCommand, kPersonaliseCommand, kJournalCommand;

namespace {

// Copies of the rows, which are constant-initialised before anything runs.
const Command kCommands[] = {
    kDemoCommand,
    kInfoCommand,
    kDumpCommand,
    kReadCommand,
    kWriteCommand,
    kAuthCommand,
    kProtectCommand,
    kChangeKeyCommand,
    kNdefCommand,
    kAuditCommand,
    kRestoreCommand,
    kReadersCommand,
    kCardCommand,
    kPersonaliseCommand,
    kJournalCommand,
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

const Command *find_command(std::string_view name) {
    for (const Command &c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

const Action *find_action(const Command &command, std::string_view name) {
    for (const Action &a : command.actions) {
        if (name == a.name) return &a;
    }
    return nullptr;
}

}  // namespace ulc_tool
