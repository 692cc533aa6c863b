"""Checking arguments before anything is sent, and copying secrets into buffers that are wiped."""

from __future__ import annotations

import ctypes

BytesLike = bytes | bytearray | memoryview


def byte_count(value: object, what: str) -> int:
    """The size of a bytes-like argument; TypeError for anything else."""
    if isinstance(value, (bytes, bytearray)):
        return len(value)
    if isinstance(value, memoryview):
        if not value.contiguous:
            raise TypeError(f"{what} must be a contiguous buffer")
        return value.nbytes
    raise TypeError(f"{what} must be bytes, bytearray or memoryview, not {type(value).__name__}")


def fixed(value: object, what: str, size: int, ctype):
    """A new ctypes buffer `ctype` holding exactly `size` bytes of `value`. The caller wipes it.
    The message of an error says the sizes, never the content."""
    n = byte_count(value, what)
    if n != size:
        raise ValueError(f"{what} must be {size} bytes, not {n}")
    return ctype.from_buffer_copy(value)  # type: ignore[arg-type]


def page_number(page: object) -> int:
    """A page number as the library takes it (0 to 255; the card refuses pages it does not have)."""
    if isinstance(page, bool) or not isinstance(page, int):
        raise TypeError(f"page must be an int, not {type(page).__name__}")
    if not 0 <= page <= 0xFF:
        raise ValueError(f"page must be 0 to 255, not {page}")
    return page


def wipe(buffer) -> None:
    """Overwrites a ctypes buffer with zeros."""
    ctypes.memset(ctypes.addressof(buffer), 0, ctypes.sizeof(buffer))
