// The ndef room's own options, shared by its files: ndef_actions.cpp (the row, the actions and
// their options), ndef_cmd.cpp (format, write, lock) and ndef_read.cpp (read).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.h"

namespace ulc_tool {

// One record option of `ulc ndef write`, as given: "--uri", "--text", "--lang", "--mime",
// "--payload-file". Kept in the order of the command line, which is the order of the records.
struct NdefItem {
    std::string option;
    std::string value;
};

struct NdefOptions {
    std::string action;  // format, write, read, lock: the subcommand given
    std::vector<NdefItem> items;
    std::optional<std::string> message_file;  // write --message
    bool protect = false;                     // write --protect
    KeyText new_key;                          // write --protect --new-key
    std::optional<std::string> out;           // read --out
    bool force = false;                       // format, lock; read --out
};

// Each action on its checked options (o.action names it).
int run_ndef_format(const Args &a, const NdefOptions &o);
int run_ndef_write(const Args &a, const NdefOptions &o);
int run_ndef_read(const Args &a, const NdefOptions &o);
int run_ndef_lock(const Args &a, const NdefOptions &o);

}  // namespace ulc_tool
