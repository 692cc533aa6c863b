"""ulc.exe personalise under Wine through the winscard bridge and pcscd: --watch over one card
after another (zelta_vreader --sequence), the journal through Windows' file calls (one locked
file, one write per line, each on disk before the next card and all before "done"), the
reader's claim; each card
ends as the Linux ulc leaves the same card (the same recipe, UIDs and sequence)."""
import json
import os
import re
import subprocess
import time

import pytest

RECIPE = {"key_now": "factory", "new_key": "div:file:master.key", "key_version": 4,
          "pages": {"0x26": "00112233", "0x20": "CAFEF00D"}, "ndef": [{"uri": "https://example.com/t"}],
          "auth0": "0x10", "auth1": "write-only", "irreversible": [{"otp": "E1101200"}]}
UIDS = ["04000000000001", "04000000000002", "04000000000003", "04000000000004", "04000000000005"]
# Five cards, one presented twice, one pulled halfway and put back (tests/pcsc's sequence).
SEQUENCE = ("04000000000001,04000000000002,04000000000003:pull16,04000000000003,04000000000002,"
            "04000000000004,04000000000005")
READER = "pcsc:Virtual PCD 00 00"


@pytest.fixture
def batch(tmp_path):
    (tmp_path / "master.key").write_text("00112233445566778899AABBCCDDEEFF\n")
    (tmp_path / "recipe.json").write_text(json.dumps(RECIPE))
    return tmp_path


def watch_args(count, reader=READER, journal="journal.jsonl"):
    return ["--reader", reader, "personalise", "--recipe", "recipe.json", "--journal", journal, "--watch",
            "--count", str(count)]


def journal_lines(path):
    lines = [json.loads(t) for t in path.read_text().splitlines()]
    for j in lines:
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", j["time"]) and j["key_version"] == 4, j
    return lines


@pytest.mark.parametrize("kind", ["acr122", "part3"])
def test_watch_issues_five_cards_with_the_journal_as_linux_does(win, readers, batch, kind):
    windows, linux = batch / "windows", batch / "linux"
    windows.mkdir()
    linux.mkdir()
    readers.insert(kind, "--sequence", SEQUENCE, "--gap-ms", "1000", "--state", str(windows / "card"), wait=False)
    # A card's record is on disk before the next card is reported, and every record before
    # "done": read as the reports come, while ulc.exe still runs.
    proc = subprocess.Popen(win.argv(os.path.join(win.app, "ulc.exe"), *watch_args(5)), cwd=batch,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    reported = []
    try:
        for line in proc.stdout:
            on_disk = lambda: {(j["uid"], j["result"]) for j in journal_lines(batch / "journal.jsonl")}
            m = re.match(r"^([0-9A-F]{14}): (issued|already issued)", line)
            if m or line.startswith("done"):
                missing = [r for r in reported if r not in on_disk()]
                assert not missing, f"{line!r} came before the records of {missing} were on disk"
            if m:
                reported.append((m.group(1), m.group(2)))
        err = proc.stderr.read()
        assert proc.wait(120) == 0, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert sorted({uid for uid, _ in reported}) == UIDS
    lines = journal_lines(batch / "journal.jsonl")
    issued = [j["uid"] for j in lines if j["result"] == "issued"]
    assert sorted(issued) == UIDS
    assert [j["uid"] for j in lines if j["result"] == "already issued"] == ["04000000000002"]
    assert {j["uid"] for j in lines if j["result"] == "failed"} <= {"04000000000003"}
    readers.stop()

    # The Linux ulc on the same sequence: every card ends byte for byte the same (data, NDEF,
    # protection, OTP and the key derived from its UID).
    if not os.environ.get("ZELTA_LINUX_ULC"):
        pytest.skip("ZELTA_LINUX_ULC is not set")
    readers.insert(kind, "--sequence", SEQUENCE, "--gap-ms", "1000", "--state", str(linux / "card"), wait=False)
    p = subprocess.run([os.environ["ZELTA_LINUX_ULC"], *watch_args(5, journal="linux.jsonl")], cwd=batch,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    for uid in UIDS:
        assert (windows / f"card.{uid}").read_bytes()[:192] == (linux / f"card.{uid}").read_bytes()[:192], uid


def test_a_second_personalise_on_the_journal_or_the_reader_is_refused(win, readers, batch):
    ulc = os.path.join(win.app, "ulc.exe")
    first = subprocess.Popen(win.argv(ulc, *watch_args(1)), cwd=batch, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert "waiting for cards" in first.stdout.readline()
        # Another reader, the same journal: the journal's lock refuses it.
        r = win.run(ulc, *watch_args(1, reader="pcsc:Virtual PCD 00 01"), cwd=batch)
        assert r.code == 1 and "the journal journal.jsonl is in use by another ulc personalise" in r.err, r
        # The same reader, another journal: the reader's claim refuses it, before any journal.
        r = win.run(ulc, *watch_args(1, journal="other.jsonl"), cwd=batch)
        assert r.code != 0 and "another ulc personalise is using reader" in r.err, r
        assert not (batch / "other.jsonl").exists()
        # The journal stays readable by others while it is locked.
        assert (batch / "journal.jsonl").read_text() == ""
    finally:
        first.kill()
        first.wait()
    # Once the first is gone, the lock and the claim went with it.
    readers.insert("part3")
    r = win.run(ulc, "--reader", READER, "personalise", "--recipe", "recipe.json", "--journal", "journal.jsonl",
                cwd=batch)
    assert r.code == 0 and "done" in r.out, r
    assert [j["result"] for j in journal_lines(batch / "journal.jsonl")] == ["issued"]
