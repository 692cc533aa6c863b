"""Card.replace_key: the resumable key change of ulc change-key, on card images."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

import zelta_ulc

NEW_KEY = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
MASTER = bytes.fromhex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF")
KEY_PAGE = 0x2C


def key_page_bytes(key: bytes, n: int) -> bytes:
    """What key page 0x2C + n holds for `key`: each 8-byte half is stored byte-reversed (the
    datasheet's key layout), so page 0x2C holds key[7..4], 0x2D key[3..0], 0x2E key[15..12], 0x2F
    key[11..8]."""
    start = (4, 0, 12, 8)[n]
    return key[start:start + 4][::-1]


def opens(image: Path, key: bytes) -> bool:
    with zelta_ulc.open(f"emu:{image}") as card:
        try:
            card.authenticate(key)
            return True
        except zelta_ulc.AuthenticationRefused:
            return False


def test_done_then_already_done(image: Path):
    with zelta_ulc.open(f"emu:{image}") as card:
        change = card.replace_key(NEW_KEY, current_key=zelta_ulc.FACTORY_KEY)
        assert (change.state, change.found, change.holds) == ("done", "old", "new")
        assert "now holds the new key" in change.lines[-1]
        again = card.replace_key(NEW_KEY, current_key=zelta_ulc.FACTORY_KEY)
        assert (again.state, again.found, again.holds) == ("already done", "new", "new")
    assert opens(image, NEW_KEY) and not opens(image, zelta_ulc.FACTORY_KEY)


@pytest.mark.parametrize("pages_written, found", [(1, "new page 0x2C"), (2, "new K1"), (3, "new K1 and page 0x2E")])
def test_a_change_cut_short_is_finished(image: Path, pages_written: int, found: str):
    """A key change that stopped after some of the four key pages (written in rising order, as
    ZELTAx_MifUlC_ChangeKey does) leaves a mixed key that neither key opens."""
    with zelta_ulc.open(f"emu:{image}") as card:
        card.authenticate()
        for n in range(pages_written):
            card.write(KEY_PAGE + n, key_page_bytes(NEW_KEY, n))
    assert not opens(image, zelta_ulc.FACTORY_KEY) and not opens(image, NEW_KEY)
    with zelta_ulc.open(f"emu:{image}") as card:
        change = card.replace_key(NEW_KEY, current_key=zelta_ulc.FACTORY_KEY)
    assert (change.state, change.found, change.holds) == ("finished", found, "new")
    assert any("cut short" in line for line in change.lines)
    assert opens(image, NEW_KEY)


def test_a_card_that_takes_neither_key_is_refused_and_untouched(image: Path):
    with zelta_ulc.open(f"emu:{image}") as card:
        with pytest.raises(zelta_ulc.AuthenticationRefused) as refused:
            card.replace_key(NEW_KEY, current_key=bytes(16))
    e = refused.value
    assert e.status == -4 and "nothing was written" in e.what
    assert e.key_change.found == "none" and e.lines
    assert opens(image, zelta_ulc.FACTORY_KEY)


@pytest.mark.parametrize("new_key", [
    zelta_ulc.FACTORY_KEY,
    bytes(b ^ 1 for b in zelta_ulc.FACTORY_KEY),  # the same key to DES: only the parity bits differ
], ids=["same key", "same up to parity"])
def test_the_same_key_is_refused_before_anything_is_sent(image: Path, new_key: bytes):
    with zelta_ulc.open(f"emu:{image}") as card:
        with pytest.raises(zelta_ulc.InputRefused) as refused:
            card.replace_key(new_key, current_key=zelta_ulc.FACTORY_KEY)
    assert isinstance(refused.value, ValueError) and "parity" in refused.value.what
    assert opens(image, zelta_ulc.FACTORY_KEY)


def test_a_derived_key_is_diversify_of_the_cards_uid(image: Path, ulc_tool: str):
    per_card = zelta_ulc.DiversifiedKey(MASTER, b"\x01\x02")
    with zelta_ulc.open(f"emu:{image}") as card:
        assert card.replace_key(per_card, current_key=zelta_ulc.FACTORY_KEY).state == "done"
        uid = card.uid
    assert opens(image, zelta_ulc.diversify(MASTER, uid, b"\x01\x02"))
    assert per_card.for_card(uid) == zelta_ulc.diversify(MASTER, uid, b"\x01\x02")
    # ulc's own div: key opens it too.
    done = subprocess.run([ulc_tool, "auth", "--key", f"div:hex:{MASTER.hex()}", "--div-data", "0102",
                           "--reader", f"emu:{image}"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    # And back, from the derived key.
    with zelta_ulc.open(f"emu:{image}") as card:
        assert card.replace_key(zelta_ulc.FACTORY_KEY, current_key=per_card).state == "done"
    assert opens(image, zelta_ulc.FACTORY_KEY)


@pytest.mark.parametrize("args, error", [
    ((b"short", zelta_ulc.FACTORY_KEY), ValueError),
    (("0" * 32, zelta_ulc.FACTORY_KEY), TypeError),
    ((NEW_KEY, None), TypeError),
], ids=["short key", "hex text", "no current key"])
def test_bad_keys_are_refused_before_anything_is_sent(image: Path, args, error):
    with zelta_ulc.open(f"emu:{image}") as card:
        with pytest.raises(error):
            card.replace_key(args[0], current_key=args[1])
    assert opens(image, zelta_ulc.FACTORY_KEY)


def test_diversified_key_arguments():
    with pytest.raises(ValueError, match="16 bytes"):
        zelta_ulc.DiversifiedKey(MASTER[:15])
    with pytest.raises(ValueError, match="at most 8"):
        zelta_ulc.DiversifiedKey(MASTER, bytes(9))
