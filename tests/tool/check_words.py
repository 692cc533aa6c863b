#!/usr/bin/env python3
"""Fails when ulc's manual page or its bash or zsh completion says other words than `ulc --help`.

Usage: check_words.py ULC MAN_PAGE BASH_COMPLETION ZSH_COMPLETION [README]
       check_words.py --readme-table ULC     (prints the README's command table)

From the help of ulc, of each command and of each subcommand the completion knows: the commands,
each one's options and positional arguments, the exit codes and the environment variable. Each
generated file must name exactly those: the manual page (its COMMANDS list and each command's
section), bash (what its functions answer, asked through bash itself) and zsh (each function's
_arguments specs and command lists). With README: its table of commands (`| `SYNOPSIS` | summary |`
rows) must hold each command's usage line and summary, in the order of the help.
"""

from __future__ import annotations

import re
import subprocess
import sys

failures: list[str] = []


def run_help(*words: str) -> str:
    done = subprocess.run([ulc, *words, "--help"], capture_output=True, text=True, check=False)
    if done.returncode != 0:
        failures.append(f"'ulc {' '.join(words)} --help' exits {done.returncode}")
    return done.stdout


def help_commands(text: str) -> list[str]:
    """The command list of the main help: "  name   summary" lines."""
    return re.findall(r"^  ([a-z][a-z0-9-]*) +\S", text, re.M)


def help_options(text: str) -> tuple[set[str], set[str]]:
    """Options (--name) and positionals (NAME) as one command's help lists them, --help left out."""
    options, positionals, section = set(), set(), None
    for line in text.splitlines():
        if re.match(r"^\S.*:$", line):
            section = line
            continue
        if section is None:
            continue
        if "Positionals" in section:
            m = re.match(r"^  ([A-Z][A-Z0-9_.]*)\b", line)
            if m:
                positionals.add(m.group(1))
        elif "ptions" in section:
            m = re.match(r"^  (?:-\w,)?(--[a-z][a-z0-9-]*)", line)
            if m and m.group(1) != "--help":
                options.add(m.group(1))
    return options, positionals


def bash_ask(function: str, path: str) -> list[str]:
    done = subprocess.run(["bash", "-c", f'source "$1" && {function} "$2"', "bash", bash_path, path],
                          capture_output=True, text=True, check=False)
    return done.stdout.split()


def compare(what: str, expected: set[str], found: set[str]) -> None:
    if expected != found:
        missing, extra = sorted(expected - found), sorted(found - expected)
        failures.append(f"{what}: missing {missing}, not in the help {extra}")


def command_table(ulc_path: str) -> list[str]:
    """The README's rows: each command's usage line and its summary, as the help gives them."""
    main = subprocess.run([ulc_path, "--help"], capture_output=True, text=True, check=True).stdout
    rows = []
    for name, summary in re.findall(r"^  ([a-z][a-z0-9-]*) +(\S.*)$", main, re.M):
        usage = subprocess.run([ulc_path, name, "--help"], capture_output=True, text=True, check=True).stdout
        # The usage paragraph on one line; a bar inside a table cell is written \|.
        synopsis = " ".join(usage.split("\n\n")[0].removeprefix("usage: ").split())
        rows.append(f"| `{synopsis.replace('|', chr(92) + '|')}` | {summary} |")
    return rows


if sys.argv[1] == "--readme-table":
    print("| command | what it does |\n|---|---|")
    print("\n".join(command_table(sys.argv[2])))
    sys.exit(0)
ulc, man_path, bash_path, zsh_path = sys.argv[1:5]
readme_path = sys.argv[5] if len(sys.argv) > 5 else None

# --- the manual page, section by section ---
man = open(man_path, encoding="utf-8").read().replace("\\-", "-")
man_sections = dict(re.findall(r'^\.SS "ulc ([^"]*)"\n(.*?)(?=^\.S[SH] |\Z)', man, re.M | re.S))
man_command_list = re.search(r"^\.SH COMMANDS\n(.*?)^\.SS ", man, re.M | re.S)
man_commands = re.findall(r"^\.TP\n\\fB([a-z0-9-]+)\\fR", man_command_list.group(1) if man_command_list else "", re.M)


def man_options(path: str) -> tuple[set[str], set[str]]:
    body = man_sections.get(path, "")
    return (set(re.findall(r"^\\fB(--[a-z0-9-]+)\\fR", body, re.M)),
            set(re.findall(r"^\\fI([A-Z][A-Z0-9_.]*)\\fR$", body, re.M)))


# --- zsh: one function a command path ---
zsh = open(zsh_path, encoding="utf-8").read()
zsh_functions = dict(re.findall(r"^(_ulc\w*)\(\) \{\n(.*?)^\}", zsh, re.M | re.S))


