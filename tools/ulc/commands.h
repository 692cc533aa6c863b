// The commands, each run on its checked arguments; each returns the exit code.
#pragma once

#include "card_layout.h"
#include "cli.h"
#include "keychange.h"

#include <string>

namespace ulc_tool {

// Looking at the card (info, dump, read): look.cpp
int run_info(const Args &a);
int run_dump(const Args &a);
int run_read(const Args &a);
// Changing: change.cpp
int run_write(const Args &a);
int run_auth(const Args &a);
int run_protect(const Args &a);
int run_change_key(const Args &a);
int run_card(const Args &a);
// demo.cpp
int run_demo(const Args &a);
// readers.cpp
int run_readers(const Args &a);

// An existing file at `path` is replaced only with --force; anything else there is not used.
Step check_target(const std::string &command, const std::string &path, bool force);

// Writes `memory` to `path` as a card image, whole or not at all (mode 0600 when new); an
// existing image is replaced, under its lock, only with `force`.
Step write_image(const std::string &command, const std::string &path, const card_layout::Memory &memory, bool force);

}  // namespace ulc_tool
