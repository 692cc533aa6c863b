// ulc demo: the library's whole story on one card, which it puts back as it was.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "command_table.h"
#include "keychange.h"
#include "output.h"
#include "reader.h"
#include "status_text.h"
#include "system.h"

namespace ulc_tool {
namespace {

// The key the card holds for the demo's middle steps. Fixed and shown in the help, so that a
// card the demo could not put back (taken from the field, say) is never lost to its owner.
constexpr uint8_t kDemoKeyBytes[16] = {'u', 'l', 'c', '-', 'd', 'e', 'm', 'o', '-', 'k', 'e', 'y', '-', '0', '0', '1'};
constexpr const char *kDemoKeySource = "hex:756C632D64656D6F2D6B65792D303031";

constexpr uint8_t kProtectFrom = 0x10;
constexpr uint8_t kMessage[16] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'c', 'a', 'r', 'd', '!', ' ', ':', '-', ')'};
constexpr uint8_t kSecret[16] = {'F', 'o', 'r', ' ', 'k', 'e', 'y', ' ', 'h', 'o', 'l', 'd', 'e', 'r', 's', '!'};

struct Demo {
    ReaderInstance r;
    PagesRead before;  // step 1: what is put back
    int step = 0;

    void title(const std::string &text) { std::printf("\n%d. %s\n", ++step, text.c_str()); }
    static void line(const std::string &text) { std::printf("   %s\n", text.c_str()); }
    int fail(const std::string &what, Status s) { return fail(what + ": " + describe_status(s)); }
    int fail(const std::string &what) {
        std::printf("   FAILED: %s\n", what.c_str());
        return ulc_tool::fail("demo", "step " + std::to_string(step) + " failed: " + what, kExitCard).exit_code();
    }

