// Card image files that a command writes (dump --out, card new).
#pragma once

#include <string>

#include "card_layout.h"
#include "cli.h"

namespace ulc_tool {

// An existing file at `path` is replaced only with --force; anything else there is not used.
Step check_target(const std::string &command, const std::string &path, bool force);

// Writes `memory` to `path` as a card image, whole or not at all (mode 0600 when new); an
// existing image is replaced, under its lock, only with `force`.
Step write_image(const std::string &command, const std::string &path, const card_layout::Memory &memory, bool force);

}  // namespace ulc_tool
