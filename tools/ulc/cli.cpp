// The command line through CLI11: the command table's rows, global options before or after the
// command, and CLI11's own errors turned into the one-line messages that ulc has always given.
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "command_table.h"
#include "help.h"
#include "help_text.h"
#include "manual.h"
#include "output.h"
#include "status_text.h"
#include "terminal_text.h"

#ifndef ULC_VERSION
// Without a version from the build, --version prints "ulc unknown".
#define ULC_VERSION "unknown"
#endif

namespace ulc_tool {
namespace {

// The global options that take a value: what follows one of them is no command.
constexpr const char *kGlobalValueOptions[] = {"--reader", "--key", "--div-data"};

// Failures are also one JSON object on stdout once a command run with --json is known.
bool json_errors = false;

// The key options of this command line. CLI11 sees a stand-in for each key's text (it copies
// what it parses and frees the copies unwiped); the text itself stays in argv.
struct KeyOption {
    // Compared with the words of argv by is_key_option, so it has to be spelled as on the command
    // line, dashes included.
    std::string name;
    // Not owned. It is written first by the CLI11 callback and then by resolve_key_texts, so it
    // must outlive the parse.
    KeyText *target = nullptr;
    // While CLI11 parses, *target is a view of this string, so the string must stay in place until
    // resolve_key_texts has run.
    std::string value;  // what CLI11 parsed: a stand-in
};
// Held by pointer so that a KeyOption keeps its address when the vector grows; the callbacks made
// in key_option hold that address. The list covers the key options of every command, not just the
// chosen one, and parse empties it at its start.
std::vector<std::unique_ptr<KeyOption>> key_options;
// Views into argv, rebuilt by with_stand_ins; argv must stay alive and unchanged as long as a key
// may still be read.
std::vector<std::string_view> key_texts;  // the stand-in "@ulc-key-N" is key_texts[N]
constexpr std::string_view kStandIn = "@ulc-key-";

// "--reader: 1 required TEXT missing" names the option before its colon.
std::string option_named_in(const std::string &message) { return message.substr(0, message.find(':')); }

// Answers from key_options, so it is right only after all key options have been registered.
bool is_key_option(std::string_view arg) {
    for (const auto &k : key_options) {
        if (arg == k->name) return true;
    }
    return false;
}

// argv as CLI11 takes it (the last first), each key's text replaced by its stand-in.
std::vector<std::string> with_stand_ins(int argc, char **argv) {
    // The result keeps each option and its value as CLI11 expects them, but "--key hex:..."
    // becomes "--key @ulc-key-0", and a second key such as "--new-key=file:k" becomes
    // "--new-key=@ulc-key-1". The number is the index in key_texts, counted in the order of argv.
    std::vector<std::string> line;
    key_texts.clear();
    const auto stand_in = [](std::string_view text) {
        key_texts.push_back(text);
        return std::string(kStandIn) + std::to_string(key_texts.size() - 1);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            for (; i < argc; ++i) line.emplace_back(argv[i]);
            break;
        }
        const size_t eq = arg.find('=');
        // The form with "=" carries name and value in one word: the name up to and including "="
        // is kept and only the rest is replaced.
        if (arg.starts_with("--") && eq != std::string_view::npos && is_key_option(arg.substr(0, eq))) {
            line.push_back(std::string(arg.substr(0, eq + 1)) + stand_in(arg.substr(eq + 1)));
            continue;
        }
        line.emplace_back(arg);
        // CLI11 takes the next word as the value unless it looks like an option.
        if (is_key_option(arg) && i + 1 < argc && (argv[i + 1][0] != '-' || std::strcmp(argv[i + 1], "-") == 0)) {
            // The increment consumes the value too, so the loop does not look at it again as a
            // word of its own.
            line.push_back(stand_in(argv[++i]));
        }
    }
    // CLI11's parse from a vector takes its words from the back, hence the reversed copy.
    return {line.rbegin(), line.rend()};
}

// Points each key option at its text in argv.
void resolve_key_texts() {
    // Key options that were not given have no value and are skipped. For "@ulc-key-1" the digits
    // after the prefix give 1, and the target then views key_texts[1], the real text in argv,
    // instead of KeyOption::value.
    for (const auto &k : key_options) {
        if (k->target == nullptr || !k->target->has_value()) continue;
        const std::string_view v = **k->target;
        if (v.starts_with(kStandIn)) {
            const size_t n = std::strtoul(std::string(v.substr(kStandIn.size())).c_str(), nullptr, 10);
            if (n < key_texts.size()) *k->target = key_texts[n];
        }
    }
}

// The first word that is neither an option nor a global option's value: the command.
std::optional<std::string_view> first_word(int argc, char **argv) {
    // For "--reader emu info" the option is skipped together with "emu" and the result is "info".
    // "--reader=emu" is a single word, so nothing after it is skipped. A lone "-" counts as a
    // word.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return i + 1 < argc ? std::optional<std::string_view>(argv[i + 1]) : std::nullopt;
        if (arg.size() > 1 && arg[0] == '-') {
            for (const char *option : kGlobalValueOptions) {
                if (arg == option) ++i;
            }
            continue;
        }
        return arg;
    }
    return std::nullopt;
}

