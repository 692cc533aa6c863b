"""NDEF from Python: messages to and from bytes, and Card.read_ndef / write_ndef on card images."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import zelta_ulc
from zelta_ulc import MimeRecord, TextRecord, UriRecord

TAG_KEY = bytes.fromhex("0F1E2D3C4B5A69788796A5B4C3D2E1F0")
CC_PAGE, FIRST_DATA_PAGE = 0x03, 0x04
# The capability container of a formatted card (version 1.0, 144 bytes of data area, free access)
# and an empty NDEF message TLV with the terminator after it.
CC = bytes.fromhex("E1101200")
EMPTY_TLV = bytes.fromhex("0300FE00")

# Messages as published in ndeflib's test suite (nfcpy/ndeflib, tests/test_uri.py and
# tests/test_text.py), the bytes its message_encoder yields: encoded here and parsed back.
PUBLISHED = [
    ("D1010A55036E666370792E6F7267", [UriRecord("http://nfcpy.org")]),
    ("91010A55036E666370792E6F7267" "51010A55046E666370792E6F7267",
     [UriRecord("http://nfcpy.org"), UriRecord("https://nfcpy.org")]),
    ("D101115500736D74703A2F2F6E666370792E6F7267", [UriRecord("smtp://nfcpy.org")]),
    ("D101075402656E54455854", [TextRecord("TEXT", "en")]),
    ("9101075402656E54585431" "5101075402656E54585432", [TextRecord("TXT1"), TextRecord("TXT2")]),
]


@pytest.fixture
def tag(image: Path) -> Path:
    """A card image formatted for NDEF (as ulc ndef format leaves it), holding an empty message."""
    with zelta_ulc.open(f"emu:{image}") as card:
        card.write(FIRST_DATA_PAGE, EMPTY_TLV)
        card.write(CC_PAGE, CC)
    return image


@pytest.mark.parametrize("encoded, records", PUBLISHED, ids=[h[:14] for h, _ in PUBLISHED])
def test_messages_as_published(encoded: str, records):
    message = bytes.fromhex(encoded)
    assert zelta_ulc.encode_ndef(records) == message
    parsed = zelta_ulc.parse_ndef(message)
    assert [r.uri if r.kind == "uri" else r.text for r in parsed] == \
        [r.uri if isinstance(r, UriRecord) else r.text for r in records]


@pytest.mark.parametrize("payload, text, lang", [
    ("02656E48656C6C6F", "Hello", "en"),
    ("82656EFFFE480065006C006C006F00", "Hello", "en"),  # UTF-16 with its byte order mark
    ("02656CCE94", "\u0394", "el"),
], ids=["UTF-8", "UTF-16", "greek"])
def test_text_payloads_as_published(payload: str, text: str, lang: str):
    """Text record payloads of ndeflib's tests/test_text.py, wrapped in a record of their own."""
    body = bytes.fromhex(payload)
    (record,) = zelta_ulc.parse_ndef(bytes([0xD1, 0x01, len(body)]) + b"T" + body)
    assert (record.kind, record.text, record.lang) == ("text", text, lang)


def test_a_record_with_an_id_and_a_mime_record():
    # MB ME SR IL, TNF 4 (external): type "ex.com:t", ID "id1", payload 01 02.
    external = bytes([0xDC, 8, 2, 3]) + b"ex.com:t" + b"id1" + b"\x01\x02"
    (r,) = zelta_ulc.parse_ndef(external)
    assert (r.tnf, r.type, r.id, r.payload, r.kind) == (4, b"ex.com:t", b"id1", b"\x01\x02", "other")
    (m,) = zelta_ulc.parse_ndef(zelta_ulc.encode_ndef([MimeRecord("text/plain", b"hi")]))
    assert (m.tnf, m.type, m.payload, m.kind, m.mime_type) == (2, b"text/plain", b"hi", "mime", "text/plain")


@pytest.mark.parametrize("message, error", [
    (bytes.fromhex("150000160000560000"), "message-begin"),  # ndeflib's "MB flag not set in first record"
    (bytes.fromhex("D1010A55036E66"), None),  # cut short
    (b"\x00", None),
], ids=["no MB", "cut short", "one byte"])
def test_malformed_messages_are_refused(message: bytes, error: str | None):
    with pytest.raises(zelta_ulc.InputRefused) as refused:
        zelta_ulc.parse_ndef(message)
    assert refused.value.what
    if error:
        assert error in refused.value.what


@pytest.mark.parametrize("records", [[UriRecord("")], [TextRecord("x", "")], [MimeRecord("plain", b"")]],
                         ids=["empty URI", "no language", "MIME type without a slash"])
