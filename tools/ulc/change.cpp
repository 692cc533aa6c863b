// The commands that change a card or make one: write, auth, protect, change-key, card new.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>

#include "command_table.h"
#include "image_target.h"
#include "key_list.h"
#include "keychange.h"
#include "output.h"
#include "reader.h"
#include "status_text.h"
#include "system.h"

namespace ulc_tool {
namespace {

// What writing `data` to `page` would set for good, or nullptr when it can be written again:
// the card ORs OTP and lock bits into what it holds and adds to the counter.
const char *irreversible_part(unsigned page, const uint8_t data[4]) {
    switch (page) {
    case kPageLock: return (data[2] | data[3]) != 0 ? "lock bits (bytes 2-3)" : nullptr;
    case kPageOtp: return (data[0] | data[1] | data[2] | data[3]) != 0 ? "OTP bits" : nullptr;
    case kPageDynLock: return (data[0] | data[1]) != 0 ? "lock and block-lock bits (bytes 0-1)" : nullptr;
    // Whatever the bytes, the card decides what it keeps (the first write sets the counter, later
    // ones add to it), so any write but zeros asks for --force and is read back.
    case kPageCounter: return (data[0] | data[1] | data[2] | data[3]) != 0 ? "the counter, which only goes up" : nullptr;
    default: return nullptr;
    }
}

// Each command's own options, filled by the command line.
struct {
    std::string page, hex;
    bool force = false;
} write_options;

struct {
    bool split = false;
} auth_options;

struct {
    std::optional<std::string> from;
    bool write_only = false;
} protect_options;

struct {
    KeyText new_key;
} change_key_options;

struct {
    std::string path;
    std::optional<std::string> uid;
    bool force = false;
} card_options;

}  // namespace

void add_write_options(CommandLine &line) {
    line.app.add_option("PAGE", write_options.page, "the first page, 0x00-0x2F")->required();
    line.app.add_option("HEX", write_options.hex, "8 or 32 hex digits")->required();
    line.app.add_flag("--force", write_options.force, "allow a write that can never be undone");
}

int run_write(const Args &a);

extern const Command kWriteCommand = {
    .name = "write",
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
    .run = run_write,
};

void add_auth_options(CommandLine &line) {
    line.app.add_flag("--split", auth_options.split, "authenticate in two steps");
}

int run_auth(const Args &a);

extern const Command kAuthCommand = {
    .name = "auth",
    .synopsis = "ulc auth [--reader NAME] [--key KEY] [--split]",
    .summary = "runs the three-pass authentication (default: factory key)",
    .help = "--split runs it in its two halves, ZELTAx_MifUlC_AuthenticateStep1 and Step2, as a program\n"
            "does that keeps the reader's side in its own hands.\n",
    .examples = "ulc auth --reader emu:card.bin                # the factory key\n"
                "ulc auth --reader pcsc --key div:file:master.key --split\n",
    .globals = kUsesReader | kUsesKey,
    .key_help = "the key to authenticate with (default: factory)",
    .add_options = add_auth_options,
    .run = run_auth,
};

void add_protect_options(CommandLine &line) {
    line.app.add_option("--from", protect_options.from, "the first protected page, 0x03-0x30")->type_name("PAGE");
    line.app.add_flag("--write-only", protect_options.write_only, "protect writing only");
}

int run_protect(const Args &a);

extern const Command kProtectCommand = {
    .name = "protect",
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
    .run = run_protect,
};

void add_change_key_options(CommandLine &line) {
    line.key_option("--new-key", change_key_options.new_key, "the key to write (see Keys)");
}

int run_change_key(const Args &a);

extern const Command kChangeKeyCommand = {
    .name = "change-key",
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
    .run = run_change_key,
};

void add_card_new_options(CommandLine &line) {
    line.app.add_option("PATH", card_options.path, "the image file to create")->required();
    line.app.add_option("--uid", card_options.uid, "the UID, 14 hex digits")->type_name("HEX");
    line.app.add_flag("--force", card_options.force, "replace an existing PATH");
}

namespace {

constexpr Action kCardActions[] = {
    {.name = "new",
     .synopsis = "ulc card new PATH [--key KEY [--div-data HEX]] [--uid 14HEXDIGITS] [--force]",
     .summary = "creates a factory emulated card image",
     .help = "Writes a 192-byte image: factory memory, the given key (default: factory) and UID (default\n"
             "04E15C229A3B80, with its check bytes). With --key div:SOURCE the card's key is derived from\n"
             "the master key and this UID. An existing PATH is replaced only with --force; the file is\n"
             "written whole or not at all (mode 0600 when new).\n",
     .examples = "ulc card new card.bin\n"
                 "ulc card new other.bin --uid 04112233445566 --key div:file:master.key\n",
     .add_options = add_card_new_options},
};

}  // namespace

int run_card(const Args &a);

extern const Command kCardCommand = {
    .name = "card",
    .synopsis = "ulc card new PATH [--key KEY [--div-data HEX]] [--uid 14HEXDIGITS] [--force]",
    .summary = "creates a factory emulated card image",
    .help = "",
    .examples = "ulc card new card.bin\n",
    .globals = kUsesKey,
    .key_help = "the key the new card holds (default: factory)",
    .add_options = nullptr,
    .run = run_card,
    .actions = kCardActions,
};

int run_write(const Args &a) {
    const auto &o = write_options;
    uint8_t page = 0;
    if (Step s = page_argument(a.command, "PAGE", o.page, page); s.stopped()) return s.exit_code();
    const std::string &hex = o.hex;
    if (hex.size() != 8 && hex.size() != 32) {
        return usage_error(a.command, "HEX must be 8 hex digits (one page) or 32 (four pages), not " +
                                        std::to_string(hex.size()) + " characters")
            .exit_code();
    }
    uint8_t data[16];
    if (!parse_hex(hex, data, hex.size() / 2)) {
        return usage_error(a.command, "HEX holds a character that is not a hex digit").exit_code();
    }
    const unsigned count = static_cast<unsigned>(hex.size() / 8);
    bool for_good = false;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned p = (page + i) & 0xFF;
        if (p >= kPageKey && p < kPageCount) {
            return usage_error(a.command, "page " + page_hex(p) + " is a key page; use 'ulc change-key', which checks the result")
                .exit_code();
        }
        if (const char *part = irreversible_part(p, data + 4 * i); part != nullptr) {
            if (!o.force) {
                return usage_error(a.command, "page " + page_hex(p) + " holds " + part +
                                                ": what this sets can never be undone; add --force to write it",
                                   false)
                    .exit_code();
            }
            for_good = true;
        }
    }
    Card card;
    if (Step s = open_card(a, card); s.stopped()) return s.exit_code();
    const ReaderInstance reader = card.handle();
    // One page at a time, so that a failure can name the page it stopped at.
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t p = static_cast<uint8_t>(page + i);
        const Status s = ZELTAx_MifUlC_Write4(reader, p, data + 4 * i);
        if (s != ULC_OK) {
            std::string what = "writing page " + page_hex(p) + " failed";
            if (i > 0) what += " (pages " + page_hex(page) + " to " + page_hex((p - 1) & 0xFF) + " were written)";
            if (count > 1 && i == 0) what += " (no page was written)";
            // A card that fell silent or left mid-frame may have stored the page before it went.
            if (s == ZELTACORE_ERR_NO_ANSWER || s == ZELTACORE_ERR_CARD_REMOVED) {
                what += "; the card may or may not have stored it";
            }
            return card_error(a.command, what, s).exit_code();
        }
    }
    const std::string pages = count == 1 ? "page " + page_hex(page)
                                         : "pages " + page_hex(page) + " to " + page_hex((page + 3) & 0xFF);
    if (!for_good) {
        std::printf("Wrote %s: %s\n", pages.c_str(), hex_bytes(data, 4 * count).c_str());
        return kExitOk;
    }
    // The card combined what it held with what was written: show the result, not the request.
    uint8_t now[16];
    const Status s = ZELTAx_MifUlC_Read(reader, page, now);
    if (s != ULC_OK) {
        std::printf("Wrote %s (%s asked); reading it back failed: %s\n", pages.c_str(), hex_bytes(data, 4 * count).c_str(),
                    describe_status(s).c_str());
        return kExitOk;
    }
    std::printf("Wrote %s; the card now holds: %s\n", pages.c_str(), hex_bytes(now, 4 * count).c_str());
    return kExitOk;
}

