"""The core facade's C edges, called through ctypes as the package calls it: answers that do not
fit, malformed arguments. (What the calls do is tested through the package's names.)"""

from __future__ import annotations

import ctypes
import json

import pytest

import zelta_ulc
from zelta_ulc import _native

MESSAGE = bytes.fromhex("D1010A55036E666370792E6F7267")  # a URI record, ndeflib's tests/test_uri.py


def work():
    return _native.libraries().work


@pytest.mark.parametrize("size, left", [(1, b""), (3, b"{}"), (20, b"{}")])
def test_an_answer_that_does_not_fit_says_so(size: int, left: bytes):
    out = ctypes.create_string_buffer(size)
    assert work().zelta_ulc_core_ndef_parse(MESSAGE, len(MESSAGE), out, size) == -302
    assert out.value == left


def test_no_answer_buffer_is_an_argument_error():
    assert work().zelta_ulc_core_ndef_parse(MESSAGE, len(MESSAGE), None, 0) == -301


@pytest.mark.parametrize("derive, data_len", [(2, 0), (1, 9)], ids=["derive 2", "9 bytes of data"])
def test_a_malformed_key_struct_is_refused_before_the_card_is_asked(derive: int, data_len: int):
    key = _native.CoreKey(derive=derive, data_len=data_len)
    good = _native.CoreKey()
    out = ctypes.create_string_buffer(4096)
    with zelta_ulc.open() as card:
        status = work().zelta_ulc_core_replace_key(card._handle, ctypes.byref(good), ctypes.byref(key), out, len(out))
        assert status == -301 and "malformed" in json.loads(out.value)["error"]
        card.authenticate()  # nothing was sent: the factory key opens it


def test_a_null_key_is_refused():
    out = ctypes.create_string_buffer(4096)
    with zelta_ulc.open() as card:
        assert work().zelta_ulc_core_replace_key(card._handle, None, None, out, len(out)) == -301
