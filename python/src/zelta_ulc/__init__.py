"""zelta_ulc: MIFARE Ultralight C cards from Python, over the zelta_mifulc_ex library.

    import zelta_ulc
    with zelta_ulc.open("emu:card.bin") as card:
        card.authenticate(zelta_ulc.FACTORY_KEY)
        print(card.uid.hex(), card.read(4).hex())

Beyond the seven functions, the card work of ``ulc``: Card.replace_key() (the key change that
survives a pulled card), Card.read_ndef() and Card.write_ndef(), Card.audit(), and
zelta_ulc.personalise().

Pure Python over ctypes: it loads the shared libraries zeltacore_ex (the reader driver),
zelta_mifulc_ex (the library), zelta_ulc_support (the project's key diversification and
context preparation, kept apart so that the library exports only its seven functions) and
zelta_ulc_core (the card work of ulc, behind a small C facade) from ``ZELTA_ULC_LIB_DIR`` when
set, else from beside the package, else through the system's loader.
"""

from ._card import FACTORY_KEY, Card, Challenge, diversify, open
from ._errors import (AuthenticationRefused, CardRemoved, Error, InputRefused, JournalError, NoCard, ReaderBusy,
                      Refused)
from ._keys import DiversifiedKey
from ._ndef import MimeRecord, NdefWrite, Record, TextRecord, UriRecord, encode_ndef, parse_ndef
from ._personalise import Outcome, personalise
from ._readers import ReaderInfo, readers
from ._work import Finding, KeyChange

__all__ = [
    "FACTORY_KEY", "Card", "Challenge", "diversify", "open", "readers", "ReaderInfo",
    "DiversifiedKey", "KeyChange", "Finding", "personalise", "Outcome",
    "Record", "UriRecord", "TextRecord", "MimeRecord", "NdefWrite", "encode_ndef", "parse_ndef",
    "Error", "AuthenticationRefused", "Refused", "CardRemoved", "NoCard", "ReaderBusy", "InputRefused",
    "JournalError",
]
__version__ = "1.0.0"

# Tracebacks and reprs name the public place, not the private module.
for _public in (Card, Challenge, ReaderInfo, DiversifiedKey, KeyChange, Finding, Outcome, Record, UriRecord,
                TextRecord, MimeRecord, NdefWrite, Error, AuthenticationRefused, Refused, CardRemoved, NoCard,
                ReaderBusy, InputRefused, JournalError):
    _public.__module__ = __name__
del _public
