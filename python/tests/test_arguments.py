"""Wrong arguments raise TypeError or ValueError before anything reaches the libraries."""

from __future__ import annotations

import pytest

import zelta_ulc
from zelta_ulc import _native

KEY = zelta_ulc.FACTORY_KEY


class NothingMayBeCalled:
    def __getattr__(self, name):
        raise AssertionError(f"the libraries were reached ({name}) for a call that should have been refused")


@pytest.fixture
def card(monkeypatch):
    """A Card over a handle no driver issued, with the libraries replaced by a tripwire."""
    monkeypatch.setattr(_native, "_libs", NothingMayBeCalled())
    c = zelta_ulc.Card(0x1234, "fake")
    yield c
    c._handle = None  # never closed through the tripwire


CASES = [
    # (what, call, exception)
    ("read: page a str", lambda c: c.read("4"), TypeError),
    ("read: page a bool", lambda c: c.read(True), TypeError),
    ("read: page a float", lambda c: c.read(4.0), TypeError),
    ("read: page negative", lambda c: c.read(-1), ValueError),
    ("read: page past 255", lambda c: c.read(256), ValueError),
    ("write: data a str", lambda c: c.write(4, "ABCD"), TypeError),
    ("write: data a list", lambda c: c.write(4, [1, 2, 3, 4]), TypeError),
    ("write: 3 bytes", lambda c: c.write(4, b"ABC"), ValueError),
    ("write: 8 bytes", lambda c: c.write(4, b"ABCDEFGH"), ValueError),
    ("write: empty", lambda c: c.write(4, b""), ValueError),
    ("write: bad page", lambda c: c.write(300, b"ABCD"), ValueError),
    ("authenticate: key a str", lambda c: c.authenticate("IEMKAERB!NACUOYF"), TypeError),
    ("authenticate: key None", lambda c: c.authenticate(None), TypeError),
    ("authenticate: 15-byte key", lambda c: c.authenticate(KEY[:15]), ValueError),
    ("authenticate: 24-byte key", lambda c: c.authenticate(KEY + bytes(8)), ValueError),
    ("begin_authentication: 8-byte key", lambda c: c.begin_authentication(KEY[:8]), ValueError),
    ("begin_authentication: key an int", lambda c: c.begin_authentication(0), TypeError),
    ("change_key: 17-byte key", lambda c: c.change_key(KEY + b"!"), ValueError),
    ("change_key: key a str", lambda c: c.change_key(KEY.decode()), TypeError),
    ("change_key: strided memoryview", lambda c: c.change_key(memoryview(KEY * 2)[::2]), TypeError),
]


@pytest.mark.parametrize("call,exception", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refused_before_anything_is_sent(card, call, exception):
    with pytest.raises(exception):
        call(card)


@pytest.mark.parametrize("rnd_a,exception", [(b"1234567", ValueError), (bytes(9), ValueError), ("12345678", TypeError),
                                             (12345678, TypeError)])
def test_finish_checks_rnd_a_before_sending(card, rnd_a, exception):
    challenge = zelta_ulc.Challenge(card, _native.UlcAuthContext(), _native.Block8())
    with pytest.raises(exception):
        challenge.finish(rnd_a)
    challenge._ctx = None


DIVERSIFY = [
    ("master 15 bytes", (KEY[:15], bytes(7)), ValueError),
    ("master a str", ("x" * 16, bytes(7)), TypeError),
    ("uid 4 bytes", (KEY, bytes(4)), ValueError),
    ("uid 10 bytes", (KEY, bytes(10)), ValueError),
    ("uid a str", (KEY, "04E15C229A3B80"), TypeError),
    ("data 9 bytes", (KEY, bytes(7), bytes(9)), ValueError),
    ("data a str", (KEY, bytes(7), "abc"), TypeError),
]


@pytest.mark.parametrize("args,exception", [c[1:] for c in DIVERSIFY], ids=[c[0] for c in DIVERSIFY])
def test_diversify_checks_its_input(monkeypatch, args, exception):
    monkeypatch.setattr(_native, "_libs", NothingMayBeCalled())
    with pytest.raises(exception):
        zelta_ulc.diversify(*args)


@pytest.mark.parametrize("reader,exception", [(None, TypeError), (b"emu", TypeError), ("", ValueError),
                                              ("emu\0x", ValueError)])
def test_open_checks_the_name(monkeypatch, reader, exception):
    monkeypatch.setattr(_native, "_libs", NothingMayBeCalled())
    with pytest.raises(exception):
        zelta_ulc.open(reader)
