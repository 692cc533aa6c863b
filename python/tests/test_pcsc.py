"""Over PC/SC: a real pcscd with vpcd and zelta_vreader playing each kind of reader (marker
pcsc; scripts/test-pcsc.sh runs these inside its network namespace)."""

from __future__ import annotations

import re
import threading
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
