// The journal's cost per card, as ulc personalise pays it: the "already issued" look-up and the
// durable record (file: one write and fsync; database: a SELECT and a committed INSERT), for one
// desk and for eight at once (eight threads, each its own file or connection, as eight desks are
// eight processes). Beside it, a card's air time on a blank for the recipe of the tests.
// The database cases run when ZELTA_BENCH_PG names one (scripts/test-journal-db.sh sets it to
// the server it starts); without it only the file cases run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "journal_store.h"
#include "personalise.h"
#include "recipe.h"

namespace {

using namespace cardwork;

std::string g_folder;

double air_ms() {
    Recipe r;
    std::string error;
    const char *text = R"({"new_key": "div:hex:00112233445566778899AABBCCDDEEFF", "key_version": 2,
        "pages": {"0x26": "00112233"}, "auth0": "0x10", "auth1": "write-only"})";
    if (!parse_recipe(text, "", NdefEncoder{}, true, r, error)) std::abort();
    return air_time_ms(total(plan(r)));
}

void per_card(benchmark::State &state, const std::string &journal) {
    const std::string station = "bench-" + std::to_string(getpid()) + "-" + std::to_string(state.thread_index());
    std::string error;
    std::unique_ptr<JournalStore> j = open_journal_store(journal, station, error);
    if (!j) {
        state.SkipWithError(error.c_str());
        return;
    }
    JournalEntry e;
    e.key_version = 2;
    e.result = "issued";
    unsigned long n = 0;
    for (auto _ : state) {
        char uid[16];
        std::snprintf(uid, sizeof uid, "04%02X%010lX", state.thread_index() & 0xFF, n++ & 0xFFFFFFFFFFul);
        e.uid = uid;
        e.time = std::time(nullptr);
        e.id.clear();
        benchmark::DoNotOptimize(j->issued(e.uid));
        std::string message;
        if (j->append(e, message) != Kept::kStored) {
            state.SkipWithError(message.c_str());
            break;
        }
    }
    // All desks together, and each desk (a desk's cards a second, against its card's air time).
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["per_desk_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
    state.counters["air_ms_per_card"] = benchmark::Counter(air_ms(), benchmark::Counter::kAvgThreads);
}

void file_journal(benchmark::State &state) {
    per_card(state, g_folder + "/desk-" + std::to_string(state.thread_index()) + ".jsonl");
}

void database_journal(benchmark::State &state) { per_card(state, std::getenv("ZELTA_BENCH_PG")); }

}  // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/zelta-journal-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    g_folder = tmpl;
    setenv("XDG_STATE_HOME", (g_folder + "/state").c_str(), 1);  // the database journal's spool
    benchmark::RegisterBenchmark("journal/file", file_journal)->UseRealTime()->Threads(1)->Threads(8);
    if (std::getenv("ZELTA_BENCH_PG") != nullptr)
        benchmark::RegisterBenchmark("journal/database", database_journal)->UseRealTime()->Threads(1)->Threads(8);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::system(("rm -rf '" + g_folder + "'").c_str());
    return 0;
}
