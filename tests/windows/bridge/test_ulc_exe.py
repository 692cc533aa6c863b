"""ulc.exe under Wine through the winscard bridge and a real pcscd: every command on both kinds of
reader, the cards pulled and put back, a reader held by another program, and what the Linux ulc
says beside it. The same cases as tests/pcsc/ulc_pcsc_test.cpp, as a Windows user runs them."""
import json
import os
import re
import subprocess

import pytest

KINDS = ["acr122", "part3"]
DATA = "48656C6C6F2C20636172642120212121"
NEW_KEY = "hex:00112233445566778899AABBCCDDEEFF"
UID = "04E15C229A3B80"


def win_path(path):
    """A Linux path as a Windows program names it (Wine's Z: drive). A path that starts with '/'
    would read as a Windows-style option."""
    return "Z:" + str(path).replace("/", "\\")


@pytest.fixture(params=KINDS)
def kind(request):
    return request.param


def test_every_command_info_dump_read_write_auth(win, readers, kind):
    readers.insert(kind)
    on = lambda *a: win.ulc(*a, "--reader", "pcsc:Virtual PCD 00 00")
    r = on("info")
    assert r.code == 0, r
    assert "UID          04 E1 5C 22 9A 3B 80" in r.out, r
    assert "Factory key  authenticates" in r.out, r
    r = on("write", "4", DATA)
    assert r.code == 0 and "Wrote pages 0x04 to 0x07" in r.out, r
    r = on("read", "4", "--json")
    assert r.code == 0 and json.loads(r.out)["hex"] == DATA, r
    r = on("dump")
    assert r.code == 0 and "0x04  48 65 6C 6C  Hell" in r.out, r
    assert on("auth").code == 0
    r = on("auth", "--split")
    assert r.code == 0 and "in two steps" in r.out, r


def test_every_command_protect_and_change_key_and_back(win, readers, kind):
    readers.insert(kind)
    on = lambda *a: win.ulc(*a, "--reader", "pcsc")
    r = on("protect", "--from", "0x10")
    assert r.code == 0, r
    r = on("read", "0x10")
    assert r.code == 1 and "ZELTACORE_NAK" in r.err, r
    assert on("read", "0x10", "--key", "factory").code == 0
    r = on("change-key", "--new-key", NEW_KEY)
    assert r.code == 0 and "The card now holds the new key" in r.out, r
    r = on("auth")
    assert r.code == 1 and "ULC_ERR_AUTH_REFUSED" in r.err, r
    assert on("auth", "--key", NEW_KEY).code == 0
    r = on("info", "--key", NEW_KEY, "--json")
    assert r.code == 0 and json.loads(r.out)["auth0"] == 0x10, r
    assert on("change-key", "--key", NEW_KEY, "--new-key", "factory").code == 0
    assert on("protect", "--from", "0x30", "--key", "factory").code == 0
    assert on("read", "0x10").code == 0


def test_ndef_audit_and_dump_to_a_file_and_restore(win, readers, kind, tmp_path):
    readers.insert(kind)
    on = lambda *a: win.ulc(*a, "--reader", "pcsc")
    assert on("ndef", "format", "--force").code == 0
    r = on("ndef", "write", "--uri", "https://example.org/a")
    assert r.code == 0, r
    r = on("ndef", "read")
    assert r.code == 0 and "https://example.org/a" in r.out, r
    r = on("audit", "--json")
    assert r.code == 0, r
    assert json.loads(r.out)["key"]["opens"] is True, r
    dump = tmp_path / "card.bin"
    r = on("dump", "--out", str(dump))
    assert r.code == 0 and dump.stat().st_size == 192, r
    before = on("read", "4", "--json")
    assert on("write", "4", DATA).code == 0
    r = on("restore", win_path(dump))
    assert r.code == 0, r
    assert on("read", "4", "--json").out == before.out


