"""The readers that can be opened, each backend's listing in one place."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Callable

from . import _errors, _native

# ZELTACORE_SLOT_* and ZELTACORE_KIND_* of zeltacore_ex.h.
_SLOT_CARD = 1
_KINDS = {1: "acr122", 2: "part3"}
_OVERFLOW = -103  # ZELTACORE_ERR_OVERFLOW: more readers than the capacity


@dataclass(frozen=True)
class ReaderInfo:
    """One reader: ``name`` as zelta_ulc.open() takes it (``pcsc:Virtual PCD 00 00``), ``kind``
    (``acr122`` for an ACR122U-class reader, ``part3`` for a PC/SC part 3 reader, ``unknown``
    when it could not be probed: no card, in use by another program, or neither kind), and the
    UID of the card in its field, or None."""

    name: str
    kind: str
    card_uid: bytes | None


def _pcsc_readers() -> list[ReaderInfo]:
    """The PC/SC readers, through ZELTAx_A_ListReaders (which looks at the card in each)."""
    core = _native.libraries().core
    capacity = 16
    while True:
        table = (_native.ZeltacoreReaderInfo * capacity)()
        count = ctypes.c_uint32(0)
        error = ctypes.create_string_buffer(256)
        status = core.ZELTAx_A_ListReaders(table, capacity, ctypes.byref(count), error, len(error))
        if status == _OVERFLOW and count.value > capacity:
            capacity = count.value  # readers were plugged in meanwhile: ask again with room for all
            continue
        _errors.check(status, error.value.decode(errors="replace") or None)
        break
    found = []
    for entry in table[:count.value]:
        uid = bytes(entry.uid[:entry.uid_length]) if entry.slot == _SLOT_CARD and entry.uid_length else None
        found.append(ReaderInfo(name="pcsc:" + entry.name.decode(errors="replace"),
                                kind=_KINDS.get(entry.kind, "unknown"), card_uid=uid))
    return found


# One listing per backend that has readers to list; another backend adds its function here.
LISTINGS: list[Callable[[], list[ReaderInfo]]] = [_pcsc_readers]


def readers() -> list[ReaderInfo]:
    """Every reader the driver can list (the PC/SC readers today), with the card in each.
    ``emu`` and ``emu:PATH`` are always there and not listed. Raises Error when a backend cannot
    be asked (ZELTACORE_ERR_NO_SERVICE when pcscd is not running)."""
    found: list[ReaderInfo] = []
    for listing in LISTINGS:
        found.extend(listing())
    return found
