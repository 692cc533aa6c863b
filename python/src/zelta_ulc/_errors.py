"""The exceptions: one per failed status, with the sentence ulc prints for it."""

from __future__ import annotations

from . import _status_text

# The statuses a caller handles on their own (numbers from zelta_mifulc_ex.h and
# driver/zeltacore_status.h; the names come from the generated table).
ULC_ERR_AUTH_REFUSED = -4
ZELTACORE_NAK = -22
ZELTACORE_ERR_NO_CARD = -106
ZELTACORE_ERR_BUSY = -109
ZELTACORE_ERR_READER_BUSY = -113
ZELTACORE_ERR_CARD_REMOVED = -114
# The card work's own (python/facade/zelta_ulc_core.h).
ZELTA_ULC_CORE_ERR_INPUT = -303
ZELTA_ULC_CORE_ERR_JOURNAL = -310


def status_name(status: int) -> str:
    """The status's constant name, e.g. "ULC_ERR_AUTH_REFUSED"; "unknown status" for others."""
    entry = _status_text.STATUSES.get(status)
    return entry[0] if entry else _status_text.UNKNOWN_NAME


# Where ulc's sentence would mislead a Python caller: the program calling is theirs, not ulc, and
# a card that refused a command stays silent until it is selected again.
_PYTHON_SENTENCES: dict[int, str] = {
    -248: "no buffer was passed; this is a bug in zelta_ulc",
    -105: "the driver was called wrongly; this is a bug in zelta_ulc",
    -104: "the reader is not open: the handle was closed, or is stale (left from a reader closed before)",
    -101: "the card did not answer: after a refusal (Refused) it stops answering until it is selected "
          "again, and select_again() resumes; otherwise it may have left the field or lost power",
}


def status_sentence(status: int) -> str:
    """The sentence ulc prints for the status (reworded where ulc's would mislead from Python)."""
    if status in _PYTHON_SENTENCES:
        return _PYTHON_SENTENCES[status]
    entry = _status_text.STATUSES.get(status)
    return entry[1] if entry else _status_text.UNKNOWN_SENTENCE


class Error(Exception):
    """A call failed with a status of the library or the driver.

    ``status`` is the negative value, ``name`` its constant's name, ``sentence`` what ulc prints
    for it, and ``detail`` the driver's own reason when it gave one (opening a reader). ``str()``
    reads as ulc's "-4 ULC_ERR_AUTH_REFUSED: the card refused ..." line.

    A failure of the card work (replace_key, the NDEF calls, audit, personalise) also has
    ``what``, ulc's sentence for what went wrong and what the card holds now, which ``str()`` is
    then (with the status's number and name after it when the sentence does not say them), and ``lines``, all of ulc's lines about it. ``key_change`` is the KeyChange of a key
    change that failed (its ``holds`` says which key the card holds), else None. Never holds a key.
    """

    def __init__(self, status: int, name: str, detail: str | None = None, what: str | None = None,
                 lines: tuple[str, ...] = (), key_change: object = None) -> None:
        self.status = int(status)
        self.name = name
        self.sentence = status_sentence(self.status)
        self.detail = detail
        self.what = what
        self.lines = tuple(lines)
        self.key_change = key_change
        message = f"{self.status} {name}: {self.sentence}"
        if detail:
            message += f" (driver: {detail})"
        if what:
            # ulc's sentence for the failure often names the status already.
            message = what if f"{self.status} {name}" in what else f"{what} [{self.status} {name}]"
        super().__init__(message)

    def __reduce__(self):
        return (type(self), (self.status, self.name, self.detail, self.what, self.lines, self.key_change))


class AuthenticationRefused(Error):
    """The card refused the reader's answer in the authentication: the key is probably wrong.
    The card then needs to be selected again, which authenticate() does by itself."""


class Refused(Error):
    """The card answered NAK: the page does not exist, is locked, or needs authentication first.
    The card answers nothing more until it is selected again (Card.select_again())."""


class CardRemoved(Error):
    """The card left the reader's field after the reader was opened."""


class NoCard(Error):
    """No card in the reader's field, or it could not be selected."""


class ReaderBusy(Error):
    """Another program holds the reader, or kept the card image locked for the whole wait;
    nothing was sent and nothing changed: try again later."""


class InputRefused(Error, ValueError):
    """The card work refused its input before anything was written to the card: a new key equal
    to the card's up to the DES parity bits, bytes that are no NDEF message, a recipe with a
    mistake. ``what`` says which."""


class JournalError(Error):
    """The journal could not be opened (another run holds it, or it is not a journal), or did not
    take the card's line; in that case ``outcome`` is what became of the card, else None."""

    outcome: object = None


_CLASSES: dict[int, type[Error]] = {
    ULC_ERR_AUTH_REFUSED: AuthenticationRefused,
    ZELTACORE_NAK: Refused,
    ZELTACORE_ERR_CARD_REMOVED: CardRemoved,
    ZELTACORE_ERR_NO_CARD: NoCard,
    ZELTACORE_ERR_READER_BUSY: ReaderBusy,
    ZELTACORE_ERR_BUSY: ReaderBusy,
    ZELTA_ULC_CORE_ERR_INPUT: InputRefused,
    ZELTA_ULC_CORE_ERR_JOURNAL: JournalError,
}


def error_for(status: int, detail: str | None = None, what: str | None = None,
              lines: tuple[str, ...] = (), key_change: object = None) -> Error:
    """The exception for a failed status: its own class where a caller handles it, else Error."""
    return _CLASSES.get(status, Error)(status, status_name(status), detail, what, lines, key_change)


def check(status: int, detail: str | None = None) -> None:
    """Raises the status's exception unless it is 0."""
    if status != 0:
        raise error_for(status, detail)
