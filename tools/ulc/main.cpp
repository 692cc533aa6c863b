// ulc: everyday MIFARE Ultralight C work from the command line, and a demo of the library.
//
// Every subcommand checks all of its input (options, pages, hex, keys, files) before it opens
// the reader, so that bad input sends nothing to the card and writes no file.
// Exit codes: 0 success, 1 the card or the reader failed, 2 usage error.
#include <string>

#include "cli.h"
#include "commands.h"
#include "ndef_cmd.h"
#include "secret.h"

namespace {

using namespace ulc_tool;

int run_ndef_command(const Args &a) { return run_ndef(a, a.ndef); }

struct Runner {
    const char *name;
    int (*run)(const Args &);
};

constexpr Runner kRunners[] = {
    {"demo", run_demo},       {"info", run_info}, {"dump", run_dump},       {"read", run_read},
    {"write", run_write},     {"auth", run_auth}, {"protect", run_protect}, {"change-key", run_change_key},
    {"card", run_card},       {"readers", run_readers}, {"ndef", run_ndef_command},
};

int run(const Args &args) {
    for (const Runner &r : kRunners) {
        if (args.command == r.name) return r.run(args);
    }
    return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    wipe_memory_on_free();
    Args args;
    const Step parsed = parse(argc, argv, args);
    const int rc = parsed.stopped() ? parsed.exit_code() : run(args);
    // A "hex:" key source is a copy of the argument: it is not left in memory either.
    for (std::optional<std::string> *source : {&args.key, &args.new_key}) {
        if (*source) wipe_string(source->value());
    }
    return rc;
}
