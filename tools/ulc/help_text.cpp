// The shared words of the help, the manual page and the completion (see help_text.h).
#include "help_text.h"

#include "cli.h"

namespace ulc_tool {
namespace {

// The names that zeltacore_ex.h documents for ZELTAx_A_OpenReader.
constexpr ReaderKind kReaderKinds[] = {
    {.word = "emu", .value = "emu", .meaning = "a fresh factory card in memory"},
    {.word = "emu:", .value = "emu:PATH", .meaning = "a card image file (create one with 'ulc card new PATH')"},
    {.word = "pcsc", .value = "pcsc", .meaning = "the first PC/SC reader that holds a card"},
    {.word = "pcsc:", .value = "pcsc:NAME", .meaning = "the PC/SC reader of that name (see 'ulc readers')"},
    {.word = "nfc", .value = "nfc", .meaning = "the first libnfc device (PN532, PN533)"},
    {.word = "nfc:", .value = "nfc:CONNSTRING", .meaning = "the libnfc device of that connection string"},
};

constexpr KeySource kKeySources[] = {
    {.word = "factory", .meaning = "the factory key"},
    {.word = "hex:", .meaning = "32 hex digits on the command line"},
    {.word = "file:", .meaning = "a file of 16 raw bytes or 32 hex digits"},
    {.word = "env:", .meaning = "an environment variable holding 32 hex digits"},
    {.word = "stdin", .meaning = "a line of 32 hex digits on standard input"},
    {.word = "div:", .meaning = "one key per card, derived from a master key and the UID"},
};

constexpr ExitCode kExitCodes[] = {
    {.code = kExitOk, .meaning = "success"},
    {.code = kExitCard, .meaning = "the card or the reader failed"},
    {.code = kExitUsage, .meaning = "usage error (nothing was sent to the card)"},
};

}  // namespace

std::span<const ReaderKind> reader_kinds() { return kReaderKinds; }
std::span<const KeySource> key_sources() { return kKeySources; }
std::span<const ExitCode> exit_codes() { return kExitCodes; }

const char *key_help_text() {
    return "Keys (KEY): factory | hex:32HEXDIGITS | file:PATH (16 raw bytes or 32 hex digits) |\n"
           "            env:VAR (32 hex digits) | stdin (one line of 32 hex digits; a second line for --new-key).\n"
           "            hex:... is visible to other users in the process list; prefer file:, env: or stdin.\n"
           "            div:SOURCE: one key per card. SOURCE (any of the above) gives the master key; the card's\n"
           "            key is derived from it and the card's UID (SN0-SN6, read from pages 0 and 1; for 'card new'\n"
           "            --uid) after AN10922 for two-key triple-DES. --div-data HEX appends up to 8 bytes after the\n"
           "            UID (15 bytes of input in all). The derived key's parity bits are left as computed (the\n"
           "            card ignores them), and it is never printed.\n";
}

const char *overview_text() {
    return "ulc reads, writes, authenticates, protects and changes the key of MIFARE Ultralight C cards\n"
           "through a zeltacore_ex reader driver: the emulated card 'emu' (in memory, or a card image file),\n"
           "PC/SC readers and libnfc boards. It writes NDEF tags, audits and restores cards, and personalises\n"
           "card after card from a recipe; 'ulc demo' shows the whole library on an emulated card.\n"
           "Every command checks all of its input before it opens the reader, so bad input sends nothing to\n"
           "the card and writes no file. Global options go before or after the command;\n"
           "'ulc COMMAND --help' describes one command, with examples.\n";
}

const char *files_text() {
    return "Card images (emu:PATH, 'ulc card new', 'ulc dump --out') are 192-byte files of the card's 48\n"
           "pages; every change is made under an exclusive lock and saved atomically. Key files (file:PATH)\n"
           "hold 16 raw bytes or 32 hex digits and should be readable by their owner only: ulc warns\n"
           "otherwise. 'ulc personalise' reads a JSON recipe (--recipe) and appends one JSON line per card\n"
           "to its journal (--journal).\n";
}

}  // namespace ulc_tool
