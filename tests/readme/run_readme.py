#!/usr/bin/env python3
"""Runs the README's shell blocks in order, in one shell, in a fresh folder, and compares the
output lines that the README shows with what the commands print.

Usage: run_readme.py README CHECKOUT BIN_DIR

A block runs when its fence is ```console and it holds `$ ` lines. A line `$ COMMAND` is a
command (a line ending in a backslash goes on with the next, and so do the `> ` lines after it,
as a shell shows a here-document); the lines after it, up to the next
command, are what the README says it prints. An HTML comment `<!-- readme-test: skip ... -->`
right before a fence leaves that block out (a build, sudo, a physical reader): the comment says why.

The shell starts in a fresh, empty folder that is also its HOME, with BIN_DIR first on PATH (the
`ulc` that the README's install puts on PATH), ZELTA set to CHECKOUT (where the README's reader is
asked to set it) and ZELTA_ULC_LIB_DIR to BIN_DIR (the build's libraries, for the Python package).

Comparison: the shown lines must appear in the output in the same order; other output lines may
come between them. `...` alone on a line stands for any lines; `...` within a line for any text.
Times, UIDs other than the factory card's and 32-hex-digit keys are masked on both sides. A
command may exit non-zero only where the README shows its output (the failure it documents).
"""

from __future__ import annotations

import os
import re
import select
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

TIMEOUT_S = 120


@dataclass
class Command:
    text: str
    line: int
    shown: list[str] = field(default_factory=list)


def commands_of(readme: str) -> list[Command]:
    out: list[Command] = []
    lines = readme.splitlines()
    i = 0
    skip_next = False
    while i < len(lines):
        line = lines[i]
        if re.match(r"^<!-- readme-test: skip\b", line):
            skip_next = True
        elif line.startswith("```"):
            fence = line[3:].strip()
            body_start = i + 1
            j = body_start
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            if fence == "console" and not skip_next:
                current: Command | None = None
                k = body_start
                while k < j:
                    text = lines[k]
                    if text.startswith("$ "):
                        cmd, first = text[2:], k
                        # Continued: after a backslash, or on "> " lines (a here-document).
                        while k + 1 < j and (cmd.endswith("\\") or lines[k + 1].startswith("> ") or lines[k + 1] == ">"):
                            k += 1
                            cmd = cmd + "\n" + (lines[k][2:] if lines[k].startswith(">") else lines[k])
                        current = Command(cmd, first + 1)
                        out.append(current)
                    elif current is not None:
                        current.shown.append(text)
                    k += 1
            skip_next = False
            i = j
        elif line.strip():
            skip_next = skip_next and line.startswith("<!--")
        i += 1
    return out


FACTORY_UID = "04 E1 5C 22 9A 3B 80"
MASKS = [
    (re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z?"), "<time>"),
    (re.compile(r"\b[0-9A-Fa-f]{32}\b"), "<key>"),
    # A UID: seven bytes from the manufacturer code 04, not a run of data bytes.
    (re.compile(r"(?<![0-9A-F]{2} )\b04(?: [0-9A-F]{2}){6}\b(?! [0-9A-F]{2}\b)"), "<uid>"),
    (re.compile(r"\b(?!04E15C229A3B80\b)04[0-9A-Fa-f]{12}\b"), "<uid>"),
]


def masked(line: str) -> str:
    line = line.rstrip()
    keep = line.replace(FACTORY_UID, "\0")
    for pattern, mask in MASKS:
        keep = pattern.sub(mask, keep)
    return keep.replace("\0", FACTORY_UID)


def line_matches(shown: str, actual: str) -> bool:
    pattern = ".*".join(re.escape(part) for part in masked(shown).split("..."))
    return re.fullmatch(pattern, masked(actual)) is not None


def compare(shown: list[str], actual: list[str]) -> str | None:
    """None when every shown line is found in order, else the first one that is not."""
    position = 0
    for want in shown:
        if not want.strip() or want.strip() == "...":
            continue
        while position < len(actual) and not line_matches(want, actual[position]):
            position += 1
        if position == len(actual):
            return want
        position += 1
    return None


class Shell:
    """One bash that runs the commands in turn, so that cd and export carry over."""

    def __init__(self, cwd: str, env: dict[str, str]) -> None:
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile"], cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.buffer = b""
        self.count = 0

    def run(self, command: str) -> tuple[int, list[str]]:
        self.count += 1
        marker = f"__readme_done_{self.count}__"
        # Standard input is the terminal's in the README; here nothing, not the script's pipe.
        script = f"{{\n{command}\n}} </dev/null\nprintf '\\n{marker} %s\\n' \"$?\"\n"
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.proc.stdin.write(script.encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + TIMEOUT_S
        fd = self.proc.stdout.fileno()
        while (m := re.search(rb"\n?" + marker.encode() + rb" (\d+)\n", self.buffer)) is None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError(f"no end after {TIMEOUT_S} s")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise EOFError("the shell ended")
            self.buffer += chunk
        output, self.buffer = self.buffer[: m.start()], self.buffer[m.end():]
        return int(m.group(1)), output.decode(errors="replace").splitlines()

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.stdin.close()  # type: ignore[union-attr]
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def main() -> int:
    readme_path, checkout, bin_dir = sys.argv[1:4]
    commands = commands_of(open(readme_path, encoding="utf-8").read())
    if not commands:
        print("run_readme: the README has no console block to run")
        return 1
    failures = 0
    with tempfile.TemporaryDirectory(prefix="zelta-readme.") as home:
        env = {
            "PATH": f"{os.path.abspath(bin_dir)}:/usr/local/bin:/usr/bin:/bin",
            "HOME": home,
            "LC_ALL": "C.UTF-8",
            "ZELTA": os.path.abspath(checkout),
            "ZELTA_ULC_LIB_DIR": os.path.abspath(bin_dir),
            "PYTHONDONTWRITEBYTECODE": "1",
        }
        shell = Shell(home, env)
        try:
            for c in commands:
                rc, actual = shell.run(c.text)
                missing = compare(c.shown, actual)
                shown_any = any(s.strip() for s in c.shown)
                if missing is None and (rc == 0 or shown_any):
                    continue
                failures += 1
                why = f"exit {rc}" if missing is None else f"no line like {missing!r}"
                print(f"run_readme: README line {c.line}: $ {c.text}\n  {why}; it printed:")
                for line in actual[:30]:
                    print(f"    {line}")
                # What follows builds on this command: one failure is enough to stop.
                break
        finally:
            shell.close()
    ran = len(commands) if failures == 0 else commands.index(c) + 1
    print(f"run_readme: {ran} of {len(commands)} commands run, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