// The subcommand chosen deepest: an action, its command, or the whole app.
const CLI::App *deepest_chosen(const CLI::App &app) {
    const CLI::App *at = &app;
    for (auto below = at->get_subcommands(); !below.empty(); below = at->get_subcommands()) at = below[0];
    return at;
}

// Reads argv itself because after a failed parse a.json may not have been set yet. It matches
// whole words only.
bool given(int argc, char **argv, const char *option) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0) return true;
    }
    return false;
}

// "status" and "status_name" appear only when the caller passes a status, as card_error does; a
// usage error has just the first three fields.
void print_error_json(const std::string &command, const std::string &message, int exit_code,
                      std::optional<Status> status) {
    Json e;
    e["command"] = command;
    e["message"] = message;
    e["exit_code"] = exit_code;
    if (status) {
        e["status"] = *status;
        e["status_name"] = status_name(*status);
    }
    print_json(Json{{"error", e}});
}

}  // namespace

void CommandLine::key_option(const char *name, KeyText &value, const char *help) {
    auto k = std::make_unique<KeyOption>();
    k->name = name;
    k->target = &value;
    // Stays valid after the move below, because moving the unique_ptr does not move the object it
    // owns.
    KeyOption *raw = k.get();
    app.add_option_function<std::string>(
           name, [raw](const std::string &v) { *raw->target = std::string_view(raw->value = v); }, help)
        ->type_name("KEY");
    key_options.push_back(std::move(k));
}

Step fail(const std::string &command, const std::string &message, int exit_code, std::optional<Status> status) {
    const std::string name = command.empty() ? std::string() : " " + command;
    // A message may quote a file's name or a line of a dump or a recipe: nothing in it acts on the terminal.
    std::fprintf(stderr, "ulc%s: %s\n", name.c_str(), terminal_text(message).c_str());
    if (json_errors) print_error_json(command, message, exit_code, status);
    return Step::stop(exit_code);
}

void tell(const std::string &command, const std::string &line) {
    std::fprintf(stderr, "ulc %s: %s\n", command.c_str(), terminal_text(line).c_str());
}

void warn(const std::string &command, const std::string &line) {
    std::fprintf(stderr, "ulc %s: warning: %s\n", command.c_str(), terminal_text(line).c_str());
}

// With command "info" the hint reads "(see 'ulc info --help')", with an empty one "(see 'ulc
// --help')". Callers pass false when the value is wrong rather than the way the line is written.
Step usage_error(const std::string &command, const std::string &message, bool hint) {
    if (!hint) return fail(command, message, kExitUsage);
    const std::string name = command.empty() ? std::string() : " " + command;
    return fail(command, message + " (see 'ulc" + name + " --help')", kExitUsage);
}

Step card_error(const std::string &command, const std::string &what, Status status) {
    return fail(command, what + ": " + describe_status(status), kExitCard, status);
}

