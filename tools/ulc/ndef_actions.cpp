// ulc ndef: its row, its four actions each with its options and help, and which one runs. The
// actions that change a tag are ndef_cmd.cpp's, reading is ndef_read.cpp's.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "command_table.h"
#include "ndef_cmd.h"

namespace ulc_tool {

namespace {

NdefOptions ndef_options;

}  // namespace

namespace {

// Each action a subcommand of its own (the frame adds them from kNdefActions), its options and
// its --help beside them.
void add_format_options(CommandLine &line) {
    line.app.add_flag("--force", ndef_options.force, "write page 3, which can never be undone");
}

void add_write_options(CommandLine &line) {
    NdefOptions &o = ndef_options;
    const struct {
        const char *option, *type, *help;
    } records[] = {{"--uri", "URI", "a URI record (the standard prefixes are abbreviated)"},
                   {"--text", "TEXT", "a text record (UTF-8)"},
                   {"--lang", "LANG", "the language of the --text before it (default en)"},
                   {"--mime", "TYPE", "a MIME record of this type"},
                   {"--payload-file", "FILE", "the payload of the --mime before it"}};
    // The records in the order given: each option is taken as it is parsed.
    for (const auto &record : records) {
        const char *option = record.option;
        line.app
            .add_option_function<std::vector<std::string>>(
                option,
                [&o, option](const std::vector<std::string> &values) {
                    for (const std::string &v : values) o.items.push_back({option, v});
                },
                record.help)
            ->trigger_on_parse()
            ->type_name(record.type);
    }
    line.app.add_option("--message", o.message_file, "a raw NDEF message instead of records (checked first)")
        ->type_name("FILE");
    line.app.add_flag("--protect", o.protect,
                      "then protect pages 0x03 and up against writing (AUTH1 write-only, AUTH0 0x03), change the "
                      "key to --new-key and read the tag back without a key, as a phone does; run it again after "
                      "any interruption to finish");
    line.key_option("--new-key", o.new_key,
                    "with --protect: the tag's own key (see Keys); neither the current key nor a published one");
}

void add_read_options(CommandLine &line) {
    line.app.add_option("--out", ndef_options.out, "also write the raw message to FILE")->type_name("FILE");
    line.app.add_flag("--force", ndef_options.force, "with --out: replace FILE");
}

void add_lock_options(CommandLine &line) {
    line.app.add_flag("--force", ndef_options.force, "write what can never be undone");
}

constexpr Action kNdefActions[] = {
    {.name = "format",
     .synopsis = "ulc ndef format --force [--reader NAME] [--key KEY]",
     .summary = "writes an empty NDEF message at page 4, then the capability container E1 10 12 00 in page 3",
     .help = "Page 3 is OTP: its bits are set for good, hence --force. A card formatted so is left alone.\n",
     .examples = "ulc ndef format --force --reader emu:card.bin\n",
     .add_options = add_format_options},
    {.name = "write",
     .synopsis = "ulc ndef write RECORDS... | --message FILE [--protect --new-key KEY] [--reader NAME] [--key KEY]",
     .summary = "writes a message of the records given, in their order, into the data area the container declares",
     .help = "A card pulled at any moment holds the old message, an empty one or the new one: the length goes\n"
             "to 0 first, then the message, then its length.\n",
     .examples = "ulc ndef write --uri https://www.example.com --reader emu:card.bin\n"
                 "ulc ndef write --text Hello --lang en --protect --new-key div:file:master.key --reader pcsc\n",
     .add_options = add_write_options},
    {.name = "read",
     .synopsis = "ulc ndef read [--json] [--out FILE [--force]] [--reader NAME] [--key KEY]",
     .summary = "shows each record of the message, as a phone reads the tag",
     .help = "",
     .examples = "ulc ndef read --reader pcsc --json\n",
     .add_options = add_read_options},
    {.name = "lock",
     .synopsis = "ulc ndef lock --force [--reader NAME] [--key KEY]",
     .summary = "makes the tag read-only for good: write access 0x0F, then the lock bits of pages 0x03 to 0x27",
     .help = "",
     .examples = "ulc ndef lock --force --reader emu:card.bin\n",
     .add_options = add_lock_options},
};

}  // namespace

int run_ndef(const Args &a);

extern const Command kNdefCommand = {
    .name = "ndef",
    .synopsis = "ulc ndef format --force | write RECORDS... [--protect --new-key KEY] | read [--json] [--out FILE\n"
                "         [--force]] | lock --force   [--reader NAME] [--key KEY]",
    .summary = "makes the card a tag that phones read (NFC Forum Type 2 Tag, NDEF)",
    .help = "A message goes where the capability container (page 3) says, at most the data area it declares\n"
            "(142 bytes on a tag ulc formatted); one that does not fit is refused before anything is written.\n",
    .examples = "ulc ndef format --force --reader emu:card.bin\n"
                "ulc ndef write --uri https://www.example.com --protect --new-key div:file:master.key --reader pcsc\n"
                "ulc ndef read --reader pcsc --json\n",
    .globals = kUsesReader | kUsesKey | kUsesJson,
    .key_help = "the key the card holds (write --protect: before the change, default factory; else authenticate first)",
    .add_options = nullptr,
    .run = run_ndef,
    .actions = kNdefActions,
};

int run_ndef(const Args &a) {
    NdefOptions &n = ndef_options;
    n.action = a.action;  // the frame made sure exactly one was named
    const std::string command = "ndef " + n.action;
    if (a.json && n.action != "read") return usage_error(command, "--json goes with 'ndef read'").exit_code();
    if (n.action == "format") return run_ndef_format(a, n);
    if (n.action == "write") return run_ndef_write(a, n);
    if (n.action == "read") return run_ndef_read(a, n);
    return run_ndef_lock(a, n);
}

}  // namespace ulc_tool
