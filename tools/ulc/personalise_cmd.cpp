#include "personalise_cmd.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "bounded_file.h"
#include "cli.h"
#include "command_table.h"
#include "journal_store.h"
#include "personalise.h"
#ifndef _WIN32
#include "personalise_claim.h"  // Windows: the MachineClaim below
#endif
#include "reader.h"
#include "recipe.h"
#include "recipe_ndef.h"
#include "status_text.h"
#include "terminal_text.h"
#include "system.h"
#include "zeltacore_ex.h"

namespace ulc_tool {
namespace {

constexpr const char *kCommand = "personalise";
constexpr uint32_t kWaitSliceMs = 250;  // how often a wait looks at Ctrl-C
constexpr size_t kMaxRecipeBytes = 1 << 20;

std::atomic<bool> g_stop{false};  // Ctrl-C (and SIGTERM) only asks to stop: a card under way is finished first

bool read_recipe_file(const std::string &path, std::string &text, std::string &error) {
    return read_bounded_file(path, kMaxRecipeBytes, "recipe", text, error);
}

// The recipe's folder, where the files it names are looked for ('/' and, on Windows, '\\').
std::string folder_of(const std::string &path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

#ifdef _WIN32
// One personalise per reader at a time on the machine (system.h's MachineClaim), held while the
// process lives.
class ReaderClaim {
public:
    bool take(const std::string &reader, std::string &error) {
        std::string canonical = reader;
        if (reader.rfind("emu:", 0) == 0) {
            std::error_code ec;
            const auto real = std::filesystem::canonical(reader.substr(4), ec);
            if (!ec) canonical = "emu:" + real.string();
        }
        uint64_t h = 1469598103934665603ull;  // FNV-1a: the name may be longer than a claim's name
        for (unsigned char c : canonical) h = (h ^ c) * 1099511628211ull;
        char name[64];
        std::snprintf(name, sizeof name, "ulc-personalise/%016llx", static_cast<unsigned long long>(h));
        bool busy = false;
        std::string why;
        if (claim_.take(name, busy, why)) return true;
        error = busy ? "another ulc personalise is using reader '" + reader + "'" : "cannot claim the reader: " + why;
        return false;
    }

private:
    MachineClaim claim_;
};

#endif
// Waits for the card to come (present) or leave, a slice at a time so that Ctrl-C is seen.
// False when stopped, or the wait failed (printed).
bool wait_card(const std::string &reader, bool present, bool &failed) {
    failed = false;
    while (!g_stop) {
        int32_t reached = 0;
        char error[256] = "";
        const Status s = ZELTAx_A_WaitForCard(reader.c_str(), present ? 1 : 0, kWaitSliceMs, &reached, error, sizeof error);
        if (s != 0) {
            std::fprintf(stderr, "ulc %s: cannot watch reader '%s': %s\n", kCommand, reader.c_str(),
                         error[0] != '\0' ? error : describe_status(s).c_str());
            failed = true;
            return false;
        }
        if (reached) return true;
    }
    return false;
}

void print_plan(const std::string &path, const Recipe &recipe) {
    std::printf("recipe %s: valid\n", path.c_str());
    const auto steps = plan(recipe);
    int i = 1;
    for (const PlannedStep &s : steps) std::printf("  %d. %-12s %s\n", i++, s.name, s.what.c_str());
    const Exchanges e = total(steps);
    const double ms = air_time_ms(e);
    std::printf("a blank card takes at the least %u authentications, %u READs and %u WRITEs: %.1f ms on the air, "
                "at most %.0f cards a minute\n",
                e.auth, e.read, e.write, ms, 60000.0 / ms);
}

// The tool's line for one card, then its record. False when the record could not be kept
// anywhere: the card has been reported all the same, and the run stops.
bool record(JournalStore *journal, const Recipe &recipe, const CardResult &r) {
    JournalEntry e = journal_entry(r, recipe, std::time(nullptr));
    const std::string uid = r.uid.empty() ? "(no UID)" : r.uid;
    if (r.result == "issued" || r.result == "already issued") {
        const char *how = r.result == "issued"
                              ? (r.recognised ? ", found finished on the card (an earlier run's last write reached it)"
                                 : r.resumed  ? ", finished"
                                              : "")
                              : (r.recognised ? ", recognised from the card" : ", in the journal");
        std::printf("%s: %s%s (key_version %u)\n", uid.c_str(), r.result.c_str(), how, recipe.key_version);
    } else {
        std::string why = r.reason;
        if (r.status) why = why.empty() ? describe_status(*r.status) : why + ": " + describe_status(*r.status);
        std::fprintf(stderr, "ulc %s: %s: %s at step %s: %s\n", kCommand, uid.c_str(), r.result.c_str(), r.step.c_str(),
                     terminal_text(why).c_str());
    }
    std::fflush(stdout);
    if (journal == nullptr) return true;
    std::string message;
    switch (journal->append(e, message)) {
    case Kept::kStored:
        return true;
    case Kept::kSpooled:
        std::fprintf(stderr, "ulc %s: %s: %s\n", kCommand, uid.c_str(), message.c_str());
        return true;
    case Kept::kLost:
        break;
    }
    std::fprintf(stderr, "ulc %s: %s: %s (key_version %u), but its record is not in %s: %s; the run stops\n", kCommand,
                 uid.c_str(), r.result.c_str(), recipe.key_version, journal->name().c_str(), message.c_str());
    return false;
}

// Before the next card: the records a lost database left in the spool are delivered first.
// False when stopped while waiting (Ctrl-C).
bool wait_journal(JournalStore &journal) {
    std::string message, told;
    while (!journal.ready(message)) {
        if (message != told) {
            std::fprintf(stderr, "ulc %s: waiting for the database, no new card meanwhile: %s\n", kCommand, message.c_str());
            told = message;
        }
        for (int i = 0; i < 4 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
        if (g_stop) return false;
    }
    if (!told.empty() || !message.empty()) std::fprintf(stderr, "ulc %s: %s\n", kCommand, message.c_str());
    return true;
}

}  // namespace

int run_personalise(const PersonaliseArgs &a) {
    std::string text, error;
    const WipeOnExit wipe_text(text);  // hex: keys may be in it
    if (!read_recipe_file(a.recipe, text, error)) return usage_error(kCommand, error, false).exit_code();
    Recipe recipe;
    if (!parse_recipe(text, folder_of(a.recipe), encode_ndef_records, true, recipe, error))
        return usage_error(kCommand, "recipe " + a.recipe + ": " + error, false).exit_code();
    for (const auto &[field, key] : {std::pair{"key_now", &recipe.key_now}, std::pair{"new_key", &recipe.new_key}})
        if (!key->warning.empty()) warn(kCommand, std::string("\"") + field + "\": " + key->warning);
    if (a.check) {
        print_plan(a.recipe, recipe);
        return kExitOk;
    }
    if (a.count && !a.watch) return usage_error(kCommand, "--count goes with --watch").exit_code();
    if (a.watch && !a.journal)
        return usage_error(kCommand, "--watch needs --journal: one card after another is issued against a record").exit_code();
    // The in-memory card is gone when ulc ends, and every one has the same UID: a journal line for
    // it would block every card image made from the factory blank.
    if (a.reader == "emu")
        return usage_error(kCommand,
                           "the in-memory card 'emu' would be issued and thrown away: give --reader emu:PATH "
                           "(a card image, e.g. from 'ulc card new'), pcsc or nfc",
                           false)
            .exit_code();

    ReaderClaim claim;
    if (!claim.take(a.reader, error)) {
        std::fprintf(stderr, "ulc %s: %s\n", kCommand, error.c_str());
        return kExitCard;
    }
    std::unique_ptr<JournalStore> journal;
    if (a.journal) {
        journal = open_journal_store(*a.journal, a.station.empty() ? default_station() : a.station, error);
        if (!journal) {
            std::fprintf(stderr, "ulc %s: %s\n", kCommand, error.c_str());
            return kExitCard;
        }
        if (const std::string n = journal->notice(); !n.empty()) std::fprintf(stderr, "ulc %s: %s\n", kCommand, n.c_str());
    }
    JournalStore *j = journal.get();
    // Without a journal, none: a card found finished is then "already issued", not "issued".
    std::function<bool(const std::string &)> issued;
    if (j != nullptr) issued = [j](const std::string &uid) { return j->issued(uid); };
    stop_requests_set(&g_stop);

    if (!a.watch) {
        Reader reader;
        if (const Step s = reader.open(kCommand, a.reader); s.stopped()) return s.exit_code();
        const CardResult r = personalise_card(reader.handle(), recipe, issued);
        if (!record(j, recipe, r)) return kExitCard;
        const bool ok = r.result == "issued" || r.result == "already issued";
        std::string message;
        // One try at once; what stays in the spool goes before the next run's first card.
        if (ok && j != nullptr && !j->ready(message)) {
            std::printf("done (the record waits in the spool: %s)\n", message.c_str());
            return kExitOk;
        }
        if (ok) std::printf("done\n");
        return ok ? kExitOk : kExitCard;
    }

    unsigned done = 0;
    std::printf("waiting for cards in reader '%s' (Ctrl-C stops between cards)\n", a.reader.c_str());
    std::fflush(stdout);
    bool failed = false;
    while (!a.count || done < *a.count) {
        if (!wait_journal(*j)) break;
        if (!wait_card(a.reader, true, failed)) break;
        CardResult r;
        {
            // A card image that went away again is not opened: the driver would make a new one.
            std::string problem;
            if (a.reader.rfind("emu:", 0) == 0 && file_state(a.reader.substr(4), problem) != FileState::kRegular) continue;
            char why[256] = "";
            ReaderInstance handle = nullptr;
            const Status s = ZELTAx_A_Open(a.reader.c_str(), &handle, why, sizeof why);
            if (s == ZELTACORE_ERR_NO_CARD || s == ZELTACORE_ERR_CARD_REMOVED) continue;  // gone before it was opened
            if (s != 0) {
                std::fprintf(stderr, "ulc %s: cannot open reader '%s': %s\n", kCommand, a.reader.c_str(),
                             why[0] != '\0' ? why : describe_status(s).c_str());
                return kExitCard;
            }
            r = personalise_card(handle, recipe, issued);
            ZELTAx_A_Close(handle);
        }
        if (!record(j, recipe, r)) return kExitCard;
        if (r.result == "issued") ++done;
        if (a.count && done >= *a.count) break;
        // A card that left during its run is gone already; it may be back by now, and waiting
        // for it to leave again would hold up the line.
        const bool left = r.status && (*r.status == ZELTACORE_ERR_CARD_REMOVED || *r.status == ZELTACORE_ERR_NO_CARD);
        if (!left && !wait_card(a.reader, false, failed)) break;
    }
    if (failed) return kExitCard;
    // The last card's record goes before the run says done.
    if (!g_stop) wait_journal(*j);  // Ctrl-C meanwhile: told below
    std::string message;
    if (!j->ready(message)) {
        std::printf("stopped: %u card(s) issued; %s\n", done, message.c_str());
        return kExitCard;
    }
    std::printf("done: %u card(s) issued%s\n", done, g_stop ? " (stopped)" : "");
    return kExitOk;
}

}  // namespace ulc_tool

namespace ulc_tool {
namespace {
PersonaliseArgs personalise_options;
}  // namespace

constexpr const char kPersonaliseHelp[] =
    "The recipe (JSON) says what every card becomes. --check checks it and prints the steps without a\n"
    "reader. Without --watch the card in the reader is personalised: checked to be a blank of the batch,\n"
    "written, protected, given its key (a change cut short is finished), read back with the new key and,\n"
    "as a phone would, without one; the irreversible steps come only after all of that. --journal keeps\n"
    "one record per card, durable before ulc says \"done\": a JSON line in a file, or a row of the table\n"
    "ulc_journal in a PostgreSQL database (postgresql://..., service=NAME) that several desks share; a\n"
    "record the database cannot take waits in a spool in the state folder and is delivered before the\n"
    "next card. --station names the desk in each record. --watch issues one card after another\n"
    "(--journal required): a card the journal records as issued, or that already is what the recipe\n"
    "makes, is not written again; a card pulled halfway is finished when it comes back. Ctrl-C stops\n"
    "between cards. One personalise per reader; not on the in-memory card 'emu'.\n"
    "\n"
    "Recipe fields (any other is refused by its name; the README has the details):\n"
    "  new_key       the key each card gets (required): a key source, usually div:SOURCE; not key_now,\n"
    "                not a published key\n"
    "  key_version   a whole number the journal records (required)\n"
    "  key_now       the key the blank cards hold now (default factory)\n"
    "  div_data      hex, at most 8 bytes: the data after the UID for the div: keys\n"
    "  pages         {\"PAGE\": \"8HEX\"}: data pages 0x04-0x27\n"
    "  ndef          records: {\"uri\": ...}, {\"text\": ..., \"lang\": ...}, {\"mime\": ..., \"payload_hex\": ...};\n"
    "                needs {\"otp\": \"E1101200\"} under irreversible\n"
    "  auth0, auth1  together: the first protected page (0x03-0x30), \"write-only\" or \"read-write\"\n"
    "  irreversible  [{\"otp\": \"8HEX\"}, {\"lock\": [\"0x04\", \"0x10-0x13\", ...]}]: written last\n";

void add_personalise_options(CommandLine &line) {
    auto &o = personalise_options;
    line.app.add_option("--recipe", o.recipe, "the recipe (JSON; see the README)")->required()->type_name("FILE");
    line.app.add_flag("--check", o.check, "check the recipe and print its steps; no reader");
    line.app.add_option("--journal", o.journal,
                        "keep one record per card: a JSONL file, or a PostgreSQL database (postgresql://..., "
                        "service=NAME) that several desks share")
        ->type_name("FILE.jsonl|postgresql://...");
    line.app.add_option("--station", o.station, "the desk's name in each record (default: the host name)")
        ->type_name("NAME");
    line.app.add_flag("--watch", o.watch, "one card after another: wait for each, personalise it, wait for it to leave");
    line.app.add_option("--count", o.count, "with --watch: stop after N issued cards")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
}

int run_personalise(const Args &a);

extern const Command kPersonaliseCommand = {
    .name = "personalise",
    .synopsis = "ulc personalise --recipe FILE [--check] [--journal FILE.jsonl|postgresql://...] [--station NAME] "
                "[--watch [--count N]] [--reader NAME]",
    .summary = "issues blank cards after a recipe: data, protection, each card's own key, a journal",
    .help = kPersonaliseHelp,
    .examples = "ulc personalise --recipe batch.json --check\n"
                "ulc personalise --recipe batch.json --journal issued.jsonl --watch --reader pcsc\n",
    .globals = kUsesReader,
    .key_help = "",
    .add_options = add_personalise_options,
    .run = run_personalise,
};

int run_personalise(const Args &a) {
    PersonaliseArgs o = personalise_options;
    o.reader = a.reader;
    return run_personalise(o);
}

}  // namespace ulc_tool
