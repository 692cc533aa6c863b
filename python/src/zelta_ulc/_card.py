"""A card in an open reader, its split authentication, and key diversification."""

from __future__ import annotations

import ctypes
import os
import secrets
import threading

from . import _args, _errors, _native, _ndef, _work

FACTORY_KEY: bytes = b"IEMKAERB!NACUOYF"
"""The key every card leaves the factory with (K1 then K2, as the library takes keys)."""

_UID_PAGE = 0x00
_MAX_DIV_DATA = 8  # AN10922 for 2TDEA takes at most 15 bytes: the 7 of the UID and 8 more


class Card:
    """A card in an open reader; made by zelta_ulc.open().

    Use it in a ``with`` block, or call close(). One Card may be shared between threads (its
    calls take turns); different Cards run in parallel. A failed call raises zelta_ulc.Error or
    one of its subclasses; wrong arguments raise TypeError or ValueError before anything is
    sent, and so does any call on a closed Card (ValueError).

    Keys: the key arguments are copied into ctypes buffers that are zeroed as soon as the call
    returns, and no key ever appears in a repr, an exception or a log line (the package logs
    nothing). Python cannot wipe an immutable ``bytes`` object: a key passed as ``bytes`` stays in
    memory until the interpreter reuses it. Pass a ``bytearray`` and clear it yourself
    (``key[:] = bytes(len(key))``) to keep that copy short-lived too.
    """

    def __init__(self, handle: int, reader: str) -> None:
        """Internal: zelta_ulc.open() makes Cards."""
        self._handle: int | None = handle
        self._reader = reader
        self._uid: bytes | None = None
        self._lock = threading.RLock()

    def __repr__(self) -> str:
        return f"<zelta_ulc.Card {self._reader!r} {'open' if self._handle is not None else 'closed'}>"

    def __enter__(self) -> Card:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_handle", None) is not None:
                self.close()
        except Exception:  # at interpreter exit the libraries may be gone already
            pass

    @property
    def reader(self) -> str:
        """The reader's name, as it was opened."""
        return self._reader

    def _open_handle(self) -> int:
        if self._handle is None:
            raise ValueError("the card's reader is closed")
        return self._handle

    @property
    def uid(self) -> bytes:
        """The card's 7-byte UID (pages 0 and 1 without their check bytes), read once and kept:
        the driver checks at every re-selection that the card is still the one opened."""
        with self._lock:
            if self._uid is None:
                pages = self.read(_UID_PAGE)
                self._uid = pages[0:3] + pages[4:8]
            return self._uid

    def read(self, page: int) -> bytes:
        """The 16 bytes of four pages from `page` on (the card rolls over past its last page).

        Raises Refused when the card refuses (a page it does not have, or a protected one
        before authenticate())."""
        page = _args.page_number(page)
        with self._lock:
            handle = self._open_handle()
            out = _native.Page16()
            try:
                _errors.check(_native.libraries().ulc.ZELTAx_MifUlC_Read(handle, page, out))
                return bytes(out)
            finally:
                _args.wipe(out)

    def write(self, page: int, data: bytes) -> None:
        """Writes `data` from `page` on: 4 bytes write one page, 16 bytes four (in rising order).

        Four pages stop at the first that fails, and the pages before it stay written; the
        exception does not say how many were. Lock, OTP and counter bits can never be cleared
        again: the card ORs them in. Raises Refused on a locked or protected page."""
        page = _args.page_number(page)
        n = _args.byte_count(data, "data")
        if n not in (4, 16):
            raise ValueError(f"data must be 4 bytes (one page) or 16 (four pages), not {n}")
        buffer = _args.fixed(data, "data", n, _native.Page4 if n == 4 else _native.Page16)
        with self._lock:
            handle = self._open_handle()
            ulc = _native.libraries().ulc
            try:
                write = ulc.ZELTAx_MifUlC_Write4 if n == 4 else ulc.ZELTAx_MifUlC_Write
                _errors.check(write(handle, page, buffer))
            finally:
                _args.wipe(buffer)  # pages 0x2C to 0x2F take key bytes

    def authenticate(self, key: bytes = FACTORY_KEY) -> None:
        """Selects the card again and runs the three-pass mutual authentication with the
        16-byte `key` (K1 then K2). Raises AuthenticationRefused for a wrong key."""
        buffer = _args.fixed(key, "key", 16, _native.Key16)
        try:
            with self._lock:
                handle = self._open_handle()
                _errors.check(_native.libraries().ulc.ZELTAx_MifUlC_Authenticate(handle, buffer))
        finally:
            _args.wipe(buffer)

    def begin_authentication(self, key: bytes) -> Challenge:
        """The first half of the authentication, with the 16-byte `key`: sends AUTHENTICATE and
        keeps the card's challenge. Challenge.finish() sends the answer. The card is not selected
        again first (authenticate() does that; call select_again() if needed)."""
        buffer = _args.fixed(key, "key", 16, _native.Key16)
        ctx = _native.UlcAuthContext()
        rnd_b = _native.Block8()
        try:
            with self._lock:
                handle = self._open_handle()
                libs = _native.libraries()
                libs.support.zelta_ulc_support_prepare_context(ctypes.byref(ctx), buffer)
                _args.wipe(buffer)
                status = libs.ulc.ZELTAx_MifUlC_AuthenticateStep1(handle, ctypes.byref(ctx), rnd_b)
                _errors.check(status)
        except BaseException:
            _args.wipe(ctx)
            _args.wipe(rnd_b)
            raise
        finally:
            _args.wipe(buffer)
        return Challenge(self, ctx, rnd_b)

    def change_key(self, new_key: bytes) -> None:
        """Writes the 16-byte `new_key` into the key pages (needs authentication first when the
        key pages are protected). The card uses it from its next selection on.

        The four pages are written one by one: a failure part-way can leave a mixed key on the
        card (some pages old, some new), which the exception cannot say; replace_key() is the
        change that finds out which key the card holds and finishes one cut short."""
        buffer = _args.fixed(new_key, "new_key", 16, _native.Key16)
        try:
            with self._lock:
                handle = self._open_handle()
                _errors.check(_native.libraries().ulc.ZELTAx_MifUlC_ChangeKey(handle, buffer))
        finally:
            _args.wipe(buffer)

    def replace_key(self, new_key, *, current_key) -> _work.KeyChange:
        """Changes the card's key from `current_key` to `new_key` as ``ulc change-key`` does: it
        authenticates, writes the key, re-selects the card and authenticates with the new key.
        When the current key is refused, the new key and the mixes a change cut short leaves are
        tried, so that calling it again finishes a change that a pulled card or a killed process
        interrupted; a card that leaves the field is waited for (5 s) and told from another card
        by its UID. Each key is 16 bytes or a DiversifiedKey (derived from the card's UID). It
        starts from a fresh selection, as ulc does, so an earlier authenticate() ends.

        Returns a KeyChange whose ``state`` is "done", "already done" or "finished". Raises
        InputRefused (nothing sent or written) when the new key equals the current one up to the
        DES parity bits, AuthenticationRefused when the card accepts none of the keys (nothing
        written), CardRemoved when it left and did not come back, and Error otherwise; the
        exception's ``key_change.holds`` then says which key the card holds, and ``lines`` what
        ulc would print. The card is left authenticated with the key it holds, when one was found."""
        with self._lock:
            return _work.replace_key(self._open_handle(), new_key, current_key)

    def read_ndef(self) -> list[_ndef.Record]:
        """The records of the card's NDEF message, as a phone reads them (pages 2 to 0x28; an
        empty message gives []). Raises Error ZELTA_ULC_CORE_ERR_NOT_FORMATTED for a card without a
        capability container, ..._MALFORMED_TAG for a data area or message a reader cannot parse,
        and Refused when the pages are read-protected (authenticate() first)."""
        with self._lock:
            return _ndef.read_ndef(self._open_handle())

    def write_ndef(self, message, *, protect_with=None, current_key=None) -> _ndef.NdefWrite:
        """Writes an NDEF message into the card's tag, as ``ulc ndef write`` does: only the pages
        that change, the length last, so that a card pulled at any moment holds the old message,
        an empty one or the new one. `message` is the bytes of an NDEF message (what ndeflib's
        message_encoder yields) or a list of UriRecord, TextRecord and MimeRecord.

        The tag must be formatted (``ulc ndef format``); a protected tag needs authenticate()
        first. With `protect_with` (a 16-byte key or a DiversifiedKey), the one safe step of
        ``ulc ndef write --protect``: the message, then writing protected from page 3 on (AUTH1
        write-only, AUTH0 = 0x03; reading stays free), then the resumable key change from
        `current_key` (default: the factory key) to `protect_with`, then a look at the tag without
        a key; each stage writes only what is not there yet, so calling it again finishes it. It
        starts from a fresh selection, as the key change does.

        Raises InputRefused for bytes that are no NDEF message and Error ZELTA_ULC_CORE_ERR_TOO_BIG
        for a message longer than the 142 bytes a card holds (nothing sent), Error
        ZELTA_ULC_CORE_ERR_NOT_FORMATTED, ..._READ_ONLY_TAG or ..._MALFORMED_TAG (nothing written),
        and the card's Error otherwise, with ``what`` saying what the card holds now."""
        if protect_with is None and current_key is not None:
            raise ValueError("current_key goes with protect_with")
        data = _ndef.message_bytes(message)
        with self._lock:
            return _ndef.write_ndef(self._open_handle(), data, protect_with,
                                    FACTORY_KEY if current_key is None else current_key)

    def audit(self, keys=()) -> list[_work.Finding]:
        """Audits the card as ``ulc audit`` does, with READs and authentications only (nothing is
        written): what it gives to anyone, which key opens it (the factory key and the published
        defaults first, then `keys`, a list of 16-byte keys and DiversifiedKeys (tried as this
        card's key), each named by its place such as "keys[0]", never shown), and what it gives
        with that key. It starts from a fresh selection, so an earlier authenticate() ends. The
        findings, the most severe first. The card may be left as a refused authentication leaves
        it: select_again() before reading."""
        with self._lock:
            return _work.audit(self._open_handle(), keys)

    def select_again(self) -> None:
        """Selects the card again: it ends an authentication and clears a NAK's silence."""
        with self._lock:
            handle = self._open_handle()
            _errors.check(_native.libraries().core.ZELTAx_A_SelectAgain(handle, 0, 0))

    def close(self) -> None:
        """Closes the reader; calling it again does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                _errors.check(_native.libraries().core.ZELTAx_A_Close(handle))


class Challenge:
    """The card's challenge between the two halves of a split authentication.

    It holds the expanded key and the card's RndB in ctypes buffers, which finish() clears (and
    so does the garbage collector for a Challenge never finished). Use it once."""

    def __init__(self, card: Card, ctx: _native.UlcAuthContext, rnd_b) -> None:
        """Internal: Card.begin_authentication() makes Challenges."""
        self._card = card
        self._ctx: _native.UlcAuthContext | None = ctx
        self._rnd_b = rnd_b

    def __repr__(self) -> str:
        return f"<zelta_ulc.Challenge {'pending' if self._ctx is not None else 'finished'}>"

    def __del__(self) -> None:
        self._clear()

    def _clear(self) -> None:
        if getattr(self, "_ctx", None) is not None:
            _args.wipe(self._ctx)
            _args.wipe(self._rnd_b)
            self._ctx = None

    def finish(self, rnd_a: bytes | None = None) -> None:
        """The second half: sends the answer built from the 8-byte `rnd_a` (when None, 8 bytes
        from Python's `secrets`, the operating system's generator) and checks the card's proof.

        Raises AuthenticationRefused when the card refuses (wrong key), Error
        ULC_ERR_CARD_PROOF when the card cannot prove the key, and ValueError when this
        challenge was finished already."""
        if rnd_a is None:
            buffer = _native.Block8.from_buffer_copy(secrets.token_bytes(8))
        else:
            buffer = _args.fixed(rnd_a, "rnd_a", 8, _native.Block8)
        try:
            with self._card._lock:
                if self._ctx is None:
                    raise ValueError("this challenge was finished already; begin a new authentication")
                handle = self._card._open_handle()
                status = _native.libraries().ulc.ZELTAx_MifUlC_AuthenticateStep2(
                    handle, ctypes.byref(self._ctx), self._rnd_b, buffer)
                self._clear()
                _errors.check(status)
        finally:
            _args.wipe(buffer)


def open(reader: str = "emu") -> Card:  # noqa: A001 - the package's verb, as in zelta_ulc.open
    """Opens a reader by the names that ``ulc --reader`` takes and returns its Card.

    ``emu`` (a factory card in memory), ``emu:PATH`` (a card image file; the driver creates a
    factory card at a missing PATH), ``pcsc`` (the first PC/SC reader holding a card),
    ``pcsc:NAME``, and ``nfc`` / ``nfc:CONNSTRING`` where the driver has libnfc. Raises Error
    (NoCard, ReaderBusy, ...) with the driver's reason in ``detail``."""
    if not isinstance(reader, str):
        raise TypeError(f"reader must be a str, not {type(reader).__name__}")
    if not reader or "\0" in reader:
        raise ValueError("reader must be a non-empty name without NUL characters")
    libs = _native.libraries()
    handle = _native.ReaderInstance()
    error = ctypes.create_string_buffer(256)
    status = libs.core.ZELTAx_A_Open(os.fsencode(reader), ctypes.byref(handle), error, len(error))
    if status != 0:
        raise _errors.error_for(status, error.value.decode(errors="replace") or None)
    return Card(handle.value, reader)


