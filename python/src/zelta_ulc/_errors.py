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
    reads as ulc's "-4 ULC_ERR_AUTH_REFUSED: the card refused ..." line. Never holds a key.
    """

    def __init__(self, status: int, name: str, detail: str | None = None) -> None:
        self.status = int(status)
        self.name = name
        self.sentence = status_sentence(self.status)
        self.detail = detail
        message = f"{self.status} {name}: {self.sentence}"
        if detail:
            message += f" (driver: {detail})"
        super().__init__(message)

    def __reduce__(self):
        return (type(self), (self.status, self.name, self.detail))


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


_CLASSES: dict[int, type[Error]] = {
    ULC_ERR_AUTH_REFUSED: AuthenticationRefused,
    ZELTACORE_NAK: Refused,
    ZELTACORE_ERR_CARD_REMOVED: CardRemoved,
    ZELTACORE_ERR_NO_CARD: NoCard,
    ZELTACORE_ERR_READER_BUSY: ReaderBusy,
    ZELTACORE_ERR_BUSY: ReaderBusy,
}


def error_for(status: int, detail: str | None = None) -> Error:
    """The exception for a failed status: its own class where a caller handles it, else Error."""
    return _CLASSES.get(status, Error)(status, status_name(status), detail)


def check(status: int, detail: str | None = None) -> None:
    """Raises the status's exception unless it is 0."""
    if status != 0:
        raise error_for(status, detail)
