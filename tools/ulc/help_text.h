// The words that ulc's help, its manual page and its completion share beyond the command table:
// the kinds of reader, the sources of a key, the exit codes and the general paragraphs. Each is
// written here once; cli.cpp prints them in the help and manual.cpp in the manual and completion.
#pragma once

#include <span>

namespace ulc_tool {

// One way of naming a reader for --reader (the driver's names, zeltacore_ex.h).
struct ReaderKind {
    const char *word;     // "emu:", as typed before its argument; "emu" stands alone
    const char *value;    // "emu:PATH", as the help shows it
    const char *meaning;  // lower case, no full stop
};
std::span<const ReaderKind> reader_kinds();

// One source of a key (KEY) on the command line.
struct KeySource {
    const char *word;     // "file:"
    const char *meaning;  // lower case, no full stop
};
std::span<const KeySource> key_sources();

// ulc's exit codes (cli.h's kExit*) with what each means.
struct ExitCode {
    int code;
    const char *meaning;
};
std::span<const ExitCode> exit_codes();

// The Keys paragraph of the help of every command that takes a key.
const char *key_help_text();
// What ulc is and how its command line goes, for the manual's description.
const char *overview_text();
// The files that ulc reads and writes, for the manual.
const char *files_text();

}  // namespace ulc_tool