int run_auth(const Args &a) {
    const bool split = auth_options.split;
    Card card;
    if (Step s = open_card(a, card, CardKey::kGivenOrFactory); s.stopped()) return s.exit_code();
    const Key &key = *card.key;
    const Status s = split ? authenticate_split(card.handle(), key) : ZELTAx_MifUlC_Authenticate(card.handle(), key.data());
    if (s != ULC_OK) {
        const Step failed = card_error(a.command, "authentication failed", s);
        if (s == ULC_ERR_AUTH_REFUSED) {
            tell(a.command, key_refused_hint());
            if (card.given.derive) {
                tell(a.command, "a div: key opens only a card personalised from the same master key with the same "
                                "--div-data");
            }
        }
        return failed.exit_code();
    }
    std::printf("Authenticated%s: the card and the reader proved to each other that they hold the %s key.\n",
                split ? " in two steps" : "", !a.key ? "factory" : card.given.derive ? "derived" : "given");
    return kExitOk;
}

int run_protect(const Args &a) {
    const auto &o = protect_options;
    if (!o.from) return usage_error(a.command, "--from PAGE is required").exit_code();
    unsigned long from = 0;
    if (Step s = number_argument(a.command, "--from", *o.from, from); s.stopped()) return s.exit_code();
    if (from < kPageOtp || from > kAuth0Off) {
        return usage_error(a.command, "--from must be 0x03 to 0x30 (0x30 removes the protection), not " + *o.from)
            .exit_code();
    }
    Card card;
    if (Step s = open_card(a, card); s.stopped()) return s.exit_code();
    const uint8_t auth1 = o.write_only ? kAuth1WriteOnly : 0x00;
    const Status s = write_protection(card.handle(), static_cast<uint8_t>(from), auth1);
    if (s != ULC_OK) {
        // Only a refusal hints at protection; a garbled or missing answer is no refusal.
        const bool hint = !card.key && s == ZELTACORE_NAK;
        return card_error(a.command, std::string("writing AUTH0/AUTH1 failed") + (hint ? " (does the card need --key?)" : ""), s)
            .exit_code();
    }
    std::printf("AUTH1 = 0x%02X, AUTH0 = 0x%02lX: %s\n", auth1, from, protection_text(static_cast<uint8_t>(from), auth1).c_str());
    return kExitOk;
}

