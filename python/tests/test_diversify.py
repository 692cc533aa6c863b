"""diversify: the project's AN10922 code, against the note's published vector and ulc's div: keys."""

from __future__ import annotations

import subprocess
from pathlib import Path

import zelta_ulc

# AN10922's 2TDEA example (also in tests/diversify): master, UID, data "30 42 F5" + "NXP A".
NOTE_MASTER = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
NOTE_UID = bytes.fromhex("04782E21801D80")
NOTE_DATA = bytes.fromhex("3042F54E58502041")
NOTE_KEY = bytes.fromhex("16F8597C9E8910C86B9648D006107DD7")


def test_published_vector():
    assert zelta_ulc.diversify(NOTE_MASTER, NOTE_UID, NOTE_DATA) == NOTE_KEY
    assert zelta_ulc.diversify(bytearray(NOTE_MASTER), memoryview(NOTE_UID), bytearray(NOTE_DATA)) == NOTE_KEY


def test_data_changes_the_key_and_defaults_to_none():
    plain = zelta_ulc.diversify(NOTE_MASTER, NOTE_UID)
    assert plain == zelta_ulc.diversify(NOTE_MASTER, NOTE_UID, b"")
    assert plain != NOTE_KEY and len(plain) == 16


def test_the_key_ulc_gives_a_card_opens_it(tmp_path: Path, ulc_tool: str):
    image = tmp_path / "div.bin"
    uid = bytes.fromhex("04112233445566")
    subprocess.run([ulc_tool, "card", "new", str(image), "--uid", uid.hex(), "--key",
                    "div:hex:" + NOTE_MASTER.hex(), "--div-data", NOTE_DATA.hex()], check=True, capture_output=True)
    with zelta_ulc.open(f"emu:{image}") as card:
        assert card.uid == uid
        card.authenticate(zelta_ulc.diversify(NOTE_MASTER, card.uid, NOTE_DATA))
