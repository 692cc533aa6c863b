"""Over PC/SC: a real pcscd with vpcd and zelta_vreader playing each kind of reader (marker
pcsc; scripts/test-pcsc.sh runs these inside its network namespace)."""

from __future__ import annotations

import re
import threading
import time
from pathlib import Path

import pytest

import zelta_ulc

pytestmark = pytest.mark.pcsc

FIRST, SECOND = "Virtual PCD 00 00", "Virtual PCD 00 01"
FACTORY_UID = bytes.fromhex("04E15C229A3B80")

# The datasheet's worked authentication (tests/auth/datasheet.h): the factory key, the card's
# RndB and its first answer C0, the reader's RndA and answer C1 C2, the card's proof C3.
RND_B = "51E764602678DF2B"
C0 = "577293FD2F34CA51"
RND_A = "A8AF3B256C75ED40"
C1_C2 = "0A638559FC7737F9" "F15D7862EBBE967A"
C3 = "3B884FA07C137CE1"


def log_hex(path: Path) -> tuple[str, str]:
    """What the reader was sent and what it answered, each as one string of hex digits."""
    sent, answered = [], []
    for line in path.read_text().splitlines():
        digits = re.sub(r"[^0-9A-Fa-f]", "", line[1:]).upper()
        (sent if line.startswith(">") else answered if line.startswith("<") else []).append(digits)
    return "|".join(sent), "|".join(answered)


def test_every_operation_by_both_names(vreaders, kind):
    vreaders.start("--kind", kind)
    for name in ("pcsc", f"pcsc:{FIRST}"):
        with zelta_ulc.open(name) as card:
            assert card.uid == FACTORY_UID
            card.authenticate()
            card.write(4, b"PCSC")
            card.write(8, bytes(range(16)))
            assert card.read(4)[:4] == b"PCSC" and card.read(8) == bytes(range(16))
            card.select_again()
            card.begin_authentication(zelta_ulc.FACTORY_KEY).finish()
            with pytest.raises(zelta_ulc.AuthenticationRefused):
                card.authenticate(bytes(16))


def test_the_datasheet_trace_through_begin_and_finish(vreaders, kind, tmp_path: Path):
    log = tmp_path / "vreader.log"
    vreaders.start("--kind", kind, "--rnd-b", RND_B, "--log", str(log))
    with zelta_ulc.open(f"pcsc:{FIRST}") as card:
        challenge = card.begin_authentication(zelta_ulc.FACTORY_KEY)
        challenge.finish(bytes.fromhex(RND_A))
        card.write(0x10, b"DONE")  # the card took the authentication: a page write works
    sent, answered = log_hex(log)
    assert "AF" + C0 in answered, "the card's challenge as published"
    assert "AF" + C1_C2 in sent, "the reader's answer as published"
    assert "00" + C3 in answered, "the card's proof as published"


def test_readers_lists_both_with_kind_and_uid(vreaders, kind):
    vreaders.start("--kind", kind, "--uid", "04A1B2C3D4E5F6")
    found = {r.name: r for r in zelta_ulc.readers()}
    assert found[f"pcsc:{FIRST}"] == zelta_ulc.ReaderInfo(f"pcsc:{FIRST}", kind, bytes.fromhex("04A1B2C3D4E5F6"))
    assert found[f"pcsc:{SECOND}"] == zelta_ulc.ReaderInfo(f"pcsc:{SECOND}", "unknown", None)
    with zelta_ulc.open(f"pcsc:{FIRST}") as card:  # the listed name opens the reader
        assert card.uid == bytes.fromhex("04A1B2C3D4E5F6")


def test_no_card_in_the_reader(vreaders, kind):
    vreaders.start("--kind", kind)  # a card in the first reader, none in the second
    with pytest.raises(zelta_ulc.NoCard) as none:
        zelta_ulc.open(f"pcsc:{SECOND}")
    assert none.value.status == -106 and SECOND in none.value.detail