    int tell();
    bool put_back();
    bool restore_pages();
};

// The pages 0x04-0x07 and 0x10-0x13 and AUTH0/AUTH1 as in step 1; the card must be
// authenticated with the key that protects them.
bool Demo::restore_pages() {
    if (write_protection(r, before.page(kPageAuth0)[0], before.page(kPageAuth1)[0]) != ULC_OK) return false;
    for (const uint8_t first : {kFirstUserPage, kProtectFrom}) {
        uint8_t original[16];
        for (unsigned i = 0; i < 4; ++i) std::memcpy(original + 4 * i, before.page(static_cast<uint8_t>(first + i)), 4);
        if (ZELTAx_MifUlC_Write(r, first, original) != ULC_OK) return false;
    }
    return true;
}

// After a failure: finds the key the card holds (factory, demo, or a mix that a cut-short
// change leaves), puts the factory key back, then the pages.
bool Demo::put_back() {
    line("Putting the card back as it was:");
    const Key factory = factory_key(), demo(kDemoKeyBytes);
    std::optional<Key> held;
    // A change either way may have been cut short: the keys' one order for each direction.
    CardPresence presence;
    for (const auto &[from, to] : {std::pair{&factory, &demo}, std::pair{&demo, &factory}}) {
        const KeyState state = authenticate_any(r, *from, *to, presence);
        if (state != KeyState::kNone) {
            held = candidate_key(*from, *to, state);
            break;
        }
        if (presence.lost()) break;
    }
    if (!held) {
        line(std::string("the card accepts neither the factory key nor the demo key ") + kDemoKeySource +
             " (nor a mix of them); it may have left the field: put it back and run 'ulc auth' with each");
        return false;
    }
    if (!(*held == factory)) {
        const KeyChangeResult back = safe_change_key(r, *held, factory);
        if (!back.ok()) {
            line(std::string("the factory key could not be put back; the card holds ") +
                 describe_key_state(back.holds) + " of the change from the demo key " + kDemoKeySource +
                 " to the factory key");
            return false;
        }
    }
    if (!restore_pages()) {
        line("the factory key is back, but pages 0x04-0x07, 0x10-0x13 or AUTH0/AUTH1 could not be restored");
        return false;
    }
    line("The factory key, AUTH0/AUTH1 and pages 0x04-0x07 and 0x10-0x13 are as in step 1.");
    return true;
}

int Demo::tell() {
    title("The card's memory, page by page, as ZELTAx_MifUlC_Read gives it:");
    print_memory_table(before, "   ", true);
    line("The UID and its check bytes sit in pages 0x00-0x02; 0x04-0x27 are free for data.");
    line("The key pages 0x2C-0x2F can be written but never read.");

    title("Write four pages from 0x04 with ZELTAx_MifUlC_Write, then read them back:");
    if (Status s = ZELTAx_MifUlC_Write(r, kFirstUserPage, kMessage); s != ULC_OK) return fail("write pages 0x04-0x07", s);
    line("wrote  " + hex_bytes(kMessage, 16) + "  \"" + text_bytes(kMessage, 16) + "\"");
    uint8_t back[16];
    if (Status s = ZELTAx_MifUlC_Read(r, kFirstUserPage, back); s != ULC_OK) return fail("read page 0x04", s);
    line("read   " + hex_bytes(back, 16) + "  \"" + text_bytes(back, 16) + "\"");
    if (std::memcmp(back, kMessage, 16) != 0) return fail("the pages read back differ from those written");
    line("The same 16 bytes came back.");

    const Key factory = factory_key();
    title("Authenticate with the factory key (ZELTAx_MifUlC_Authenticate):");
    if (Status s = ZELTAx_MifUlC_Authenticate(r, factory.data()); s != ULC_OK) {
        return fail("authenticate with the factory key (the demo needs a card with the factory key)", s);
    }
    line("Accepted. Reader and card exchanged random numbers under 2-key triple-DES and each");
    line("proved that it holds the key; the key itself never crossed the air.");
    if (Status s = authenticate_split(r, factory); s != ULC_OK) return fail("authenticate in two steps", s);
    line("The same in two halves (zelta_ulc_prepare_context, ZELTAx_MifUlC_AuthenticateStep1 and");
    line("Step2, the reader's random number drawn by the caller): accepted too.");

    title("Write pages 0x10-0x13, then protect pages 0x10 and up for reading and writing (AUTH1 = 0x00, AUTH0 = 0x10):");
    if (Status s = ZELTAx_MifUlC_Write(r, kProtectFrom, kSecret); s != ULC_OK) return fail("write pages 0x10-0x13", s);
    line("wrote  " + hex_bytes(kSecret, 16) + "  \"" + text_bytes(kSecret, 16) + "\"");
    if (Status s = write_protection(r, kProtectFrom, 0x00); s != ULC_OK) return fail("write AUTH0/AUTH1", s);
    line("Done: " + protection_text(kProtectFrom, 0x00) + ".");

    title("Select the card again, which ends the authentication, and read:");
    if (Status s = ZELTAx_A_SelectAgain(r, 0, 0); s != ULC_OK) return fail("select the card again", s);
    uint8_t data[16];
    Status s = ZELTAx_MifUlC_Read(r, 0x0C, data);
    if (s != ULC_OK) return fail("read page 0x0C", s);
    line("page 0x0C: " + hex_bytes(data, 4) + "  (below AUTH0: free)");
    s = ZELTAx_MifUlC_Read(r, kProtectFrom, data);
    if (s == ULC_OK) return fail("page 0x10 was readable without authentication");
    line("page 0x10: refused, " + describe_status(s));

    title("Authenticate with the factory key, then read page 0x10 again:");
    if (s = ZELTAx_MifUlC_Authenticate(r, factory.data()); s != ULC_OK) return fail("authenticate", s);
    if (s = ZELTAx_MifUlC_Read(r, kProtectFrom, data); s != ULC_OK) return fail("read page 0x10", s);
    line("read   " + hex_bytes(data, 16) + "  \"" + text_bytes(data, 16) + "\"");
    if (std::memcmp(data, kSecret, 16) != 0) return fail("the protected pages read back differ from those written");
    line("Served after authentication.");

    const Key demo(kDemoKeyBytes);
    title(std::string("Change the key to the demo key ") + kDemoKeySource + ":");
    line("ZELTAx_MifUlC_ChangeKey writes it to pages 0x2C-0x2F; the card is then selected again");
    line("and authenticated with the new key, which proves the write.");
    KeyChangeResult change = safe_change_key(r, factory, demo);
    // On a failure the put-back below finds the key the card holds: no change-key advice here.
    if (!change.ok()) {
        return fail("change the key", change.write_status != ULC_OK ? change.write_status : change.verify_status);
    }
    line("The card holds the new key.");

    title("The old key is refused now, the new one accepted:");
    s = ZELTAx_MifUlC_Authenticate(r, factory.data());
    if (s == ULC_OK) return fail("the factory key still authenticates");
    line("factory key: refused, " + describe_status(s));
    if (s = ZELTAx_MifUlC_Authenticate(r, demo.data()); s != ULC_OK) return fail("authenticate with the new key", s);
    line("new key:     accepted");

    title("Put the card back as it was: the factory key, AUTH0/AUTH1 and the pages written, as in step 1:");
    change = safe_change_key(r, demo, factory);
    if (!change.ok()) {
        return fail("change the key back", change.write_status != ULC_OK ? change.write_status : change.verify_status);
    }
    // Authenticated with the factory key by the check above, so the protected pages take writes.
    if (!restore_pages()) return fail("restore AUTH0/AUTH1 and pages 0x04-0x07, 0x10-0x13");
    ZELTAx_A_SelectAgain(r, 0, 0);
    const PagesRead after = read_memory(r, std::nullopt);
    unsigned same = 0, readable = 0;
    for (unsigned p = 0; p <= kLastReadable; ++p) {
        const uint8_t page = static_cast<uint8_t>(p);
        if (!before.have(page)) continue;
        ++readable;
        if (after.have(page) && std::memcmp(after.page(page), before.page(page), 4) == 0) ++same;
    }
    if (same != readable) return fail("the card's pages differ from step 1");
    if (s = ZELTAx_MifUlC_Authenticate(r, factory.data()); s != ULC_OK) return fail("authenticate with the factory key", s);
    line("All " + std::to_string(readable) + " readable pages match step 1, and the factory key authenticates again.");
    return kExitOk;
}

struct {
    bool force = false;
} demo_options;

}  // namespace