std::unique_ptr<CLI::App> command_line_app(Args &a) {
    auto app = std::make_unique<CLI::App>("MIFARE Ultralight C cards through a zeltacore_ex reader", "ulc");
    app->formatter(help_formatter());
    app->allow_extras();
    app->require_subcommand(0, 1);
    app->fallthrough();
    std::string readers;
    for (const ReaderKind &r : reader_kinds()) readers += std::string(readers.empty() ? "" : "; ") + r.value + ": " + r.meaning;
    app->add_option("--reader", a.reader, "the reader: " + readers + " (see 'ulc readers')")
        ->envname("ULC_READER")
        ->type_name("NAME");
    CommandLine(*app).key_option("--key", a.key, "the key to authenticate with (see Keys)");
    app->add_option("--div-data", a.div_data, "data after the UID for div: keys, up to 8 bytes in hex")
        ->type_name("HEX");
    app->add_flag("--json", a.json, "machine-readable output");
    app->add_flag("--version")->description("print the version");

    for (const Command &c : commands()) {
        CLI::App *sub = app->add_subcommand(c.name, c.summary);
        sub->fallthrough();
        if (c.add_options != nullptr) {
            CommandLine line(*sub);
            c.add_options(line);
        }
        // Each action its own subcommand; the frame checks that exactly one is named.
        for (const Action &action : c.actions) {
            CLI::App *act = sub->add_subcommand(action.name, action.summary);
            act->fallthrough();
            if (action.add_options != nullptr) {
                CommandLine line(*act);
                action.add_options(line);
            }
        }
    }
    return app;
}

