"""Every error class where it belongs, with ulc's sentence as its message."""

from __future__ import annotations

import fcntl
import os
import pickle
import subprocess
from pathlib import Path

import pytest

import zelta_ulc


def test_error_carries_status_name_and_ulcs_sentence():
    e = zelta_ulc.Error(-4, "ULC_ERR_AUTH_REFUSED")
    assert (e.status, e.name) == (-4, "ULC_ERR_AUTH_REFUSED")
    assert str(e) == "-4 ULC_ERR_AUTH_REFUSED: the card refused the reader's answer; the key is probably wrong"
    again = pickle.loads(pickle.dumps(zelta_ulc.ReaderBusy(-113, "ZELTACORE_ERR_READER_BUSY", "held")))
    assert type(again) is zelta_ulc.ReaderBusy and again.detail == "held" and str(again).endswith("(driver: held)")


def test_unknown_status_reads_as_ulc_says_it():
    e = zelta_ulc.Error(-7777, "unknown status")
    assert str(e) == "-7777 unknown status: the driver reported a failure that ulc does not know"


@pytest.mark.parametrize("cls", [zelta_ulc.AuthenticationRefused, zelta_ulc.Refused, zelta_ulc.CardRemoved,
                                 zelta_ulc.NoCard, zelta_ulc.ReaderBusy])
def test_every_class_is_an_error(cls):
    assert issubclass(cls, zelta_ulc.Error)


def test_wrong_key_gives_the_line_ulc_prints(image: Path, ulc_tool: str):
    zelta_ulc.open(f"emu:{image}").close()  # the driver creates the image
    with zelta_ulc.open(f"emu:{image}") as card, pytest.raises(zelta_ulc.AuthenticationRefused) as refused:
        card.authenticate(bytes(16))
    run = subprocess.run([ulc_tool, "auth", "--reader", f"emu:{image}", "--key", "hex:" + "00" * 16],
                         capture_output=True, text=True)
    assert run.returncode == 1
    assert str(refused.value) in run.stderr


def test_unknown_reader_name_is_error_with_the_drivers_reason():
    with pytest.raises(zelta_ulc.Error) as failed:
        zelta_ulc.open("nosuchreader")
    assert failed.value.status == -108 and failed.value.name == "ZELTACORE_ERR_NAME"
    assert type(failed.value) is zelta_ulc.Error and failed.value.detail


def test_card_image_held_locked_gives_reader_busy(image: Path, monkeypatch):
    """Another process holding the image's lock for the whole wait: nothing sent, ReaderBusy.
    The driver locks the image file itself with flock (card/image_file_io.cpp)."""
    monkeypatch.setenv("ZELTACORE_IMAGE_WAIT_MS", "100")
    with zelta_ulc.open(f"emu:{image}") as card:
        before = image.read_bytes()
        with image.open("rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            with pytest.raises(zelta_ulc.ReaderBusy) as busy:
                card.write(4, b"BUSY")
            assert busy.value.status == -109
        assert image.read_bytes() == before
        card.write(4, b"FREE")  # the lock is gone: the card works again
        assert card.read(4)[:4] == b"FREE"


def test_card_image_that_is_not_a_card_is_refused_at_open(tmp_path: Path):
    bad = tmp_path / "short.bin"
    bad.write_bytes(b"\0" * 10)
    with pytest.raises(zelta_ulc.Error) as failed:
        zelta_ulc.open(f"emu:{bad}")
    assert failed.value.status == -108 and str(bad) in failed.value.detail
    assert os.path.getsize(bad) == 10


def test_the_call_after_a_refusal_says_the_card_went_silent_and_how_to_resume():
    with zelta_ulc.open() as card:
        with pytest.raises(zelta_ulc.Refused):
            card.read(0x30)  # past the last page
        with pytest.raises(zelta_ulc.Error) as silent:
            card.read(0)
        assert "after a refusal" in str(silent.value) and "select_again()" in str(silent.value)
        card.select_again()
        card.read(0)


@pytest.mark.parametrize("status", [-248, -105, -104])
def test_no_sentence_blames_ulc_from_python(status):
    assert "bug in ulc" not in str(zelta_ulc.Error(status, "x"))
