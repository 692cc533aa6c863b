"""The readers that can be opened, each backend's listing in one place."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Callable

from . import _errors, _native

# ZELTACORE_SLOT_* and ZELTACORE_KIND_* of zeltacore_ex.h.
_SLOT_CARD = 1
_KINDS = {1: "acr122", 2: "part3", 3: "nfc"}
_OVERFLOW = -103  # ZELTACORE_ERR_OVERFLOW: more readers than the capacity
_NFC_UNAVAILABLE = -135  # ZELTACORE_ERR_NFC_UNAVAILABLE: a build without libnfc


@dataclass(frozen=True)
class ReaderInfo:
    """One reader: ``name`` as zelta_ulc.open() takes it (``pcsc:Virtual PCD 00 00``), ``kind``
    (``acr122`` for an ACR122U-class reader, ``part3`` for a PC/SC part 3 reader, ``nfc`` for a
    libnfc device (``nfc:pn532_uart:/dev/ttyUSB0``), ``unknown``
    when it could not be probed: no card, in use by another program, or neither kind), and the
    UID of the card in its field, or None."""

    name: str
    kind: str
    card_uid: bytes | None


def _listing(function: str, prefix: str) -> list[ReaderInfo]:
    """The readers of one of the driver's listings (ZELTAx_A_ListReaders, ZELTAx_A_ListNfcDevices),
    which look at the card in each."""
    core = _native.libraries().core
    capacity = 16
    while True:
        table = (_native.ZeltacoreReaderInfo * capacity)()
        count = ctypes.c_uint32(0)
        error = ctypes.create_string_buffer(256)
        status = getattr(core, function)(table, capacity, ctypes.byref(count), error, len(error))
        if status == _OVERFLOW and count.value > capacity:
            capacity = count.value  # readers were plugged in meanwhile: ask again with room for all
            continue
        if status == _NFC_UNAVAILABLE:
            return []
        _errors.check(status, error.value.decode(errors="replace") or None)
        break
    found = []
    for entry in table[:count.value]:
        uid = bytes(entry.uid[:entry.uid_length]) if entry.slot == _SLOT_CARD and entry.uid_length else None
        found.append(ReaderInfo(name=prefix + entry.name.decode(errors="replace"),
                                kind=_KINDS.get(entry.kind, "unknown"), card_uid=uid))
    return found


def _pcsc_readers() -> list[ReaderInfo]:
    return _listing("ZELTAx_A_ListReaders", "pcsc:")


def _nfc_devices() -> list[ReaderInfo]:
    return _listing("ZELTAx_A_ListNfcDevices", "nfc:")


# One listing per backend that has readers to list; another backend adds its function here.
LISTINGS: list[Callable[[], list[ReaderInfo]]] = [_pcsc_readers, _nfc_devices]


def readers() -> list[ReaderInfo]:
    """Every reader the driver can list (the PC/SC readers, then libnfc's devices), with the card in each.
    ``emu`` and ``emu:PATH`` are always there and not listed. A backend that cannot be asked is
    left out when another lists readers; when none lists any, its Error is raised
    (ZELTACORE_ERR_NO_SERVICE when pcscd is not running)."""
    found: list[ReaderInfo] = []
    failures: list[_errors.Error] = []
    for listing in LISTINGS:
        try:
            found.extend(listing())
        except _errors.Error as failure:
            failures.append(failure)
    if failures and not found:
        raise failures[0]
    return found
