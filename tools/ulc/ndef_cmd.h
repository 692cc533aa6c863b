// ulc ndef: format, write (with --protect, the one safe step), read and lock a tag for phones.
#pragma once

#include <optional>
#include <string>
#include <vector>


namespace ulc_tool {

struct Args;

// One record option of `ulc ndef write`, as given: "--uri", "--text", "--lang", "--mime",
// "--payload-file". Kept in the order of the command line, which is the order of the records.
struct NdefItem {
    std::string option;
    std::string value;
};

struct NdefArgs {
    std::string action;  // format, write, read, lock
    std::vector<NdefItem> items;
    std::optional<std::string> message_file;  // write --message
    bool protect = false;                     // write --protect
};

// The synopsis and the help of `ulc ndef`, for the command table.
inline constexpr const char *kNdefSynopsis =
    "ulc ndef format --force | write RECORDS... [--protect --new-key KEY] | read [--json] [--out FILE [--force]] | "
    "lock --force  [--reader NAME] [--key KEY]";
inline constexpr const char *kNdefSummary = "makes the card a tag that phones read (NFC Forum Type 2 Tag, NDEF)";
inline constexpr const char *kNdefHelp =
    "format --force  writes an empty NDEF message at page 4, then the capability container\n"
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
    "                container, then the lock bits of pages 0x03 to 0x27.\n";

int run_ndef(const Args &a, const NdefArgs &n);

}  // namespace ulc_tool