def test_records_that_cannot_be_built(records):
    with pytest.raises(zelta_ulc.InputRefused):
        zelta_ulc.encode_ndef(records)


def test_write_then_read_on_a_card_image(tag: Path, ulc_tool: str):
    records = [UriRecord("https://example.com/card"), TextRecord("Grüezi", "de-CH"), MimeRecord("application/x-z", b"\0\1")]
    with zelta_ulc.open(f"emu:{tag}") as card:
        written = card.write_ndef(records)
        assert written.pages_written > 0 and written.key_change is None
        read = card.read_ndef()
        assert [r.kind for r in read] == ["uri", "text", "mime"]
        assert read[0].uri == "https://example.com/card"
        assert (read[1].text, read[1].lang) == ("Grüezi", "de-CH")
        assert read[2].payload == b"\0\1"
        # The same message again changes no page.
        assert card.write_ndef(zelta_ulc.encode_ndef(records)).pages_written == 0
    # What ulc reads from the same image.
    shown = subprocess.run([ulc_tool, "ndef", "read", "--json", "--reader", f"emu:{tag}"],
                           capture_output=True, text=True)
    assert shown.returncode == 0, shown.stderr
    assert "https://example.com/card" in shown.stdout and "Grüezi" in json.dumps(json.loads(shown.stdout),
                                                                                ensure_ascii=False)


def test_raw_message_bytes_and_the_empty_message(tag: Path):
    external = bytes([0xDC, 8, 2, 3]) + b"ex.com:t" + b"id1" + b"\x01\x02"
    with zelta_ulc.open(f"emu:{tag}") as card:
        assert card.read_ndef() == []
        card.write_ndef(bytearray(external))
        (r,) = card.read_ndef()
        assert (r.type, r.id, r.payload) == (b"ex.com:t", b"id1", b"\x01\x02")
        with pytest.raises(zelta_ulc.InputRefused):
            card.write_ndef([])  # a message holds at least one record
        assert len(card.read_ndef()) == 1


@pytest.mark.parametrize("setup, status", [
    (None, "ZELTA_ULC_CORE_ERR_NOT_FORMATTED"),
    ((FIRST_DATA_PAGE, bytes.fromhex("0390FE00")), "ZELTA_ULC_CORE_ERR_MALFORMED_TAG"),  # 144 bytes from page 4: past the area
    ((CC_PAGE, bytes.fromhex("0000000F")), "ZELTA_ULC_CORE_ERR_READ_ONLY_TAG"),  # ndef lock's access nibble
], ids=["blank card", "malformed TLV", "read-only"])
def test_a_tag_that_cannot_take_a_message(image: Path, setup, status: str):
    with zelta_ulc.open(f"emu:{image}") as card:
        if setup is not None:
            card.write(FIRST_DATA_PAGE, EMPTY_TLV)
            card.write(CC_PAGE, CC)
            card.write(*setup)
        before = card.read(FIRST_DATA_PAGE)
        with pytest.raises(zelta_ulc.Error) as failed:
            card.write_ndef([UriRecord("https://example.com")])
        assert failed.value.name == status and "nothing was written" in failed.value.what
        assert card.read(FIRST_DATA_PAGE) == before


def test_a_message_too_big_is_refused_before_anything_is_sent(tag: Path):
    with zelta_ulc.open(f"emu:{tag}") as card:
        with pytest.raises(zelta_ulc.Error) as big:
            card.write_ndef([MimeRecord("a/b", bytes(140))])
        assert big.value.name == "ZELTA_ULC_CORE_ERR_TOO_BIG"
        with pytest.raises(zelta_ulc.InputRefused):
            card.write_ndef(b"\xD1\x01")  # not a message
        assert card.read_ndef() == []


def test_write_and_protect_then_a_phone_still_reads_it(tag: Path):
    records = [UriRecord("https://example.com/p")]
    with zelta_ulc.open(f"emu:{tag}") as card:
        done = card.write_ndef(records, protect_with=TAG_KEY)
        assert done.protection_written is True and done.key_change.state == "done"
    with zelta_ulc.open(f"emu:{tag}") as card:
        assert card.read_ndef()[0].uri == "https://example.com/p"  # reading stays free
        with pytest.raises(zelta_ulc.Refused):
            card.write_ndef([UriRecord("https://evil.example")])  # writing needs the key
        card.select_again()
        card.authenticate(TAG_KEY)
        # Running the same protection again finds everything done.
        again = card.write_ndef(records, protect_with=TAG_KEY)
        assert (again.pages_written, again.protection_written, again.key_change.state) == (0, False, "already done")


