"""Card.audit: the findings of ulc audit, on card images."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

import zelta_ulc

OWN_KEY = bytes.fromhex("5A3C96E1B2D4F8071E2D3C4B5A697887")


def ids(findings) -> set[str]:
    return {f.id for f in findings}


def test_a_factory_card_is_opened_by_the_factory_key(image: Path, ulc_tool: str):
    with zelta_ulc.open(f"emu:{image}") as card:
        findings = card.audit()
    assert "key.default" in ids(findings)
    first = findings[0]
    assert first.severity == "high" and first.text and first.advice
    severities = ["info", "low", "medium", "high"]
    ranks = [severities.index(f.severity) for f in findings]
    assert ranks == sorted(ranks, reverse=True), "the most severe first"
    # The same findings as ulc audit --json on the same image.
    shown = subprocess.run([ulc_tool, "audit", "--json", "--reader", f"emu:{image}"], capture_output=True, text=True)
    assert [(f["id"], f["severity"], f["finding"], f["advice"]) for f in json.loads(shown.stdout)["findings"]] == \
        [(f.id, f.severity, f.text, f.advice) for f in findings]


@pytest.mark.parametrize("keys, opened", [((), False), ([bytes(16), OWN_KEY], True)],
                         ids=["no keys given", "the card's key among them"])
def test_a_card_with_its_own_key(image: Path, keys, opened: bool):
    with zelta_ulc.open(f"emu:{image}") as card:
        card.replace_key(OWN_KEY, current_key=zelta_ulc.FACTORY_KEY)
        findings = card.audit(keys=keys)
    assert "key.default" not in ids(findings)
    assert ("key.user" in ids(findings)) == opened
    assert ("key.none" in ids(findings)) == (not opened)
    for f in findings:
        assert OWN_KEY.hex() not in f.text.lower() and OWN_KEY.hex() not in f.advice.lower()
    if opened:
        assert any("keys[1]" in f.text for f in findings), "the key named by its place"


def test_a_card_left_silent_by_a_refusal_is_audited_afresh(image: Path):
    """A refused READ leaves the card answering nothing until it is selected again; the audit
    starts from a fresh selection, as ulc audit does when it opens the reader."""
    with zelta_ulc.open(f"emu:{image}") as card:
        fresh = card.audit()
        with pytest.raises(zelta_ulc.Refused):
            card.read(0x30)  # past the last page
        assert card.audit() == fresh


def test_a_derived_key_in_the_list_is_tried_as_this_cards_key(image: Path):
    master = bytes(range(0x60, 0x70))
    with zelta_ulc.open(f"emu:{image}") as card:
        card.replace_key(zelta_ulc.DiversifiedKey(master, b"\x07"), current_key=zelta_ulc.FACTORY_KEY)
        wrong, right = zelta_ulc.DiversifiedKey(master, b"\x08"), zelta_ulc.DiversifiedKey(master, b"\x07")
        assert "key.none" in ids(card.audit(keys=[wrong]))
        findings = card.audit(keys=[wrong, right])
    assert "key.user" in ids(findings) and any("keys[1]" in f.text for f in findings)


@pytest.mark.parametrize("keys, error", [(OWN_KEY, TypeError), ([OWN_KEY[:8]], ValueError), ([1], TypeError)],
                         ids=["one key, not a list", "short key", "not bytes"])
def test_audit_key_arguments(keys, error):
    with zelta_ulc.open() as card:
        with pytest.raises(error):
            card.audit(keys=keys)
