// ulc: everyday MIFARE Ultralight C work from the command line, and a demo of the library.
//
// Every command checks all of its input (options, pages, hex, keys, files) before it opens
// the reader, so that bad input sends nothing to the card and writes no file.
// Exit codes: 0 success, 1 the card or the reader failed, 2 usage error.
#include "cli.h"
#include "command_table.h"
#include "system.h"

int main(int argc, char **argv) {
    using namespace ulc_tool;
    // Before any key is read: no core file or debugger gets the memory that will hold it.
    keep_out_of_core_dumps();
    Args args;
    const Step parsed = parse(argc, argv, args);
    return parsed.stopped() ? parsed.exit_code() : args.row->run(args);
}
