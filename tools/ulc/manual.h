// ulc's manual page and shell completion, written from the command line that parse() builds (the
// command table's rows and every option and subcommand their rooms add), so that they cannot
// say other words than `ulc --help`. The build runs `ulc --generate-words FORMAT` and installs
// what it prints; the option is not listed in any help.
#pragma once

#include <string>
#include <string_view>

#include "cli.h"

namespace CLI {
class App;
}

namespace ulc_tool {

// The formats: "man" (ulc(1) in man(7) roff), "bash" (a bash-completion file), "zsh" (a #compdef
// file). Returns false for any other name.
bool write_words(const CLI::App &app, std::string_view format, std::string &out);

// `ulc --generate-words FORMAT FILE`: writes FORMAT of the whole command line to FILE.
inline constexpr const char *kGenerateWords = "--generate-words";
Step generate_words(const std::string &format, const std::string &path);

}  // namespace ulc_tool