def zsh_function(path: str) -> str:
    name = "_ulc" + ("_" + re.sub(r"[^A-Za-z0-9]", "_", path) if path else "")
    if name not in zsh_functions:
        failures.append(f"zsh: no function {name} for 'ulc {path}'")
    return zsh_functions.get(name, "")


def zsh_options(path: str) -> tuple[set[str], set[str]]:
    body = zsh_function(path)
    options = set(re.findall(r"^\s+'(--[a-z0-9-]+)=?\[", body, re.M)) - {"--help"}
    positionals = set(re.findall(r"^\s+'\d+:([A-Z][A-Z0-9_.]*):", body, re.M))
    return options, positionals


def zsh_commands(path: str) -> list[str]:
    body = zsh_function(path)
    block = re.search(r"local -a commands=\((.*?)\)\n", body, re.S)
    return re.findall(r"^\s+'([a-z0-9-]+):", block.group(1), re.M) if block else []


# --- the walk: ulc, its commands, and the subcommands below them ---
main_help = run_help()
commands = help_commands(main_help)
if not commands:
    failures.append("'ulc --help' lists no command")
compare("man page COMMANDS", set(commands), set(man_commands))
compare("bash commands", set(commands), set(bash_ask("_ulc_subcommands", "")))
compare("zsh commands", set(commands), set(zsh_commands("")))
# The global options: those the main help's closing paragraph names (--help aside).
global_paragraph = main_help[main_help.find("Global options"):]
compare("bash global options", set(re.findall(r"--[a-z][a-z-]*", global_paragraph)) - {"--help"},
        set(bash_ask("_ulc_options", "")) - {"--help"})
compare("zsh global options", set(re.findall(r"--[a-z][a-z-]*", global_paragraph)) - {"--help"},
        zsh_options("")[0])

pending = list(commands)
checked = 0
while pending:
    path = pending.pop(0)
    words = path.split()
    options, positionals = help_options(run_help(*words))
    bash_words = set(bash_ask("_ulc_options", path)) - {"--help"}
    compare(f"bash options of 'ulc {path}'", options, bash_words)
    compare(f"zsh options of 'ulc {path}'", options, zsh_options(path)[0])
    m_options, m_positionals = man_options(path)
    if path not in man_sections:
        failures.append(f"man page: no section 'ulc {path}'")
    compare(f"man page options of 'ulc {path}'", options, m_options)
    # A command with subcommands takes its words from them; its own positionals are not completed.
    subs = bash_ask("_ulc_subcommands", path)
    if not subs:
        compare(f"zsh arguments of 'ulc {path}'", positionals, zsh_options(path)[1])
        compare(f"man page arguments of 'ulc {path}'", positionals, m_positionals)
    compare(f"zsh subcommands of 'ulc {path}'", set(subs), set(zsh_commands(path)))
    pending += [f"{path} {s}" for s in subs]
    checked += 1

# The exit codes and the environment variable, as the main help states them.
exit_line = re.search(r"Exit codes:(.*?)\.\n", main_help, re.S)
help_codes = set(re.findall(r"(?:^|, )\s*(\d) ", exit_line.group(1))) if exit_line else set()
exit_section = re.search(r'^\.SH "EXIT STATUS"\n(.*?)^\.SH ', man, re.M | re.S)
compare("man page EXIT STATUS", help_codes,
        set(re.findall(r"^\.B (\d+)$", exit_section.group(1), re.M)) if exit_section else set())
env_section = re.search(r"^\.SH ENVIRONMENT\n(.*?)^\.SH ", man, re.M | re.S)
compare("man page ENVIRONMENT", set(re.findall(r"\$([A-Z_]+)", main_help)),
        set(re.findall(r"^\.B ([A-Z_]+)$", env_section.group(1), re.M)) if env_section else set())

if readme_path is not None:
    readme_rows = re.findall(r"^\| `ulc .*$", open(readme_path, encoding="utf-8").read(), re.M)
    help_rows = command_table(ulc)
    if readme_rows != help_rows:
        for want in help_rows:
            if want not in readme_rows:
                failures.append(f"README command table: no row {want}")
        for have in readme_rows:
            if have not in help_rows:
                failures.append(f"README command table: {have} is not what the help says")
        if not failures:
            failures.append("README command table: the rows are not in the order of 'ulc --help'")
        failures.append("(python3 tests/tool/check_words.py --readme-table ULC prints the table)")

for f in failures:
    print(f"check_words: {f}")
print(f"check_words: {checked} commands checked, {len(failures)} differences")
sys.exit(1 if failures else 0)