@pytest.mark.parametrize("key", [bytes(range(16)), bytes(16), b"\xFF" * 16], ids=["counting", "all zero", "all FF"])
def test_a_published_key_cannot_protect_a_tag(tag: Path, key: bytes):
    with zelta_ulc.open(f"emu:{tag}") as card:
        with pytest.raises(zelta_ulc.InputRefused) as refused:
            card.write_ndef([UriRecord("https://example.com")], protect_with=key)
        assert "published key" in refused.value.what and "protect_with" in refused.value.what
        assert card.read_ndef() == []  # nothing was written


def test_a_derived_key_that_is_the_cards_own_is_refused_once_the_uid_is_known(tag: Path):
    """Whether a div: key equals the card's current key is known only from the UID on."""
    master = bytes(range(0x40, 0x50))
    with zelta_ulc.open(f"emu:{tag}") as card:
        uid = card.uid
        derived = zelta_ulc.diversify(master, uid)
        with pytest.raises(zelta_ulc.InputRefused, match="parity"):
            card.write_ndef([UriRecord("https://example.com")], protect_with=zelta_ulc.DiversifiedKey(master),
                            current_key=derived)
        assert card.read_ndef() == []


def test_protect_with_a_derived_key(tag: Path):
    master = bytes(range(0x40, 0x50))
    with zelta_ulc.open(f"emu:{tag}") as card:
        card.write_ndef([TextRecord("per card")], protect_with=zelta_ulc.DiversifiedKey(master))
        uid = card.uid
    with zelta_ulc.open(f"emu:{tag}") as card:
        card.authenticate(zelta_ulc.diversify(master, uid))
        assert card.read_ndef()[0].text == "per card"


@pytest.mark.parametrize("message, error", [
    ("https://example.com", TypeError),
    ([("uri", "x")], TypeError),
    ([TextRecord(b"bytes")], TypeError),
], ids=["str", "tuple", "bytes text"])
def test_write_ndef_argument_types(tag: Path, message, error):
    with zelta_ulc.open(f"emu:{tag}") as card:
        with pytest.raises(error):
            card.write_ndef(message)
        with pytest.raises(ValueError, match="protect_with"):
            card.write_ndef([], current_key=TAG_KEY)


# ---- the npm ndef package as a second outside oracle (installed by scripts/install-deps.sh) ----

ORACLE_JS = Path(__file__).resolve().parents[2] / "tests/cardwork/ndef/oracle/ndef_oracle.js"
NDEF_JS = Path(os.environ.get("ZELTA_NDEF_JS", "/opt/zelta-mifulc-ex/ndef-oracle/node_modules/ndef"))


@pytest.fixture
def oracle():
    node = shutil.which("node")
    if not node or not (NDEF_JS / "package.json").exists() or not ORACLE_JS.exists():
        pytest.skip("no node or npm ndef package (scripts/install-deps.sh installs both)")

    def run(op: str, arg: str) -> str:
        done = subprocess.run([node, str(ORACLE_JS), str(NDEF_JS), op, arg], capture_output=True, text=True, check=True)
        return done.stdout.strip()
    return run


ORACLE_MESSAGES = [
    [UriRecord("https://www.example.com/a?b=c")],
    [UriRecord("tel:+41441234567"), TextRecord("Grüezi mitenand", "de-CH")],
    [TextRecord("plain"), MimeRecord("application/json", b'{"a":1}'), UriRecord("mailto:a@example.com")],
]


@pytest.mark.parametrize("records", ORACLE_MESSAGES, ids=["uri", "uri and text", "three kinds"])
def test_messages_as_the_npm_ndef_package_builds_and_reads_them(oracle, tag: Path, records):
    wanted = [{"uri": r.uri} if isinstance(r, UriRecord) else {"text": r.text, "lang": r.lang}
            if isinstance(r, TextRecord) else {"mime": r.type, "payload": r.payload.hex()} for r in records]
    message = zelta_ulc.encode_ndef(records)
    assert message.hex().upper() == oracle("build", json.dumps(wanted))
    with zelta_ulc.open(f"emu:{tag}") as card:
        card.write_ndef(message)
        read = card.read_ndef()
    theirs = json.loads(oracle("parse", message.hex()))
    assert [(r.tnf, r.type.decode(), r.payload.hex().upper()) for r in read] == \
        [(r["tnf"], r["type"], r["payload"]) for r in theirs]
    for ours, their in zip(read, theirs):
        assert (ours.uri if ours.kind == "uri" else ours.text if ours.kind == "text" else their.get("value")) == \
            their.get("value")