def diversify(master: bytes, uid: bytes, data: bytes = b"") -> bytes:
    """The card key derived from the 16-byte `master` key, the card's 7-byte `uid` and at most
    8 bytes of `data` after NXP's AN10922 for two-key triple-DES: the same key as ulc's
    ``div:`` keys, from the project's own code (its support library). Parity bits as computed.

    The result is a ``bytes`` object, which Python cannot wipe; the buffers on the way are."""
    master_buffer = _args.fixed(master, "master", 16, _native.Key16)
    try:
        uid_buffer = _args.fixed(uid, "uid", 7, _native.Uid7)
        n = _args.byte_count(data, "data")
        if n > _MAX_DIV_DATA:
            raise ValueError(f"data must be at most {_MAX_DIV_DATA} bytes (15 with the UID), not {n}")
        data_buffer = (ctypes.c_uint8 * max(n, 1)).from_buffer_copy(bytes(data) if n else b"\0")
        out = _native.Key16()
        try:
            if _native.libraries().support.zelta_ulc_support_diversify(
                    master_buffer, uid_buffer, ctypes.addressof(data_buffer), n, out) != 0:
                raise ValueError("the derivation refused its input")
            return bytes(out)
        finally:
            _args.wipe(out)
            _args.wipe(data_buffer)
    finally:
        _args.wipe(master_buffer)