namespace {

// Tells the user what a key change left; the exit code follows.
int report_key_change(const std::string &command, const KeyChangeResult &r) {
    const KeyChangeReport report = describe_key_change(r);
    for (const std::string &line : report.out) std::printf("%s\n", line.c_str());
    if (report.ok) return kExitOk;
    for (size_t i = 0; i < report.err.size(); ++i) {
        if (i == 0) {
            (void)fail(command, report.err[i], kExitCard);
        } else {
            tell(command, report.err[i]);
        }
    }
    return kExitCard;
}

}  // namespace

int run_change_key(const Args &a) {
    const KeyText &new_key = change_key_options.new_key;
    if (!new_key) return usage_error(a.command, "--new-key KEY is required").exit_code();
    KeyPair keys;
    if (Step s = load_key_pair(a, new_key, keys); s.stopped()) return s.exit_code();
    Card card;
    if (Step s = open_card(a, card, CardKey::kNone); s.stopped()) return s.exit_code();
    if (Step s = resolve_key_pair(a.command, card.handle(), keys); s.stopped()) return s.exit_code();
    return report_key_change(a.command, safe_change_key(card.handle(), keys.current, keys.next, keys.uid));
}

int run_card(const Args &a) {
    const auto &o = card_options;  // "new", the one action
    const std::string &path = o.path;
    if (path.empty()) return usage_error(a.command, "PATH is empty").exit_code();
    if (!folder_exists(path)) return usage_error(a.command, "the folder of '" + path + "' does not exist").exit_code();
    uint8_t uid[7];
    std::memcpy(uid, card_layout::kFactoryUid.data(), sizeof uid);
    if (o.uid) {
        if (!parse_hex(*o.uid, uid, 7)) return usage_error(a.command, "--uid must be exactly 14 hex digits (7 bytes)").exit_code();
        if (uid[0] == card_layout::kCascadeTag) {
            return usage_error(a.command, "--uid cannot start with 88 (the cascade tag)").exit_code();
        }
    }
    GivenKey given;
    if (Step s = key_argument(a, a.key, given, "--key"); s.stopped()) return s.exit_code();
    if (Step s = check_target(a.command, path, o.force); s.stopped()) return s.exit_code();
    const Key key = given.for_card(uid);
    card_layout::Memory image = card_layout::factory_memory(uid, key.data());
    const Step written = write_image(a.command, path, image, o.force);
    wipe(image.data(), image.size());
    if (written.stopped()) return written.exit_code();
#ifdef _WIN32
    // This build has no emulated card to open the image with.
    constexpr const char *kUseItWith = "Use it with --reader emu:%s in a build with the emulated card (Linux)\n";
#else
    constexpr const char *kUseItWith = "Use it with --reader emu:%s\n";
#endif
    std::printf("Created %s: a factory card, UID %s, %s. ", path.c_str(), hex_bytes(uid, 7).c_str(),
                !a.key ? "the factory key" : given.derive ? "its own key derived from the given master key" : "the given key");
    std::printf(kUseItWith, path.c_str());
    return kExitOk;
}

}  // namespace ulc_tool
