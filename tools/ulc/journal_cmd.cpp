// ulc journal: a run's record read back, from a file journal or the database that several desks
// share: a summary, the records themselves, and a desk's file brought into the database.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "command_table.h"
#include "journal_store.h"
#include "journal_summary.h"
#include "output.h"
#include "status_text.h"

namespace ulc_tool {
namespace {


struct JournalArgs {
    std::string journal;  // --journal: a file or a database
    std::string uid;      // show --uid
    std::string since;    // show --since
    std::string file;     // import FILE.jsonl
    std::string station;  // import: for lines that name none
} journal_options;

// As the journal writes it, with the station and the id always there.
Json entry_json(const JournalEntry &e) {
    Json j = journal_json(e);
    j["station"] = e.station;
    j["id"] = e.id;
    return j;
}

template <typename Map>
std::string counts_text(const Map &m) {
    if (m.empty()) return "none";
    std::string s;
    for (const auto &[key, n] : m) {
        if (!s.empty()) s += ", ";
        if constexpr (std::is_same_v<typename Map::key_type, std::string>) s += key;
        else s += "key_version " + std::to_string(key);
        s += ": " + std::to_string(n);
    }
    return s;
}

template <typename Map>
Json counts_json(const Map &m) {
    Json j = Json::object();
    for (const auto &[key, n] : m) {
        if constexpr (std::is_same_v<typename Map::key_type, std::string>) j[key] = n;
        else j[std::to_string(key)] = n;
    }
    return j;
}

int summary(const Args &a, const std::vector<JournalEntry> &records) {
    const JournalSummary s = summarise(records);
    if (a.json) {
        Json j;
        j["records"] = s.records;
        j["cards"] = s.cards;
        j["issued_cards"] = s.issued_cards;
        j["by_result"] = counts_json(s.by_result);
        j["by_station"] = counts_json(s.by_station);
        j["by_key_version"] = counts_json(s.by_key_version);
        j["failures_by_step"] = counts_json(s.failures_by_step);
        j["first"] = s.records != 0 ? Json(iso8601_utc(s.first)) : Json(nullptr);
        j["last"] = s.records != 0 ? Json(iso8601_utc(s.last)) : Json(nullptr);
        j["cards_per_minute"] = s.cards_per_minute;
        print_json(j);
        return kExitOk;
    }
    std::printf("records:           %zu (%zu card(s), %zu issued)\n", s.records, s.cards, s.issued_cards);
    if (s.records != 0)
        std::printf("first, last:       %s, %s (%.1f card(s) issued a minute)\n", iso8601_utc(s.first).c_str(),
                    iso8601_utc(s.last).c_str(), s.cards_per_minute);
    std::printf("by result:         %s\n", counts_text(s.by_result).c_str());
    std::printf("issued by station: %s\n", counts_text(s.by_station).c_str());
    std::printf("issued by key:     %s\n", counts_text(s.by_key_version).c_str());
    std::printf("failures by step:  %s\n", counts_text(s.failures_by_step).c_str());
    return kExitOk;
}

int show(const Args &a, const std::vector<JournalEntry> &records, const std::string &uid, std::time_t since) {
    Json all = Json::array();
    for (const JournalEntry &e : records) {
        if (!uid.empty() && e.uid != uid) continue;
        if (e.time < since) continue;
        if (a.json) {
            all.push_back(entry_json(e));
            continue;
        }
        std::string line = iso8601_utc(e.time) + "  " + e.uid + "  " + e.result + "  key_version " +
                           std::to_string(e.key_version) + "  " + (e.station.empty() ? "-" : e.station);
        if (!e.step.empty()) line += "  at step " + e.step;
        if (e.status) line += std::string("  ") + status_name(*e.status);
        if (!e.reason.empty()) line += "  " + e.reason;
        std::printf("%s\n", line.c_str());
    }
    if (a.json) print_json(all);
    return kExitOk;
}

}  // namespace

namespace {

void add_source_option(CommandLine &line) {
    line.app.add_option("--journal", journal_options.journal, "the journal to read: a file, or a database")
        ->required()
        ->type_name("FILE.jsonl|postgresql://...");
}

void add_show_options(CommandLine &line) {
    add_source_option(line);
    line.app.add_option("--uid", journal_options.uid, "only this card's records")->type_name("14HEXDIGITS");
    line.app.add_option("--since", journal_options.since, "only records from this time on (UTC, 2026-12-24T22:30:05Z)")
        ->type_name("TIME");
}

void add_import_options(CommandLine &line) {
    line.app.add_option("FILE", journal_options.file, "the file journal")->required()->type_name("FILE.jsonl");
    line.app.add_option("--journal", journal_options.journal, "the database (postgresql://..., service=NAME)")
        ->required()
        ->type_name("postgresql://...");
    line.app.add_option("--station", journal_options.station, "for lines that name no station (default: the host name)")
        ->type_name("NAME");
}

constexpr const char *kSourceHelp =
    "SRC is a file journal or a database, named as for personalise --journal (postgresql://...,\n"
    "postgres://..., service=NAME); a database's password belongs in ~/.pgpass or a service file,\n"
    "never in the connection string.\n";

constexpr Action kJournalActions[] = {
    {.name = "summary",
     .synopsis = "ulc journal summary --journal SRC [--json]",
     .summary = "cards by result, by station and by key version, the pace, failures by step",
     .help = "Counts the records by result, the issued cards by station and by key version, and the\n"
             "refusals and failures by step; gives the first and last time and the cards issued a minute\n"
             "between them. A line of a file journal that a crash cut short is told and left out.\n",
     .examples = "ulc journal summary --journal issued.jsonl\n"
                 "ulc journal summary --journal 'postgresql:///batch?host=/run/postgresql' --json\n",
     .add_options = add_source_option},
    {.name = "show",
     .synopsis = "ulc journal show --journal SRC [--uid UID] [--since TIME] [--json]",
     .summary = "the records, oldest first",
     .help = kSourceHelp,
     .examples = "ulc journal show --journal service=batch --uid 04E15C229A3B80\n"
                 "ulc journal show --journal issued.jsonl --since 2026-12-24T22:30:05Z --json\n",
     .add_options = add_show_options},
    {.name = "import",
     .synopsis = "ulc journal import FILE.jsonl --journal postgresql://... [--station NAME] [--json]",
     .summary = "brings a desk's file journal into a database; a second import adds nothing",
     .help = "The lines go in one transaction. A record already in the database (imported before, or\n"
             "written there by the desk) is not added again. Lines that name no station get NAME.\n",
     .examples = "ulc journal import desk1.jsonl --journal service=batch\n",
     .add_options = add_import_options},
};

}  // namespace

int run_journal(const Args &a);

extern const Command kJournalCommand = {
    .name = "journal",
    .synopsis = "ulc journal summary|show|import ... --journal FILE.jsonl|postgresql://... [--json]",
    .summary = "reads a personalise journal back (a file or a database): summary, records, import",
    .help = kSourceHelp,
    .examples = "ulc journal summary --journal 'postgresql:///batch?host=/run/postgresql'\n"
                "ulc journal import desk1.jsonl --journal service=batch      # then summary over both\n",
    .globals = kUsesJson,
    .key_help = "",
    .add_options = nullptr,
    .run = run_journal,
    .actions = kJournalActions,
};

int run_journal(const Args &a) {
    const JournalArgs &o = journal_options;
    std::string notice, error;
    if (a.action == "import") {
        if (!is_database_journal(o.journal))
            return usage_error(a.command, "import goes into a database: --journal postgresql://... or service=NAME").exit_code();
        size_t added = 0, already = 0;
        const bool ok = import_journal(o.file, o.journal, o.station.empty() ? default_station() : o.station, added, already,
                                       notice, error);
        if (!notice.empty()) std::fprintf(stderr, "ulc %s: %s\n", a.command.c_str(), notice.c_str());
        if (!ok) {
            std::fprintf(stderr, "ulc %s: %s\n", a.command.c_str(), error.c_str());
            return kExitCard;
        }
        if (a.json) {
            print_json(Json{{"added", added}, {"already_there", already}});
        } else {
            std::printf("%s: %zu record(s) added, %zu already there\n", o.file.c_str(), added, already);
        }
        return kExitOk;
    }
    std::string uid = o.uid;
    for (char &c : uid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!uid.empty() && !is_uid_text(uid)) return usage_error(a.command, "--uid takes 14 hex digits").exit_code();
    std::time_t since = 0;
    if (!o.since.empty() && !parse_iso8601_utc(o.since, since))
        return usage_error(a.command, "--since takes a time like 2026-12-24T22:30:05Z").exit_code();
    std::vector<JournalEntry> records;
    const bool ok = read_journal(o.journal, records, notice, error);
    if (!notice.empty()) std::fprintf(stderr, "ulc %s: %s\n", a.command.c_str(), notice.c_str());
    if (!ok) {
        std::fprintf(stderr, "ulc %s: %s\n", a.command.c_str(), error.c_str());
        return kExitCard;
    }
    return a.action == "summary" ? summary(a, records) : show(a, records, uid, since);
}

}  // namespace ulc_tool
