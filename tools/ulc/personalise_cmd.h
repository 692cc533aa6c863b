// ulc personalise: the command around the recipe, the journal and one card's run.
#pragma once

#include <optional>
#include <string>

namespace ulc_tool {

struct PersonaliseArgs {
    std::string reader;
    std::string recipe;  // the recipe file
    bool check = false;  // validate and print the steps; no reader
    std::optional<std::string> journal;  // a file, or a database (is_database_journal)
    std::string station;                 // empty: the host name
    bool watch = false;
    std::optional<unsigned> count;  // --watch: stop after this many issued cards
};

// Exit codes: 0 the card issued or already issued (with --watch: the count reached, or stopped
// by Ctrl-C between cards), 1 a card refused or failed (one card), or the journal or reader
// failed, 2 a bad recipe or command line (nothing opened).
int run_personalise(const PersonaliseArgs &a);

}  // namespace ulc_tool
