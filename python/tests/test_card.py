"""A card through the installed package, on the emulated card and on card images."""

from __future__ import annotations

from pathlib import Path

import pytest

import zelta_ulc

FACTORY_UID = bytes.fromhex("04E15C229A3B80")  # card_layout.h's factory card
NEW_KEY = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
AUTH0_PAGE = 0x2A


def test_the_package_under_test_is_the_installed_one():
    # The suite must not pick up python/src by accident.
    assert "site-packages" in zelta_ulc.__file__ or "dist-packages" in zelta_ulc.__file__


def test_factory_card_uid_and_first_pages():
    with zelta_ulc.open() as card:
        assert card.uid == FACTORY_UID
        pages = card.read(0)
        assert len(pages) == 16
        # BCC0 = 0x88 ^ UID0 ^ UID1 ^ UID2, BCC1 = UID3 ^ ... ^ UID6 (the datasheet's check bytes)
        assert pages[3] == 0x88 ^ pages[0] ^ pages[1] ^ pages[2]
        assert pages[8] == pages[4] ^ pages[5] ^ pages[6] ^ pages[7]


@pytest.mark.parametrize("data", [b"ZELT", bytes(range(16)), bytearray(b"ABCD"), memoryview(bytes(range(100, 116)))],
                         ids=["one page", "four pages", "bytearray", "memoryview"])
def test_write_then_read_back_on_a_card_image(image: Path, data):
    with zelta_ulc.open(f"emu:{image}") as card:
        card.authenticate()
        card.write(4, data)
    # Another open of the same image: the card kept what was written.
    with zelta_ulc.open(f"emu:{image}") as card:
        assert card.read(4)[:len(data)] == bytes(data)


def test_change_key_then_only_the_new_key_opens_the_card(image: Path):
    with zelta_ulc.open(f"emu:{image}") as card:
        card.authenticate(zelta_ulc.FACTORY_KEY)
        card.change_key(NEW_KEY)
    with zelta_ulc.open(f"emu:{image}") as card:
        with pytest.raises(zelta_ulc.AuthenticationRefused):
            card.authenticate()
        card.authenticate(NEW_KEY)
        card.change_key(zelta_ulc.FACTORY_KEY)  # and back
    with zelta_ulc.open(f"emu:{image}") as card:
        card.authenticate()


def test_protected_pages_need_the_key(image: Path):
    """AUTH0 = 0x10 with AUTH1 = 0: reading from page 0x10 on needs authentication."""
    with zelta_ulc.open(f"emu:{image}") as card:
        card.authenticate()
        card.write(AUTH0_PAGE, bytes([0x10, 0, 0, 0]))
        card.select_again()  # ends the authentication
        assert len(card.read(0x0C)) == 16  # below AUTH0: free
        with pytest.raises(zelta_ulc.Refused) as refused:
            card.read(0x10)
        assert refused.value.status == -22 and refused.value.name == "ZELTACORE_NAK"
        card.authenticate()  # selects again and authenticates
        assert len(card.read(0x10)) == 16
        # The split authentication opens it as well.
        card.select_again()
        card.begin_authentication(zelta_ulc.FACTORY_KEY).finish()
        assert len(card.read(0x10)) == 16


def test_split_authentication_with_and_without_rnd_a():
    with zelta_ulc.open() as card:
        card.begin_authentication(zelta_ulc.FACTORY_KEY).finish(bytes(8))
        card.select_again()
        card.begin_authentication(zelta_ulc.FACTORY_KEY).finish()
        card.select_again()
        challenge = card.begin_authentication(NEW_KEY)  # the card does not know this key
        with pytest.raises(zelta_ulc.AuthenticationRefused):
            challenge.finish()
        with pytest.raises(ValueError, match="finished already"):
            challenge.finish()


def test_a_nak_silences_the_card_until_it_is_selected_again():
    with zelta_ulc.open() as card:
        with pytest.raises(zelta_ulc.Refused):
            card.read(0x30)  # past the last page
        with pytest.raises(zelta_ulc.Error):
            card.read(0)  # the card answers nothing now
        card.select_again()
        assert card.read(0)[:3] == FACTORY_UID[:3]


def test_close_is_idempotent_and_a_closed_card_says_so():
    card = zelta_ulc.open()
    assert "open" in repr(card)
    card.close()
    card.close()
    assert "closed" in repr(card)
    with pytest.raises(ValueError, match="closed"):
        card.read(0)
