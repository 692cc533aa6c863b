"""Personalising one card after a recipe, as ``ulc personalise`` does."""

from __future__ import annotations

import ctypes
import json
import os
from dataclasses import dataclass

from . import _args, _errors, _work


@dataclass(frozen=True)
class Outcome:
    """What became of the card: ``result`` is "issued", "already issued", "refused" (the card is
    not a blank of this batch) or "failed"; ``uid`` the card's 7-byte UID (None when it could not
    be read); ``key_version`` the recipe's; ``step`` the step that stopped a refused or failed card
    ("check", "data", "key", "verify", ...; None otherwise) and ``status`` its status (None when no
    status failed); ``reason`` a line for a person; ``recognised``: already issued, as seen on the
    card rather than in the journal; ``resumed``: the card held part of the recipe (pulled halfway
    before) and was finished. Never a key byte."""

    result: str
    uid: bytes | None
    key_version: int
    step: str | None
    status: int | None
    reason: str
    recognised: bool = False
    resumed: bool = False

    @property
    def ok(self) -> bool:
        """Issued now or before."""
        return self.result in ("issued", "already issued")

    @classmethod
    def from_answer(cls, a: dict) -> Outcome:
        return cls(result=a["result"], uid=bytes.fromhex(a["uid"]) if a["uid"] else None,
                   key_version=a["key_version"], step=a["step"] or None, status=a["status"],
                   reason=a["reason"], recognised=a["recognised"], resumed=a["resumed"])


def personalise(card, recipe: dict | str | os.PathLike, *, journal: str | os.PathLike | None = None) -> Outcome:
    """Personalises the card after `recipe`, as ``ulc personalise --recipe FILE`` does: what the
    card holds is read first and decides what is left to do, so a card pulled halfway is finished
    by the next call and a finished card is recognised and not written again.

    `recipe` is the recipe's path, or the recipe itself as a dict of the file's fields (relative
    ``file:`` key sources are then taken from the current folder; a key given as ``hex:`` stays in
    the dict, which Python cannot wipe: prefer ``file:`` or ``env:``). The recipe is checked in full
    before the card is touched: a mistake raises InputRefused naming the field.

    With `journal` (a path), the card is checked against that journal and its line appended, made
    durable before this returns; a journal another run holds, or one that is not a journal,
    raises JournalError. The outcome is returned whatever it is ("refused" and "failed" too);
    Errors are raised only for what stops the call itself."""
    from ._card import Card
    if not isinstance(card, Card):
        raise TypeError(f"card must be a zelta_ulc.Card, not {type(card).__name__}")
    journal_path = None if journal is None else os.fsencode(journal)
    if journal_path is not None and (not journal_path or b"\0" in journal_path):
        raise ValueError("journal must be a non-empty path without NUL characters")
    if isinstance(recipe, dict):
        try:
            text = bytearray(json.dumps(recipe).encode("utf-8"))
        except (TypeError, ValueError) as e:
            raise TypeError(f"recipe must hold only JSON values: {e}") from None
        buffer = (ctypes.c_char * max(len(text), 1)).from_buffer(text)
        folder = os.fsencode(os.getcwd())
        length = len(text)
    elif isinstance(recipe, (str, os.PathLike)):
        text, buffer, length = None, None, 0
        folder = os.fsencode(recipe)
        if not folder or b"\0" in folder:
            raise ValueError("recipe must be a non-empty path without NUL characters")
    else:
        raise TypeError(f"recipe must be a dict or a path, not {type(recipe).__name__}")
    try:
        with card._lock:
            handle = card._open_handle()
            try:
                answer = _work.call("zelta_ulc_core_personalise", handle, buffer, length, folder, journal_path)
            except _errors.JournalError as e:
                outcome = getattr(e, "_answer", {}).get("outcome")
                e.outcome = Outcome.from_answer(outcome) if outcome else None
                raise
    finally:
        if text is not None:
            _args.wipe(buffer)  # hex: keys may be in it
    return Outcome.from_answer(answer)