def test_readers_lists_both_kinds_with_their_cards(win, readers):
    readers.insert("part3")
    readers.insert("acr122", "--uid", "04112233445566", slot="00 01")
    r = win.ulc("readers", "--json")
    assert r.code == 0, r
    part3, acr122 = json.loads(r.out)["readers"]
    assert (part3["name"], part3["state"], part3["card"], part3["kind"], part3["uid"]) == \
        ("Virtual PCD 00 00", "card", "ultralight_c", "part3", UID)
    assert part3["atr"] == "3B8F8001804F0CA00000030603003A0000000051"
    assert (acr122["name"], acr122["card"], acr122["kind"], acr122["uid"]) == \
        ("Virtual PCD 00 01", "ultralight", "acr122", "04112233445566")
    r = win.ulc("readers")
    assert r.code == 0 and "2 PC/SC readers:" in r.out, r
    assert "  Use      --reader 'pcsc:Virtual PCD 00 01'\n" in r.out, r
    assert win.ulc("auth", "--reader", "pcsc:00 00").code == 0
    assert win.ulc("auth", "--reader", "pcsc:00 01").code == 0


@pytest.mark.parametrize("reader,code,says", [
    ("pcsc:Virtual", 2, "several"),
    ("pcsc:Nowhere", 1, "no PC/SC reader named"),
    ("pcsc:00 01", 1, "no card"),
    ("pcsc:00 00#usb", 2, "#acr122"),
], ids=["several_match", "no_such_reader", "no_card_in_it", "unknown_kind"])
def test_reader_names_that_do_not_open_say_why(win, readers, reader, code, says):
    readers.insert("part3")
    r = win.ulc("info", "--reader", reader)
    assert r.code == code and says in r.err and r.out == "", r


def test_a_card_that_is_no_ultralight_is_refused(win, readers):
    readers.insert("part3", "--card-name", "0001")
    r = win.ulc("info", "--reader", "pcsc:00 00")
    assert r.code == 1 and "not a MIFARE Ultralight" in r.err, r


