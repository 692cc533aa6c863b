"""Keys as the card work takes them: a card's own key, or a master key that each card's key is
derived from (ulc's ``div:`` keys)."""

from __future__ import annotations

import ctypes

from . import _args, _native

_MAX_DIV_DATA = 8  # AN10922 for 2TDEA takes at most 15 bytes: the 7 of the UID and 8 more


class DiversifiedKey:
    """A per-card key, as ulc's ``div:SOURCE`` with ``--div-data``: each card's key is derived from
    the 16-byte `master` key, the card's UID and at most 8 bytes of `data`, after NXP's AN10922
    for two-key triple-DES. The same key as ``zelta_ulc.diversify(master, card.uid, data)``.

    Pass it where a key goes in Card.replace_key(), Card.write_ndef(protect_with=...): the card's
    UID is read once there and both keys of the change are derived from it. The master key never
    appears in a repr or a message."""

    __slots__ = ("_master", "_data")

    def __init__(self, master: bytes, data: bytes = b"") -> None:
        n = _args.byte_count(master, "master")
        if n != 16:
            raise ValueError(f"master must be 16 bytes, not {n}")
        d = _args.byte_count(data, "data")
        if d > _MAX_DIV_DATA:
            raise ValueError(f"data must be at most {_MAX_DIV_DATA} bytes (15 with the UID), not {d}")
        self._master = bytes(master)
        self._data = bytes(data)

    def __repr__(self) -> str:
        return f"<zelta_ulc.DiversifiedKey, master key hidden, {len(self._data)} byte(s) of data>"

    @property
    def data(self) -> bytes:
        """The diversification data after the UID."""
        return self._data

    def for_card(self, uid: bytes) -> bytes:
        """The key of the card with this 7-byte UID (zelta_ulc.diversify)."""
        from ._card import diversify  # the card module imports this one
        return diversify(self._master, uid, self._data)


def core_key(value: object, what: str) -> _native.CoreKey:
    """A new ZeltaUlcCoreKey for a 16-byte key or a DiversifiedKey; the caller wipes it. Errors
    say sizes and types, never the content."""
    out = _native.CoreKey()
    if isinstance(value, DiversifiedKey):
        ctypes.memmove(out.key, value._master, 16)
        out.derive = 1
        out.data_len = len(value._data)
        ctypes.memmove(out.data, value._data, len(value._data))
        return out
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{what} must be a 16-byte key (bytes, bytearray or memoryview) or a "
                        f"zelta_ulc.DiversifiedKey, not {type(value).__name__}")
    buffer = _args.fixed(value, what, 16, _native.Key16)
    try:
        ctypes.memmove(out.key, buffer, 16)
    finally:
        _args.wipe(buffer)
    return out
