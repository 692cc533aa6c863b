// The audit and the restore as commands, on a reader the caller opened: what they print and the
// exit code. The room (audit_restore.cpp) parses the options, loads keys and the dump before
// opening the reader (so that bad input sends nothing), and calls these. Failures go through
// fail() and tell(), like every command's.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "dump_formats.h"
#include "key_list.h"
#include "restore_card.h"
#include "zelta_mifulc_ex.h"

namespace ulc_tool {

// Exit: 0 once the audit ran (with `strict`, 1 when a finding is high), 1 the card or the reader
// failed.
int audit_on(const Args &a, ReaderInstance r, const std::vector<NamedKey> &user_keys, bool strict);

struct RestoreOptions {
    bool dry_run = false;
    bool force = false;
};
// Prints the plan, then (unless dry_run, blocked, or irreversible without force) carries it out.
// Exit: 0 done, nothing to do, or a dry run; 1 the card or the reader failed, or the plan is
// blocked; 2 irreversible changes without --force (nothing written).
int restore_on(const Args &a, ReaderInstance r, const Dump &dump, const RestoreKeys &keys,
               const RestoreOptions &options);

// Reads and checks the dump file; a refusal is printed and stops the command (exit 2).
Step load_dump(const std::string &command, const std::string &path, Dump &dump);

}  // namespace ulc_tool