def test_a_reader_held_by_another_program_is_in_use(win, readers, kind):
    from smartcard import scard
    readers.insert(kind)
    rv, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_SYSTEM)
    assert rv == scard.SCARD_S_SUCCESS
    try:
        rv, card, _ = scard.SCardConnect(ctx, "Virtual PCD 00 00", scard.SCARD_SHARE_EXCLUSIVE,
                                         scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
        assert rv == scard.SCARD_S_SUCCESS
        r = win.ulc("auth", "--reader", "pcsc:00 00", timeout=30)
        assert r.code == 1 and "in use by another program" in r.err, r
        r = win.ulc("readers", "--json")
        assert json.loads(r.out)["readers"][0]["state"] == "in_use", r
        scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    finally:
        scard.SCardReleaseContext(ctx)


# ---- the card pulled mid-command, silent, or another put back ----

def until_ok(win, *args, tries=20):
    for _ in range(tries):
        r = win.ulc(*args)
        if r.code == 0:
            return r
    return r


def test_pulled_mid_write_says_which_pages_were_written(win, readers, kind):
    readers.insert(kind, "--drop-after", "2", "--return-after-ms", "600")
    r = win.ulc("write", "4", DATA, "--reader", "pcsc:00 00")
    assert r.code == 1, r
    assert "writing page 0x06 failed (pages 0x04 to 0x05 were written)" in r.err, r
    assert "ZELTACORE_ERR_CARD_REMOVED" in r.err, r
    r = until_ok(win, "read", "4", "--json", "--reader", "pcsc:00 00")
    assert r.code == 0 and json.loads(r.out)["hex"][:16] == DATA[:16], r


def test_pulled_mid_change_key_is_asked_back_and_run_again_finishes(win, readers, kind):
    readers.insert(kind, "--drop-after", "5", "--return-after-ms", "800")
    r = win.ulc("change-key", "--new-key", NEW_KEY, "--reader", "pcsc:00 00")
    assert r.code == 1, r
    assert "writing the key failed: -114 ZELTACORE_ERR_CARD_REMOVED" in r.err, r
    assert "the card now holds a mixed key: new K1 with old K2" in r.err, r
    r = win.ulc("change-key", "--new-key", NEW_KEY, "--reader", "pcsc:00 00")
    assert r.code == 0 and "finishing the change" in r.out, r
    assert win.ulc("auth", "--key", NEW_KEY, "--reader", "pcsc:00 00").code == 0


def test_pulled_and_another_card_put_back_is_not_written(win, readers, kind, tmp_path):
    state_a, state_b = tmp_path / "a.state", tmp_path / "b.state"
    readers.insert(kind, "--drop-after", "5", "--return-after-ms", "600", "--second-uid", "04112233445566",
                   "--state", str(state_a), "--second-state", str(state_b))
    r = win.ulc("change-key", "--new-key", NEW_KEY, "--reader", "pcsc:00 00")
    assert r.code == 1 and "now holds" not in r.out, r
    assert "another card" in r.err and "nothing was written to the other card" in r.err, r
    readers.stop()
    b = state_b.read_bytes()
    assert b[:2] == b"\x04\x11" and b[0x2C * 4:0x2C * 4 + 16] == b"BREAKMEIFYOUCAN!"


def test_pulled_mid_info_stops_and_shows_nothing_as_the_cards(win, readers, kind):
    readers.insert(kind, "--drop-after", "5")
    r = win.ulc("info", "--reader", "pcsc:00 00")
    assert r.code == 1 and "reading page 0x14 failed: -114 ZELTACORE_ERR_CARD_REMOVED" in r.err, r
    assert "Unreadable" not in r.out, r


def linux_ulc(*args):
    linux = os.environ.get("ZELTA_LINUX_ULC")
    if not linux:
        pytest.skip("ZELTA_LINUX_ULC is not set")
    p = subprocess.run([linux, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout


# A card that goes silent is no removed card: the driver asks SCardStatus, whose state Windows
# gives as one value (a mask test read POWERED and NEGOTIABLE as "gone"). ulc.exe says what the
# Linux ulc says of the same card.
@pytest.mark.parametrize("command", [["dump"], ["info"]], ids=["dump", "info"])
def test_a_silent_card_is_no_answer_as_on_linux(win, readers, kind, command):
    readers.insert(kind, "--silent-after", "3")
    r = win.ulc(*command, "--reader", "pcsc:00 00")
    assert "CARD_REMOVED" not in r.err and "removed" not in r.err.lower(), r
    readers.stop()
    readers.insert(kind, "--silent-after", "3")
    assert (r.code, r.out) == linux_ulc(*command, "--reader", "pcsc:00 00")


# ---- the installed package, and what ulc.exe shares with the Linux ulc ----

def test_the_installed_package_runs_over_the_bridge(win, readers):
    package = os.environ.get("ZELTA_WIN_PACKAGE")
    if not package:
        pytest.skip("ZELTA_WIN_PACKAGE is not set")
    readers.insert("part3")
    r = win.run(os.path.join(package, "ulc.exe"), "info", "--reader", "pcsc")
    assert r.code == 0 and "UID          04 E1 5C 22 9A 3B 80" in r.out, r


def commands_of(help_text):
    """The command names of ulc's help: its list's lines, a name and two spaces or more."""
    return re.findall(r"^  ([a-z][a-z-]*) +\S", help_text, re.M)


def test_help_lists_the_same_commands_as_the_linux_ulc(win):
    linux = os.environ.get("ZELTA_LINUX_ULC")
    if not linux:
        pytest.skip("ZELTA_LINUX_ULC is not set")
    ours = commands_of(win.ulc("--help").out)
    theirs = commands_of(subprocess.run([linux, "--help"], capture_output=True, text=True).stdout)
    assert theirs, "no command list found in the Linux ulc's help"
    assert ours == theirs