void add_demo_options(CommandLine &line) {
    line.app.add_flag("--force", demo_options.force, "run on a card other than the in-memory emu (see above)");
}

int run_demo(const Args &a);

extern const Command kDemoCommand = {
    .name = "demo",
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
    .run = run_demo,
};

int run_demo(const Args &a) {
    if (a.reader != "emu" && !demo_options.force) {
        return usage_error(a.command,
                           "the demo writes pages and changes the key of the card in reader '" + a.reader +
                               "'; it runs on the in-memory card 'emu' alone unless --force",
                           false)
            .exit_code();
    }
    Card card;
    if (Step s = open_card(a, card, CardKey::kNone); s.stopped()) return s.exit_code();
    const ReaderInstance r = card.handle();
    std::printf("ulc demo: the library's whole story on the card of reader '%s'.\n", a.reader.c_str());
    std::printf("Each step goes through the library's functions; the card is emulated down to its frames (CRC_A included).\n");
    Demo d{r, read_memory(r, std::nullopt)};
    if (d.before.card_silent) ZELTAx_A_SelectAgain(r, 0, 0);
    if (!d.before.have(kPageAuth0) || !d.before.have(kPageAuth1) || !d.before.have(kProtectFrom)) {
        d.title("The card's memory, page by page, as ZELTAx_MifUlC_Read gives it:");
        print_memory_table(d.before, "   ", true);
        return d.fail("the card protects its configuration pages; the demo needs a factory card", d.before.status[kPageAuth0]);
    }
    // From the first write until the card is as it was, a signal must not leave it changed
    // (or holding the demo key): it waits.
    const TerminationSignalsIgnored hold;
    const int rc = d.tell();
    if (rc != kExitOk) {
        d.put_back();
        return rc;
    }
    std::printf("\nDone. Try it on a card image of your own:\n"
                "  ulc card new card.bin && ulc info --reader emu:card.bin\n");
    return kExitOk;
}

}  // namespace ulc_tool