def test_a_reader_held_by_another_is_busy(vreaders, kind):
    vreaders.start("--kind", kind)
    with zelta_ulc.open(f"pcsc:{FIRST}") as card:
        with pytest.raises(zelta_ulc.ReaderBusy) as busy:
            zelta_ulc.open(f"pcsc:{FIRST}")
        assert busy.value.status == -113
        card.authenticate()  # the first holder is untouched


def test_card_pulled_from_the_field(vreaders, kind):
    vreaders.start("--kind", kind, "--drop-after", "3")
    with zelta_ulc.open(f"pcsc:{FIRST}") as card:
        with pytest.raises(zelta_ulc.CardRemoved) as removed:
            for _ in range(10):
                card.read(4)
        assert removed.value.status == -114


def test_two_threads_on_two_readers(vreaders, kind):
    vreaders.start("--kind", kind, "--uid", "04000000000001")
    vreaders.start("--kind", kind, "--uid", "04000000000002", port=35964)
    errors: list = []

    def work(reader: str, tag: bytes) -> None:
        try:
            with zelta_ulc.open(f"pcsc:{reader}") as card:
                for i in range(10):
                    card.authenticate()
                    card.write(4 + i, tag + bytes(3))
                    assert card.read(4 + i)[:1] == tag
        except BaseException as e:
            errors.append(e)
    threads = [threading.Thread(target=work, args=a) for a in ((FIRST, b"1"), (SECOND, b"2"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and not any(t.is_alive() for t in threads)


# ---- the card work over PC/SC ----

NEW_KEY = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
TAG_KEY = bytes.fromhex("0F1E2D3C4B5A69788796A5B4C3D2E1F0")  # not a published key, as a tag's must be


def test_replace_key_cut_short_by_a_pull_then_finished(vreaders, kind):
    # The UID's READ, two frames of authentication, key pages 0x2C and 0x2D; back after 800 ms.
    vreaders.start("--kind", kind, "--drop-after", "5", "--return-after-ms", "800")
    with zelta_ulc.open(f"pcsc:{FIRST}") as card:
        with pytest.raises(zelta_ulc.CardRemoved) as pulled:
            card.replace_key(NEW_KEY, current_key=zelta_ulc.FACTORY_KEY)
        assert pulled.value.key_change.holds == "new K1"
        assert any("came back" in line for line in pulled.value.lines)
        change = card.replace_key(NEW_KEY, current_key=zelta_ulc.FACTORY_KEY)
        assert (change.state, change.found) == ("finished", "new K1")
        card.authenticate(NEW_KEY)


def test_replace_key_on_a_card_that_stays_away_or_is_swapped(vreaders, kind):
    vreaders.start("--kind", kind, "--drop-after", "4")  # gone after key page 0x2C
    with zelta_ulc.open(f"pcsc:{FIRST}") as card:
        with pytest.raises(zelta_ulc.CardRemoved) as away:
            card.replace_key(NEW_KEY, current_key=zelta_ulc.FACTORY_KEY)
    assert away.value.key_change.holds == "unknown"
    assert any("did not come back within 5 s" in line for line in away.value.lines)
    vreaders.stop_all()
    vreaders.start("--kind", kind, "--drop-after", "5", "--return-after-ms", "600", "--second-uid", "04112233445566")
    with zelta_ulc.open(f"pcsc:{FIRST}") as card:
        with pytest.raises(zelta_ulc.Error) as swapped:
            card.replace_key(NEW_KEY, current_key=zelta_ulc.FACTORY_KEY)
    assert swapped.value.name == "ZELTACORE_ERR_OTHER_CARD"
    assert "nothing was written to the other card" in swapped.value.what


def test_ndef_audit_and_personalise(vreaders, kind, tmp_path: Path):
    vreaders.start("--kind", kind)
    with zelta_ulc.open(f"pcsc:{FIRST}") as card:
        assert "key.default" in {f.id for f in card.audit()}
        card.write(4, bytes.fromhex("0300FE00"))
        card.write(3, bytes.fromhex("E1101200"))
        done = card.write_ndef([zelta_ulc.UriRecord("https://example.com/pcsc")], protect_with=TAG_KEY)
        assert done.key_change.state == "done" and done.protection_written
        assert card.read_ndef()[0].uri == "https://example.com/pcsc"
    vreaders.stop_all()
    vreaders.start("--kind", kind, "--uid", "04000000000003")
    master = tmp_path / "master.key"
    master.write_text("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF\n")
    master.chmod(0o600)
    recipe = {"new_key": f"div:file:{master}", "key_version": 2, "pages": {"0x10": "CAFEF00D"},
              "auth0": "0x10", "auth1": "write-only"}
    with zelta_ulc.open(f"pcsc:{FIRST}") as card:
        outcome = zelta_ulc.personalise(card, recipe, journal=tmp_path / "issued.jsonl")
        assert (outcome.result, outcome.uid, outcome.key_version) == ("issued", bytes.fromhex("04000000000003"), 2)
        assert zelta_ulc.personalise(card, recipe).result == "already issued"


@pytest.mark.parametrize("frames", [4, 9, 14])
def test_personalise_pulled_halfway_is_finished_next_time(vreaders, kind, frames: int):
    """The card leaves after `frames` card frames, wherever that is in the run, and comes back."""
    vreaders.start("--kind", kind, "--drop-after", str(frames), "--return-after-ms", "600")
    # Not a published key (the counting key is one): personalise refuses those as protecting nothing.
    issued_key = bytes.fromhex("0F1E2D3C4B5A69788796A5B4C3D2E1F0")
    recipe = {"new_key": "hex:" + issued_key.hex(), "key_version": 1, "pages": {"0x10": "CAFEF00D", "0x11": "0BADF00D"}}
    with zelta_ulc.open(f"pcsc:{FIRST}") as card:
        first = zelta_ulc.personalise(card, recipe)
        assert first.result == "issued" or (first.result, first.status) == ("failed", -114) and first.step
        end = time.monotonic() + 10
        while True:  # the card comes back 600 ms after it left
            try:
                again = zelta_ulc.personalise(card, recipe)
                break
            except (zelta_ulc.CardRemoved, zelta_ulc.NoCard):
                assert time.monotonic() < end, "the card did not come back"
                time.sleep(0.1)
        # A card that left after its last write holds everything: without a journal it is then
        # recognised as issued.
        assert again.result == "issued" or (again.result == "already issued" and again.recognised), again
        card.authenticate(issued_key)
        assert card.read(0x10)[:8] == bytes.fromhex("CAFEF00D0BADF00D")


@pytest.mark.parametrize("frames", [8, 22])
def test_write_and_protect_pulled_part_way_is_finished_next_time(vreaders, kind, frames: int):
    """The card leaves after `frames` card frames (in the message, or in the key change) and
    comes back; the same call again finishes what the first left."""
    vreaders.start("--kind", kind, "--drop-after", str(frames), "--return-after-ms", "600")
    records = [zelta_ulc.UriRecord("https://example.com/pulled")]
    with zelta_ulc.open(f"pcsc:{FIRST}") as card:
        card.write(4, bytes.fromhex("0300FE00"))
        card.write(3, bytes.fromhex("E1101200"))
        end = time.monotonic() + 20
        while True:
            try:
                done = card.write_ndef(records, protect_with=TAG_KEY)
                break
            except zelta_ulc.Error as e:
                assert e.status in (-114, -106, -101), e  # the card away, not a refusal
                assert time.monotonic() < end, "not finished after the card came back"
                time.sleep(0.1)
        assert done.key_change.state in ("done", "already done", "finished")
        card.select_again()
        assert card.read_ndef()[0].uri == "https://example.com/pulled"
        card.authenticate(TAG_KEY)
