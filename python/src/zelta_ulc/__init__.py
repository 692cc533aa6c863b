"""zelta_ulc: MIFARE Ultralight C cards from Python, over the zelta_mifulc_ex library.

    import zelta_ulc
    with zelta_ulc.open("emu:card.bin") as card:
        card.authenticate(zelta_ulc.FACTORY_KEY)
        print(card.uid.hex(), card.read(4).hex())

Pure Python over ctypes: it loads the shared libraries zeltacore_ex (the reader driver),
zelta_mifulc_ex (the library) and zelta_ulc_support (the project's key diversification and
context preparation, kept apart so that the library exports only its seven functions) from
``ZELTA_ULC_LIB_DIR`` when set, else from beside the package, else through the system's loader.
"""

from ._card import FACTORY_KEY, Card, Challenge, diversify, open
from ._errors import AuthenticationRefused, CardRemoved, Error, NoCard, ReaderBusy, Refused
from ._readers import ReaderInfo, readers

__all__ = [
    "FACTORY_KEY", "Card", "Challenge", "diversify", "open", "readers", "ReaderInfo",
    "Error", "AuthenticationRefused", "Refused", "CardRemoved", "NoCard", "ReaderBusy",
]
__version__ = "1.0.0"

# Tracebacks and reprs name the public place, not the private module.
for _public in (Card, Challenge, ReaderInfo, Error, AuthenticationRefused, Refused, CardRemoved, NoCard, ReaderBusy):
    _public.__module__ = __name__
del _public