Step parse(int argc, char **argv, Args &a) {
    json_errors = false;
    key_options.clear();
    if (argc < 2) {
        std::fputs(main_help().c_str(), stderr);
        return Step::stop(kExitUsage);
    }
    const std::string first = argv[1];
    if (first == "--version" && argc == 2) {
        std::printf("ulc %s\n", ULC_VERSION);
        return Step::stop(kExitOk);
    }
    if (first == "help") {
        const Command *c = argc >= 3 ? find_command(argv[2]) : nullptr;
        if (c == nullptr) {
            std::fputs(main_help().c_str(), stdout);
            return Step::stop(kExitOk);
        }
        // "ulc help card new": the action's page.
        std::vector<char *> again = {argv[0], argv[2]};
        if (argc >= 4 && find_action(*c, argv[3]) != nullptr) again.push_back(argv[3]);
        again.push_back(const_cast<char *>("--help"));
        return parse(static_cast<int>(again.size()), again.data(), a);
    }
    // The build's way to the manual page and the completion (manual.h); listed in no help.
    if (first == kGenerateWords) {
        if (argc != 4) return usage_error("", std::string(kGenerateWords) + " takes FORMAT and FILE", false);
        return generate_words(argv[2], argv[3]);
    }
    // A word that is no command is an error even when a command follows it ("ulc ndef read").
    if (const auto word = first_word(argc, argv); word && find_command(*word) == nullptr) {
        return usage_error("", "unknown command " + shown_argument(*word));
    }

    const std::unique_ptr<CLI::App> whole = command_line_app(a);
    CLI::App &app = *whole;

    std::vector<std::string> line = with_stand_ins(argc, argv);
    try {
        app.parse(line);
    } catch (const CLI::CallForHelp &) {
        const CLI::App *chosen = deepest_chosen(app);
        std::fputs((chosen == &app ? main_help() : chosen->help()).c_str(), stdout);
        return Step::stop(kExitOk);
    } catch (const CLI::ParseError &e) {
        const auto chosen = app.get_subcommands();
        const Command *row = chosen.empty() ? nullptr : find_command(chosen[0]->get_name());
        std::string command = row != nullptr ? row->name : "";
        if (const auto acted = chosen.empty() ? chosen : chosen[0]->get_subcommands(); row != nullptr && !acted.empty()) {
            command += " " + acted[0]->get_name();
        }
        json_errors = row != nullptr && (row->globals & kUsesJson) != 0 && given(argc, argv, "--json");
        if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr) return usage_error(command, "missing arguments");
        // CLI11's own text may show a value, and a value may be a key: only option names are shown.
        const std::string option = option_named_in(e.what());
        const CLI::Option *o = nullptr;
        for (const CLI::App *in = deepest_chosen(app); o == nullptr && in != nullptr; in = in->get_parent()) {
            o = in->get_option_no_throw(option);
        }
        if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr) {
            if (o != nullptr && o->count() > 1) return usage_error(command, "option " + option + " is given more than once");
            return usage_error(command, "option " + option + " needs a value");
        }
        if (dynamic_cast<const CLI::ConversionError *>(&e) != nullptr) {
            // "Could not convert: --json = VALUE"
            const std::string what = e.what();
            const size_t from = what.find("--"), to = what.find(" = ");
            const std::string name = from != std::string::npos && to != std::string::npos && to > from
                                         ? what.substr(from, to - from)
                                         : std::string("an option");
            return usage_error(command, "option " + name + " takes no such value");
        }
        if (dynamic_cast<const CLI::ValidationError *>(&e) != nullptr && o != nullptr) {
            // "--count: Value 0 not in range ...": the option's check refused its value.
            const std::string expected = o->get_type_name();
            return usage_error(command, "option " + option + " takes no such value" +
                                            (expected.empty() ? std::string() : " (it takes " + expected + ")"));
        }
        return usage_error(command, std::string("the command line cannot be read (") + e.get_name() + ")");
    }
    resolve_key_texts();
    if (app.get_option("--version")->count() > 0) {
        std::printf("ulc %s\n", ULC_VERSION);
        return Step::stop(kExitOk);
    }
    const auto chosen = app.get_subcommands();
    const std::vector<std::string> extras = app.remaining();
    if (chosen.empty()) {
        if (!extras.empty() && extras[0].rfind("-", 0) != 0) {
            return usage_error("", "unknown command " + shown_argument(extras[0]));
        }
        if (!extras.empty()) return usage_error("", "unknown option " + shown_argument(extras[0].substr(0, extras[0].find('='))));
        return usage_error("", "no command given");
    }
    a.command = chosen[0]->get_name();
    a.row = find_command(a.command);
    const Command &c = *a.row;
    json_errors = a.json && (c.globals & kUsesJson) != 0;
    if (!c.actions.empty()) {
        const auto acted = chosen[0]->get_subcommands();
        if (acted.empty()) {
            std::string names;
            for (const Action &action : c.actions) names += (names.empty() ? "" : ", ") + std::string(action.name);
            const bool named = !extras.empty() && extras[0].rfind("-", 0) != 0;
            return usage_error(a.command, named ? "unknown action " + shown_argument(extras[0]) + " (" + names + ")"
                                                : "no action given (" + names + ")");
        }
        a.action = acted[0]->get_name();
        a.command += " " + a.action;
    }
    for (const std::string &extra : extras) {
        if (extra.size() > 1 && extra[0] == '-') {
            return usage_error(a.command, "unknown option " + shown_argument(extra.substr(0, extra.find('='))));
        }
    }
    if (!extras.empty()) return usage_error(a.command, "unexpected argument " + shown_argument(extras[0]));
    const struct {
        const char *name;
        unsigned flag;
        bool given;
    } globals[] = {{"--reader", kUsesReader, app.get_option("--reader")->count() > 0},
                   {"--key", kUsesKey, a.key.has_value()},
                   {"--div-data", kUsesKey, a.div_data.has_value()},
                   {"--json", kUsesJson, a.json}};
    for (const auto &g : globals) {
        if (g.given && (c.globals & g.flag) == 0) {
            return usage_error(a.command, std::string("option ") + g.name + " does not apply to '" + a.command + "'");
        }
    }
    if (a.div_data) {
        std::string error;
        if (!parse_div_data(*a.div_data, a.div_bytes.data(), a.div_len, error)) {
            return usage_error(a.command, "--div-data " + error, false);
        }
        bool derives = false;
        for (const auto &k : key_options) derives = derives || (k->target->has_value() && (*k->target)->starts_with("div:"));
        if (!derives) {
            return usage_error(a.command, "--div-data goes with a div: key (--key div:... or --new-key div:...)");
        }
    }
    return Step::go_on();
}

}  // namespace ulc_tool
