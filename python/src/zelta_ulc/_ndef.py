"""NDEF records: the three kinds the package writes, the records it reads, and messages to and
from bytes, all through the project's own encoder and parser (the card work's)."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass

from . import _args, _keys, _native, _work

_URI, _TEXT, _MIME = 1, 2, 3  # ZELTA_ULC_CORE_URI, _TEXT, _MIME


@dataclass(frozen=True)
class UriRecord:
    """A URI record to write (well-known type "U"); the longest standard prefix is abbreviated."""

    uri: str


@dataclass(frozen=True)
class TextRecord:
    """A text record to write (well-known type "T"), in UTF-8; `lang` an IANA language tag."""

    text: str
    lang: str = "en"


@dataclass(frozen=True)
class MimeRecord:
    """A MIME record to write: `type` as "type/subtype" (parameters allowed), `payload` as given."""

    type: str
    payload: bytes


WritableRecord = UriRecord | TextRecord | MimeRecord


@dataclass(frozen=True)
class Record:
    """A record as read: its type name format (``tnf``: 1 well-known, 2 MIME, 3 absolute URI, 4
    external, ...), ``type``, ``id`` and ``payload`` as bytes, and what it says where the package
    knows its kind (``kind``: "uri", "text", "mime" or "other"): ``uri`` for a URI record, ``text``
    and ``lang`` for a text record (UTF-16 texts converted), ``mime_type`` for a MIME record.
    ``problem`` says why a URI or text record could not be decoded."""

    tnf: int
    type: bytes
    id: bytes
    payload: bytes
    kind: str = "other"
    uri: str | None = None
    text: str | None = None
    lang: str | None = None
    mime_type: str | None = None
    problem: str | None = None


def records_from(answer: list[dict]) -> list[Record]:
    """The records of a core answer."""
    return [Record(tnf=r["tnf"], type=bytes.fromhex(r["type"]), id=bytes.fromhex(r["id"]),
                   payload=bytes.fromhex(r["payload"]), kind=r["kind"], uri=r.get("uri"), text=r.get("text"),
                   lang=r.get("lang"), mime_type=r.get("mime_type"), problem=r.get("problem"))
            for r in answer]


def _utf8(value: object, what: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    return value.encode("utf-8", errors="strict")


def encode_ndef(records: list[WritableRecord]) -> bytes:
    """The bytes of the NDEF message of `records`, in order, as ``ulc ndef write`` builds it.
    Raises InputRefused for a record that cannot be built (an empty URI, a bad language tag or MIME
    type) or a message longer than a card holds (142 bytes)."""
    if isinstance(records, (UriRecord, TextRecord, MimeRecord)) or not hasattr(records, "__iter__"):
        raise TypeError("records must be a list of UriRecord, TextRecord and MimeRecord")
    records = list(records)
    table = (_native.CoreRecord * max(len(records), 1))()
    for i, r in enumerate(records):
        entry = table[i]
        if isinstance(r, UriRecord):
            entry.kind, value = _URI, _utf8(r.uri, "UriRecord.uri")
        elif isinstance(r, TextRecord):
            entry.kind, value = _TEXT, _utf8(r.text, "TextRecord.text")
            lang = _utf8(r.lang, "TextRecord.lang")
            entry.lang, entry.lang_length = lang, len(lang)
        elif isinstance(r, MimeRecord):
            entry.kind, value = _MIME, _utf8(r.type, "MimeRecord.type")
            _args.byte_count(r.payload, "MimeRecord.payload")
            payload = bytes(r.payload)
            entry.payload, entry.payload_length = payload, len(payload)
        else:
            raise TypeError(f"records[{i}] must be a UriRecord, TextRecord or MimeRecord, not {type(r).__name__}")
        entry.value, entry.value_length = value, len(value)
    message = ctypes.create_string_buffer(1024)
    length = ctypes.c_size_t(0)
    _work.call("zelta_ulc_core_ndef_encode", table, len(records), message, len(message), ctypes.byref(length))
    return message.raw[:length.value]


def parse_ndef(message: bytes) -> list[Record]:
    """The records of the NDEF message `message`, parsed strictly (the whole of it, unchunked
    records); InputRefused says what is wrong with one that is not."""
    n = _args.byte_count(message, "message")
    answer = _work.call("zelta_ulc_core_ndef_parse", bytes(message), n)
    return records_from(answer["records"])


def message_bytes(message: object) -> bytes:
    """An NDEF message given as bytes, or as records to encode."""
    if isinstance(message, (bytes, bytearray, memoryview)):
        _args.byte_count(message, "message")
        return bytes(message)
    if isinstance(message, (list, tuple)):
        return encode_ndef(list(message))
    raise TypeError("message must be the bytes of an NDEF message or a list of UriRecord, TextRecord and "
                    f"MimeRecord, not {type(message).__name__}")


@dataclass(frozen=True)
class NdefWrite:
    """What Card.write_ndef() did: ``pages_written``, the page writes the message took (0: the card
    held it already); with protection also ``protection_written`` (False: the tag was protected
    already) and ``key_change``, the KeyChange to the tag's key."""

    pages_written: int
    protection_written: bool | None = None
    key_change: _work.KeyChange | None = None


def read_ndef(handle: int) -> list[Record]:
    """Card.read_ndef's work on an open handle."""
    return records_from(_work.call("zelta_ulc_core_ndef_read", handle)["records"])


def write_ndef(handle: int, message: bytes, protect_with: object, current_key: object) -> NdefWrite:
    """Card.write_ndef's work on an open handle: `message` already bytes."""
    if protect_with is None:
        answer = _work.call("zelta_ulc_core_ndef_write", handle, message, len(message), None, None)
        return NdefWrite(pages_written=answer["planned"])
    current = _keys.core_key(current_key, "current_key")
    try:
        new = _keys.core_key(protect_with, "protect_with")
        try:
            answer = _work.call("zelta_ulc_core_ndef_write", handle, message, len(message), ctypes.byref(current),
                                ctypes.byref(new))
        finally:
            _args.wipe(new)
    finally:
        _args.wipe(current)
    return NdefWrite(pages_written=answer["planned"], protection_written=answer["protection_written"],
                     key_change=_work.KeyChange.from_answer(answer["key"]))
