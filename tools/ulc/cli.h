// The command line: what the user asked for, how a command stops, and the one way to say why.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ndef_cmd.h"
#include "secret.h"
#include "zelta_mifulc_ex.h"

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

struct Args {
    std::string command;
    std::string reader = ULC_DEFAULT_READER;
    bool json = false;
    bool force = false;
    bool write_only = false;
    bool split = false;
    std::optional<std::string> key;
    std::optional<std::string> new_key;
    std::optional<std::string> div_data;  // as given; parse() checks it and fills the two below
    std::array<uint8_t, kMaxDivData> div_bytes{};
    size_t div_len = 0;
    std::optional<std::string> out;
    std::optional<std::string> uid;
    std::optional<std::string> from;
    std::string page;    // read, write
    std::string hex;     // write
    std::string action;  // card
    std::string path;    // card
    NdefArgs ndef;
};

// Parses argv; the step stops with the exit code when help was printed or the line is wrong.
Step parse(int argc, char **argv, Args &args);

// One line on stderr, then stop with exit 2. `hint` points to the help, for mistakes in the
// command line itself.
Step usage_error(const std::string &command, const std::string &message, bool hint = true);
// "ulc info: cannot read the UID: -22 ZELTACORE_NAK: ...", then stop with exit 1.
Step card_error(const std::string &command, const std::string &what, Status status);

// Page numbers: decimal or 0x-hex, 0 to 255.
Step page_argument(const std::string &command, const char *what, const std::string &text, uint8_t &page);
// The key named by `source`, or the factory key without one; loaded before the reader is
// opened, so that a bad key file stops the command before anything reaches the card. A div:
// key takes --div-data from `a`; the card's own key comes once its UID is known (card_key).
Step key_argument(const std::string &command, const Args &a, const std::optional<std::string> &source, GivenKey &key,
                  const char *option);
// For commands where --key means "authenticate first": no --key, no key.
Step optional_key(const std::string &command, const Args &a, std::optional<GivenKey> &key);

}  // namespace ulc_tool
