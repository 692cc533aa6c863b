// The rows of ulc's command table. Each room (look.cpp, change.cpp, ...) defines its commands'
// add_*_options and run_* functions; this file alone lists them.
#include "command_table.h"

namespace ulc_tool {

// The rooms' functions, each defined once in its room.
void add_demo_options(CommandLine &line);
int run_demo(const Args &a);
int run_info(const Args &a);
void add_dump_options(CommandLine &line);
int run_dump(const Args &a);
void add_read_options(CommandLine &line);
int run_read(const Args &a);
void add_write_options(CommandLine &line);
int run_write(const Args &a);
void add_auth_options(CommandLine &line);
int run_auth(const Args &a);
void add_protect_options(CommandLine &line);
int run_protect(const Args &a);
void add_change_key_options(CommandLine &line);
int run_change_key(const Args &a);
int run_readers(const Args &a);
void add_card_options(CommandLine &line);
int run_card(const Args &a);
void add_ndef_options(CommandLine &line);
int run_ndef(const Args &a);
void add_audit_options(CommandLine &line);
int run_audit(const Args &a);
void add_restore_options(CommandLine &line);
int run_restore(const Args &a);
#ifndef _WIN32
void add_personalise_options(CommandLine &line);
int run_personalise(const Args &a);
void add_journal_options(CommandLine &line);
int run_journal(const Args &a);
#endif

namespace {

constexpr const char *kAuthenticateFirst = "authenticate with KEY first (protected pages need it)";

constexpr Command kCommands[] = {
    {.name = "demo",
     .synopsis = "ulc demo [--reader NAME] [--force]",
     .summary = "tells the library's whole story on a fresh emulated card",
     .help = "Writes and reads pages, authenticates, protects pages, changes the key, shows the old key\n"
             "refused and the new one accepted, and puts the card back as it was.\n"
             "It runs on the in-memory card 'emu' only, unless --force: on any other card it writes pages\n"
             "0x04-0x07 and 0x10-0x13, protects pages 0x10 and up and, for a moment, holds the fixed demo key\n"
             "hex:756C632D64656D6F2D6B65792D303031 (\"ulc-demo-key-001\"; the card must hold the factory\n"
             "key). Everything is put back on every failure, and SIGINT, SIGTERM and SIGHUP wait until then;\n"
             "a card that still holds the demo key is put back with\n"
             "'ulc change-key --key hex:756C632D64656D6F2D6B65792D303031 --new-key factory'.\n",
     .examples = "ulc demo                                   # on a fresh card in memory\n"
                 "ulc demo --reader emu:card.bin --force     # on a card image, put back afterwards\n",
     .globals = kUsesReader,
     .key_help = kAuthenticateFirst,
     .add_options = add_demo_options,
     .run = run_demo},
    {.name = "info",
     .synopsis = "ulc info [--reader NAME] [--key KEY] [--json]",
     .summary = "shows the UID, lock bits, OTP, counter, protection and whether the factory key works",
     .help = "With --key the card is authenticated first, so that protected pages can be read.\n",
     .examples = "ulc info --reader emu:card.bin\n"
                 "ulc info --reader pcsc --key file:my.key --json   # a protected card, as JSON\n",
     .globals = kUsesReader | kUsesKey | kUsesJson,
     .key_help = kAuthenticateFirst,
     .add_options = nullptr,
     .run = run_info},
    {.name = "dump",
     .synopsis = "ulc dump [--reader NAME] [--key KEY] [--json] [--out FILE [--force]]",
     .summary = "shows every page the card gives, as a table of hex and text",
     .help = "--out FILE writes a 192-byte card image; pages that could not be read (the key pages\n"
             "always) are left zero and listed. An existing FILE is replaced only with --force.\n",
     .examples = "ulc dump --reader pcsc\n"
                 "ulc dump --reader pcsc --out copy.bin      # and keep it as a card image\n",
     .globals = kUsesReader | kUsesKey | kUsesJson,
     .key_help = kAuthenticateFirst,
     .add_options = add_dump_options,
     .run = run_dump},
    {.name = "read",
     .synopsis = "ulc read PAGE [--reader NAME] [--key KEY] [--json]",
     .summary = "reads the four pages from PAGE (16 bytes)",
     .help = "PAGE is 0x00-0x2F, decimal or 0x-hex. The card rolls over to page 0x00 after 0x2B (before\n"
             "AUTH0 when reading is protected and the card is not authenticated; the labels assume the former).\n",
     .examples = "ulc read 4 --reader emu:card.bin\n"
                 "ulc read 0x10 --reader pcsc --key file:my.key --json\n",
     .globals = kUsesReader | kUsesKey | kUsesJson,
     .key_help = kAuthenticateFirst,
     .add_options = add_read_options,
     .run = run_read},
    {.name = "write",
     .synopsis = "ulc write PAGE HEX [--reader NAME] [--key KEY] [--force]",
     .summary = "writes one page (8 hex digits) or four (32)",
     .help = "Pages are written one at a time in rising order; a failure names the page it stopped at.\n"
             "The key pages 0x2C-0x2F are refused here: use change-key, which checks the result.\n"
             "A write that can never be undone needs --force: OTP bits (page 0x03), lock bits (page 0x02\n"
             "bytes 2-3, page 0x28 bytes 0-1) and the counter (page 0x29, which adds what is written).\n"
             "After such a write ulc reads the page back and shows what the card holds.\n",
     .examples = "ulc write 4 48656C6C6F2C20636172642120212121 --reader emu:card.bin   # pages 0x04-0x07\n"
                 "ulc write 0x10 DEADBEEF --reader pcsc --key file:my.key             # one protected page\n",
     .globals = kUsesReader | kUsesKey,
     .key_help = kAuthenticateFirst,
     .add_options = add_write_options,
     .run = run_write},
    {.name = "auth",
     .synopsis = "ulc auth [--reader NAME] [--key KEY] [--split]",
     .summary = "runs the three-pass authentication (default: factory key)",
     .help = "--split runs it in its two halves, ZELTAx_MifUlC_AuthenticateStep1 and Step2, as a program\n"
             "does that keeps the reader's side in its own hands.\n",
     .examples = "ulc auth --reader emu:card.bin                # the factory key\n"
                 "ulc auth --reader pcsc --key div:file:master.key --split\n",
     .globals = kUsesReader | kUsesKey,
     .key_help = "the key to authenticate with (default: factory)",
     .add_options = add_auth_options,
     .run = run_auth},
    {.name = "protect",
     .synopsis = "ulc protect --from PAGE [--write-only] [--reader NAME] [--key KEY]",
     .summary = "makes pages PAGE and up need authentication",
     .help = "Sets AUTH1 (reading and writing protected, or with --write-only writing only), then AUTH0 = PAGE.\n"
             "PAGE is 0x03-0x30; 0x30 removes the protection. --key authenticates first, which the card\n"
             "demands when AUTH0 and AUTH1 are themselves protected.\n",
     .examples = "ulc protect --from 0x10 --reader emu:card.bin       # pages 0x10 and up\n"
                 "ulc protect --from 0x30 --reader emu:card.bin --key factory   # no protection again\n",
     .globals = kUsesReader | kUsesKey,
     .key_help = kAuthenticateFirst,
     .add_options = add_protect_options,
     .run = run_protect},
    {.name = "change-key",
     .synopsis = "ulc change-key --new-key KEY [--key KEY] [--div-data HEX] [--reader NAME]",
     .summary = "replaces the card's key, checks it, and recovers from a write cut short",
     .help = "--key is the key the card holds now (default: factory). The new key is written, the card\n"
             "re-selected and authenticated with it. If the write or the check fails, every key a cut-short\n"
             "write can leave is tried and ulc says which one the card holds (exit 1).\n"
             "Run again with the same --key and --new-key, it finishes a change that was cut short (the card\n"
             "pulled, the process killed): it finds the key the card holds, old, new or a mix, and writes the\n"
             "new key; a card that already holds the new key is left as it is (exit 0).\n",
     .examples = "ulc change-key --reader emu:card.bin --new-key file:my.key\n"
                 "ulc change-key --reader pcsc --new-key div:file:master.key   # this card's own key\n",
     .globals = kUsesReader | kUsesKey,
     .key_help = "the key the card holds now (default: factory)",
     .add_options = add_change_key_options,
     .run = run_change_key},
    {.name = "ndef",
     .synopsis = "ulc ndef format --force | write RECORDS... [--protect --new-key KEY] | read [--json] [--out FILE\n"
                 "         [--force]] | lock --force   [--reader NAME] [--key KEY]",
     .summary = "makes the card a tag that phones read (NFC Forum Type 2 Tag, NDEF)",
     .help = "format --force  writes an empty NDEF message at page 4, then the capability container\n"
             "                E1 10 12 00 in page 3 (OTP: set for good, hence --force). A card formatted so\n"
             "                is left alone.\n"
             "write           writes a message of the records given, in their order (repeatable):\n"
             "                  --uri URI                 (the standard prefixes are abbreviated)\n"
             "                  --text TEXT [--lang LANG] (UTF-8; --lang after its --text, default en)\n"
             "                  --mime TYPE --payload-file FILE\n"
             "                or --message FILE, a raw NDEF message (checked first). At most 142 bytes.\n"
             "                A card pulled at any moment holds the old message, an empty one or the new\n"
             "                one: the length goes to 0 first, then the message, then its length.\n"
             "  --protect --new-key KEY  then protects pages 0x03 and up against writing (AUTH1 write-only,\n"
             "                AUTH0 0x03), changes the key (from --key, default factory) and reads the tag\n"
             "                back without a key, as a phone does. Run the same command again after any\n"
             "                interruption: it finishes what is left.\n"
             "read            shows each record; --out FILE writes the raw message.\n"
             "lock --force    makes the tag read-only for good: write access 0x0F in the capability\n"
             "                container, then the lock bits of pages 0x03 to 0x27.\n",
     .examples = "ulc ndef format --force --reader emu:card.bin\n"
                 "ulc ndef write --uri https://www.example.com --protect --new-key div:file:master.key --reader pcsc\n"
                 "ulc ndef read --reader pcsc --json\n",
     .globals = kUsesReader | kUsesKey | kUsesJson,
     .key_help = "the key the card holds (write --protect: before the change, default factory; else authenticate first)",
     .add_options = add_ndef_options,
     .run = run_ndef},
    {.name = "audit",
     .synopsis = "ulc audit [--reader NAME] [--keys FILE] [--json] [--strict]",
     .summary = "checks whether a card is safe as issued, and writes nothing",
     .help = "Reads what the card gives and tries keys: the factory key, a short list of published default\n"
             "keys, each also with its two 8-byte halves byte-reversed (as some tools show keys), and the keys\n"
             "of --keys FILE (one a line, 32 hex digits, '#' comments); keys equal up to the DES parity bits\n"
             "are tried once. The card allows unlimited attempts; the audit makes one authentication a key.\n"
             "Only authentications and READs are sent. Each finding has a severity (high, medium, low, info)\n"
             "and what to do: the key that opens the card (named, never printed), AUTH0 and AUTH1 and what\n"
             "they leave open, lock and block-lock bits, OTP, the counter, and whether the lock bits of\n"
             "pages 0x02 and 0x28 still let anyone change the protection.\n"
             "Exit codes: 0 once the audit ran (with --strict, 1 when a finding is high), 1 the card or the\n"
             "reader failed, 2 a bad command line or key list.\n",
     .examples = "ulc audit --reader pcsc\n"
                 "ulc audit --reader emu:card.bin --keys keys.txt --json --strict   # exit 1 on a high finding\n",
     .globals = kUsesReader | kUsesJson,
     .key_help = kAuthenticateFirst,
     .add_options = add_audit_options,
     .run = run_audit},
    {.name = "restore",
     .synopsis = "ulc restore DUMP [--dry-run] [--force] [--key KEY] [--new-key KEY] [--reader NAME]",
     .summary = "puts a card in the state of a dump, with a plan printed first",
     .help = "DUMP is a 192-byte card image ('ulc dump --out'), a Flipper .nfc file or a Proxmark3 JSON\n"
             "dump, told apart by their content; one that is malformed, of another card or of the wrong size\n"
             "is refused before anything is sent. The plan lists the pages that differ in the order they are\n"
             "written: data pages, AUTH1 and AUTH0, the key (with --new-key), then the counter, OTP and lock\n"
             "bits last, each change that can never be undone marked, and what cannot be done (the UID and\n"
             "manufacturer bytes, a counter below the card's). Changes that can never be undone need --force\n"
             "(without it, exit 2 and nothing written); --dry-run prints the plan and sends no WRITE. A dump holds no\n"
             "key: the card keeps its key unless --new-key, written through change-key's resumable key\n"
             "change. Cut short, the same command run again writes only what still differs.\n",
     .examples = "ulc restore shop.nfc --reader pcsc --dry-run           # the plan only\n"
                 "ulc restore copy.bin --reader emu:card.bin --force     # locks and OTP too\n",
     .globals = kUsesReader | kUsesKey,
     .key_help = "the key the card holds now (default: factory)",
     .add_options = add_restore_options,
     .run = run_restore},
    {.name = "readers",
     .synopsis = "ulc readers [--json]",
     .summary = "lists the PC/SC readers, the card in each and the kind of reader",
     .help = "For each reader: its name, whether a card is in the field, the card's ATR decoded (MIFARE\n"
             "Ultralight C, Ultralight, or another card), its UID, and the kind of reader (ACR122U-class or\n"
             "PC/SC part 3). A reader that another program holds is listed as in use. Open one with\n"
             "--reader pcsc:NAME (any unique part of the name), or --reader pcsc for the first with a card.\n",
     .examples = "ulc readers\n"
                 "ulc readers --json\n",
     .globals = kUsesJson,
     .key_help = kAuthenticateFirst,
     .add_options = nullptr,
     .run = run_readers},
    {.name = "card",
     .synopsis = "ulc card new PATH [--key KEY [--div-data HEX]] [--uid 14HEXDIGITS] [--force]",
     .summary = "creates a factory emulated card image",
     .help = "Writes a 192-byte image: factory memory, the given key (default: factory) and UID (default\n"
             "04E15C229A3B80, with its check bytes). With --key div:SOURCE the card's key is derived from\n"
             "the master key and this UID. An existing PATH is replaced only with --force; the file is\n"
             "written whole or not at all (mode 0600 when new).\n",
     .examples = "ulc card new card.bin\n"
                 "ulc card new other.bin --uid 04112233445566 --key div:file:master.key\n",
     .globals = kUsesKey,
     .key_help = "the key the new card holds (default: factory)",
     .add_options = add_card_options,
     .run = run_card},
#ifndef _WIN32
    {.name = "personalise",
     .synopsis = "ulc personalise --recipe FILE [--check] [--journal FILE.jsonl|postgresql://...] [--station NAME] [--watch [--count N]] [--reader NAME]",
     .summary = "issues blank cards after a recipe: data, protection, each card's own key, a journal",
     .help = "The recipe (JSON, every field in the README) says what every card becomes. --check checks it\n"
             "and prints the steps without a reader. Without --watch the card in the reader is personalised:\n"
             "checked to be a blank of the batch, written, protected, given its key (a change cut short is\n"
             "finished), irreversible steps last, then read back with the new key and, as a phone would,\n"
             "without one. --journal keeps one record per card, durable before ulc says \"done\": a JSON line in\n"
             "a file, or a row of the table ulc_journal in a PostgreSQL database (postgresql://..., service=NAME)\n"
             "that several desks share; a record the database cannot take waits in a spool in the state folder\n"
             "and is delivered before the next card. --station names the desk in each record.\n"
             "--watch issues one card after another (--journal required): a card the journal records as\n"
             "issued, or that already is what the recipe makes, is not written again; a card pulled halfway\n"
             "is finished when it comes back. Ctrl-C stops between cards. One personalise per reader.\n",
     .examples = "ulc personalise --recipe batch.json --check\n"
                 "ulc personalise --recipe batch.json --journal issued.jsonl --watch --reader pcsc\n",
     .globals = kUsesReader,
     .key_help = "",
     .add_options = add_personalise_options,
     .run = run_personalise},
    {.name = "journal",
     .synopsis = "ulc journal summary|show|import ... --journal FILE.jsonl|postgresql://... [--json]",
     .summary = "reads a personalise journal back (a file or a database): summary, records, import",
     .help = "summary: cards by result, by station and by key version, first and last time, cards a minute,\n"
             "failures by step. show [--uid UID] [--since TIME]: the records, oldest first. import FILE.jsonl\n"
             "--journal postgresql://... [--station NAME]: brings a desk's file into the database (NAME for\n"
             "lines that name no station); a record already there (imported before) is not added again.\n"
             "--since takes UTC as the journal writes it (2026-12-24T22:30:05Z). A database is named as for\n"
             "personalise --journal; its password belongs in ~/.pgpass or a service file, never in the\n"
             "connection string.\n",
     .examples = "ulc journal summary --journal postgresql:///batch?host=/run/postgresql\n"
                 "ulc journal import desk1.jsonl --journal service=batch      # then summary over both\n",
     .globals = kUsesJson,
     .key_help = "",
     .add_options = add_journal_options,
     .run = run_journal},
#endif
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

const Command *find_command(std::string_view name) {
    for (const Command &c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

}  // namespace ulc_tool
