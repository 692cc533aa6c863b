// The command line: what the user asked for, how a command stops, and the one way to say why.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "secret.h"
#include "zelta_mifulc_ex.h"

namespace CLI {
class App;
}

// The tool is the command line over the card work of cardwork/: it uses that as its own.
namespace ulc_tool {
using namespace cardwork;
}

namespace ulc_tool {

// Exit codes: 0 done, 1 the card or the reader failed, 2 usage (nothing sent, nothing written).
inline constexpr int kExitOk = 0;
inline constexpr int kExitCard = 1;
inline constexpr int kExitUsage = 2;

// What a check before or between a command's steps decided: go on, or stop with an exit code
// (the reason has been printed).
class [[nodiscard]] Step {
public:
    static Step go_on() { return Step(); }
    static Step stop(int exit_code) { return Step(exit_code); }
    bool stopped() const { return exit_code_.has_value(); }
    int exit_code() const { return *exit_code_; }

private:
    Step() = default;
    explicit Step(int exit_code) : exit_code_(exit_code) {}
    std::optional<int> exit_code_;
};

// The reader when neither --reader nor $ULC_READER names one. Windows builds have no emulated card.
#ifdef _WIN32
#define ULC_DEFAULT_READER "pcsc"
#else
#define ULC_DEFAULT_READER "emu"
#endif

struct Command;

// Key text as the command line holds it. It points into argv and is never copied: no copy of
// a key is left in freed memory for a dump or a later allocation to find.
using KeyText = std::optional<std::string_view>;

// The global options, the same for every command; a command's own options live in its room.
struct Args {
    const Command *row = nullptr;  // the command's row of the table
    std::string action;            // of a command with actions, the one named ("new")
    std::string command;           // its name, with the action ("card new"), for every message
    std::string reader = ULC_DEFAULT_READER;
    bool json = false;
    KeyText key;
    std::optional<std::string> div_data;  // as given; parse() checks it and fills the two below
    std::array<uint8_t, kMaxDivData> div_bytes{};
    size_t div_len = 0;
};

// What a command's row gets to add its own options and arguments to.
class CommandLine {
public:
    explicit CommandLine(CLI::App &app) : app(app) {}
    CLI::App &app;  // the command's part of the command line: add_option, add_flag
    // An option whose value is a key (KEY): its text is never copied nor echoed in a message,
    // and it counts as a div: key for --div-data.
    void key_option(const char *name, KeyText &value, const char *help);
};

// The whole command line as CLI11 sees it, without parsing anything: the global options, a
// subcommand a row of the command table, an action a subcommand of its command, each with its
// options and its help page. parse() runs it; a man page or a shell completion can walk it.
// What it parses lands in `a` and the commands' own options.
std::unique_ptr<CLI::App> command_line_app(Args &a);

// Parses argv; the step stops with the exit code when help was printed or the line is wrong.
Step parse(int argc, char **argv, Args &args);

// Every failure goes through here: one line "ulc COMMAND: message" on stderr, and for a command
// run with --json also one JSON object {"error": {...}} on stdout. Then stop with `exit_code`.
Step fail(const std::string &command, const std::string &message, int exit_code,
          std::optional<Status> status = std::nullopt);
// More lines of the same failure, on stderr only.
void tell(const std::string &command, const std::string &line);
// A warning on stderr; the command goes on.
void warn(const std::string &command, const std::string &line);

// A usage failure, exit 2. `hint` points to the help, for mistakes in the command line itself.
Step usage_error(const std::string &command, const std::string &message, bool hint = true);
// "ulc info: cannot read the UID: -22 ZELTACORE_NAK: ...", then stop with exit 1.
Step card_error(const std::string &command, const std::string &what, Status status);

// Text from the command line as a message may show it: an argument that may hold a key (hex:,
// div:, or a run of hex digits as long as a key half) is not shown.
std::string shown_argument(std::string_view text);

// A number as the command line gives it: decimal or 0x-hex. Stops the command unless it is one.
Step number_argument(const std::string &command, const char *what, const std::string &text, unsigned long &value);
// A page the card has: 0x00 to 0x2F (decimal or 0x-hex); anything else is refused before
// anything is sent.
Step page_argument(const std::string &command, const char *what, const std::string &text, uint8_t &page);
// The key named by `source`, or the factory key without one; loaded before the reader is
// opened, so that a bad key file stops the command before anything reaches the card. A div:
// key takes --div-data from `a`; the card's own key comes once its UID is known (card_key).
Step key_argument(const Args &a, const KeyText &source, GivenKey &key, const char *option);
// For commands where --key means "authenticate first": no --key, no key.
Step optional_key(const Args &a, std::optional<GivenKey> &key);

}  // namespace ulc_tool
