"""Keys stay out of reprs and exceptions, and the buffers that held them are cleared."""

from __future__ import annotations

import ctypes
import logging

import pytest

import zelta_ulc
from zelta_ulc import _native

SECRET = bytes.fromhex("5EC2E75EC2E75EC2E75EC2E75EC2E700")  # a key the card does not hold


def spy(monkeypatch, lib, name, seen: list):
    """Wraps lib.name so that the buffers it is given can be looked at after the call."""
    real = getattr(lib, name)

    def wrapper(*args):
        seen.append(args)
        return real(*args)
    monkeypatch.setattr(lib, name, wrapper)


def as_bytes(buffer) -> bytes:
    if isinstance(buffer, ctypes._Pointer) or type(buffer).__name__ == "CArgObject":
        buffer = buffer._obj
    return ctypes.string_at(ctypes.addressof(buffer), ctypes.sizeof(buffer))


def everything_said(e: BaseException) -> str:
    return " ".join([str(e), repr(e), repr(e.args), repr(vars(e))])


def test_no_key_in_an_exception_or_a_repr(caplog):
    caplog.set_level(logging.DEBUG)
    with zelta_ulc.open() as card:
        with pytest.raises(zelta_ulc.AuthenticationRefused) as refused:
            card.authenticate(SECRET)
        card.select_again()  # a refused authentication leaves the card needing it
        challenge = card.begin_authentication(SECRET)
        said = [everything_said(refused.value), repr(card), repr(challenge)]
        with pytest.raises(zelta_ulc.AuthenticationRefused) as again:
            challenge.finish()
        said += [everything_said(again.value), repr(challenge)]
    with pytest.raises(ValueError) as bad:
        zelta_ulc.open().authenticate(SECRET[:15])
    said.append(everything_said(bad.value))
    said += [r.getMessage() for r in caplog.records]
    for text in said:
        for form in (SECRET.hex(), SECRET.hex().upper(), repr(SECRET), repr(SECRET[:15])):
            assert form not in text


def test_key_buffers_are_zero_after_each_call(monkeypatch):
    libs = _native.libraries()
    seen: dict[str, list] = {}
    for lib, name in [(libs.ulc, "ZELTAx_MifUlC_Authenticate"), (libs.ulc, "ZELTAx_MifUlC_ChangeKey"),
                      (libs.ulc, "ZELTAx_MifUlC_AuthenticateStep2"), (libs.ulc, "ZELTAx_MifUlC_Write"),
                      (libs.support, "zelta_ulc_support_prepare_context"),
                      (libs.support, "zelta_ulc_support_diversify")]:
        seen[name] = []
        spy(monkeypatch, lib, name, seen[name])
    with zelta_ulc.open() as card:
        card.authenticate(zelta_ulc.FACTORY_KEY)
        card.change_key(SECRET)
        card.select_again()
        card.begin_authentication(SECRET).finish(bytes.fromhex("A8AF3B256C75ED40"))
        card.write(0x2C, SECRET)  # the key pages, written as pages
    derived = zelta_ulc.diversify(SECRET, bytes(7), b"\x01")

    assert all(seen.values()), "every spied function was called"
    (_, key), = seen["ZELTAx_MifUlC_Authenticate"]
    assert as_bytes(key) == bytes(16)
    (_, key), = seen["ZELTAx_MifUlC_ChangeKey"]
    assert as_bytes(key) == bytes(16)
    (ctx, key), = seen["zelta_ulc_support_prepare_context"]
    assert as_bytes(key) == bytes(16)
    assert as_bytes(ctx) == bytes(776), "the expanded key"
    (_, _, rnd_b, rnd_a), = seen["ZELTAx_MifUlC_AuthenticateStep2"]
    assert as_bytes(rnd_b) == bytes(8) and as_bytes(rnd_a) == bytes(8)
    (_, _, data), = seen["ZELTAx_MifUlC_Write"]
    assert as_bytes(data) == bytes(16)
    (master, _, _, _, out), = seen["zelta_ulc_support_diversify"]
    assert as_bytes(master) == bytes(16) and as_bytes(out) == bytes(16) and derived != bytes(16)


def test_an_unfinished_challenge_is_cleared_when_collected(monkeypatch):
    seen: list = []
    spy(monkeypatch, _native.libraries().support, "zelta_ulc_support_prepare_context", seen)
    with zelta_ulc.open() as card:
        challenge = card.begin_authentication(zelta_ulc.FACTORY_KEY)
        (ctx, _), = seen
        assert as_bytes(ctx) != bytes(776)
        del challenge
        assert as_bytes(ctx) == bytes(776)


def test_the_card_work_clears_its_key_buffers(monkeypatch, tmp_path):
    work = _native.libraries().work
    seen: dict[str, list] = {}
    for name in ("zelta_ulc_core_replace_key", "zelta_ulc_core_ndef_write", "zelta_ulc_core_audit",
                 "zelta_ulc_core_personalise"):
        seen[name] = []
        spy(monkeypatch, work, name, seen[name])
    image = tmp_path / "card.bin"
    with zelta_ulc.open(f"emu:{image}") as card:
        card.write(4, bytes.fromhex("0300FE00"))
        card.write(3, bytes.fromhex("E1101200"))
        card.replace_key(SECRET, current_key=zelta_ulc.FACTORY_KEY)
        card.write_ndef([zelta_ulc.UriRecord("https://example.com")], protect_with=SECRET[::-1],
                        current_key=SECRET)
        card.audit(keys=[SECRET])
        zelta_ulc.personalise(card, {"key_now": "factory", "new_key": "hex:" + SECRET.hex(), "key_version": 1})

    (_, current, new, _, _), = seen["zelta_ulc_core_replace_key"]
    assert as_bytes(current) == bytes(26) and as_bytes(new) == bytes(26)
    (_, _, _, current, new, _, _), = seen["zelta_ulc_core_ndef_write"]
    assert as_bytes(current) == bytes(26) and as_bytes(new) == bytes(26)
    (_, table, count, _, _), = seen["zelta_ulc_core_audit"]
    assert count == 1 and as_bytes(table) == bytes(ctypes.sizeof(table))
    (_, recipe, length, _, _, _, _), = seen["zelta_ulc_core_personalise"]
    assert length > 0 and as_bytes(recipe) == bytes(ctypes.sizeof(recipe)), "the recipe text, which held the key"


def test_no_key_in_what_the_card_work_says(tmp_path):
    per_card = zelta_ulc.DiversifiedKey(SECRET, b"\x01")
    said = [repr(per_card)]
    image = tmp_path / "card.bin"
    with zelta_ulc.open(f"emu:{image}") as card:
        for current in (SECRET, per_card):
            with pytest.raises(zelta_ulc.AuthenticationRefused) as refused:
                card.replace_key(zelta_ulc.FACTORY_KEY[::-1], current_key=current)
            said += [everything_said(refused.value), repr(refused.value.key_change)]
        change = card.replace_key(SECRET, current_key=zelta_ulc.FACTORY_KEY)
        said += [repr(change), repr(card.audit(keys=[SECRET]))]
        with pytest.raises(zelta_ulc.InputRefused) as same:
            card.replace_key(SECRET, current_key=SECRET)
        said.append(everything_said(same.value))
        with pytest.raises(zelta_ulc.InputRefused) as bad:
            zelta_ulc.personalise(card, {"new_key": "hex:" + SECRET.hex()[:-1], "key_version": 1})
        said.append(everything_said(bad.value))
    for text in said:
        for form in (SECRET.hex(), SECRET.hex().upper(), SECRET.hex()[:-1], repr(SECRET)):
            assert form not in text
