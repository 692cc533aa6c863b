"""The card work above the seven functions, through the core facade (libzelta_ulc_core): its calls,
and the results of the key change and the audit."""

from __future__ import annotations

import ctypes
import json
from dataclasses import dataclass

from . import _args, _errors, _keys, _native


@dataclass(frozen=True)
class KeyChange:
    """What a key change did, in the states ``ulc change-key`` reports.

    ``state``: "done" (the key was written, the card re-selected and the new key authenticated),
    "already done" (the card held the new key: nothing was written) or "finished" (the card held
    a mixed key that a change cut short leaves, and the change was completed); "failed" only on
    the KeyChange of an Error. ``found``: the key the card held at the start ("old", "new", a mix
    such as "new K1", or "none"); ``holds``: the one it holds now ("new" after success; after a
    failure also "old", a mix, "none", or "unknown" when the card stayed away or another came back;
    "unchecked" when nothing was written).
    ``lines``: what ulc prints about it. Never a key byte."""

    state: str
    found: str
    holds: str
    lines: tuple[str, ...]

    @classmethod
    def from_answer(cls, answer: dict) -> KeyChange:
        return cls(state=answer["state"], found=answer["found"], holds=answer["holds"],
                   lines=tuple(answer.get("lines", ())))


@dataclass(frozen=True)
class Finding:
    """One finding of Card.audit(): ``id`` stable for programs ("key.default", ...), ``severity``
    ("info", "low", "medium", "high"), ``text`` what was found and ``advice`` what to do ("" when
    nothing needs doing)."""

    id: str
    severity: str
    text: str
    advice: str


def call(function: str, *args) -> dict:
    """Calls a function of the core facade with an answer buffer after `args`; its answer as a
    dict, or the package's exception for its status, with ulc's sentences in ``what`` and ``lines``."""
    answer_buffer = _native.CoreAnswer()
    status = getattr(_native.libraries().work, function)(*args, answer_buffer, len(answer_buffer))
    try:
        answer = json.loads(answer_buffer.value.decode("utf-8", errors="replace") or "{}")
    except ValueError:
        answer = {}
    if status != 0:
        key = answer.get("key") if "key" in answer else answer if "state" in answer else None
        change = KeyChange.from_answer(key) if key else None
        lines = tuple(key.get("lines", ())) if key else ()
        error = _errors.error_for(status, what=answer.get("error"), lines=lines, key_change=change)
        error._answer = answer  # for the caller's own fields (personalise's outcome); holds no key
        raise error
    return answer


def replace_key(handle: int, new_key: object, current_key: object) -> KeyChange:
    """Card.replace_key's work on an open handle."""
    current = _keys.core_key(current_key, "current_key")
    try:
        new = _keys.core_key(new_key, "new_key")
        try:
            return KeyChange.from_answer(call("zelta_ulc_core_replace_key", handle, ctypes.byref(current),
                                              ctypes.byref(new)))
        finally:
            _args.wipe(new)
    finally:
        _args.wipe(current)


def audit(handle: int, keys: object) -> list[Finding]:
    """Card.audit's work on an open handle."""
    if isinstance(keys, (bytes, bytearray, memoryview, str)):
        raise TypeError("keys must be a list of 16-byte keys, not one key")
    given = list(keys)
    table = (_native.CoreKey * max(len(given), 1))()
    try:
        for i, key in enumerate(given):
            one = _keys.core_key(key, f"keys[{i}]")
            ctypes.memmove(ctypes.byref(table, i * ctypes.sizeof(one)), ctypes.byref(one), ctypes.sizeof(one))
            _args.wipe(one)
        answer = call("zelta_ulc_core_audit", handle, table, len(given))
    finally:
        _args.wipe(table)
    return [Finding(id=f["id"], severity=f["severity"], text=f["finding"], advice=f["advice"])
            for f in answer["findings"]]
