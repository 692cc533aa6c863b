"""zelta_ulc.personalise: one card after a recipe, as ulc personalise, on card images."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

import zelta_ulc

MASTER = bytes.fromhex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF")
DATA_PAGE = 0x10


@pytest.fixture
def master_file(tmp_path: Path) -> Path:
    path = tmp_path / "master.key"
    path.write_text(MASTER.hex() + "\n")
    path.chmod(0o600)
    return path


def recipe_for(master: Path | str) -> dict:
    return {"key_now": "factory", "new_key": f"div:file:{master}", "key_version": 3,
            "pages": {hex(DATA_PAGE): "00112233"}, "auth0": "0x10", "auth1": "write-only"}


def test_a_recipe_as_a_dict_then_the_card_is_recognised(image: Path, master_file: Path):
    recipe = recipe_for(master_file)
    with zelta_ulc.open(f"emu:{image}") as card:
        outcome = zelta_ulc.personalise(card, recipe)
        assert (outcome.result, outcome.uid, outcome.key_version, outcome.step, outcome.status) == \
            ("issued", card.uid, 3, None, None)
        assert outcome.ok
        again = zelta_ulc.personalise(card, recipe)
        assert (again.result, again.recognised) == ("already issued", True)
        uid = card.uid
    with zelta_ulc.open(f"emu:{image}") as card:
        card.authenticate(zelta_ulc.diversify(MASTER, uid))
        assert card.read(DATA_PAGE)[:4] == bytes.fromhex("00112233")


def test_a_recipe_file_takes_its_keys_from_its_folder_and_the_journal_records(image: Path, master_file: Path,
                                                                             tmp_path: Path):
    path = tmp_path / "batch.json"
    path.write_text(json.dumps(recipe_for("master.key")))  # relative: beside the recipe
    journal = tmp_path / "issued.jsonl"
    with zelta_ulc.open(f"emu:{image}") as card:
        assert zelta_ulc.personalise(card, path, journal=journal).result == "issued"
        again = zelta_ulc.personalise(card, str(path), journal=str(journal))
        assert (again.result, again.recognised) == ("already issued", False), "found in the journal"
        uid = card.uid
    lines = [json.loads(line) for line in journal.read_text().splitlines()]
    assert [(e["uid"], e["result"], e["key_version"]) for e in lines] == \
        [(uid.hex().upper(), "issued", 3), (uid.hex().upper(), "already issued", 3)]
    assert MASTER.hex() not in journal.read_text().lower()


def test_a_card_that_is_not_a_blank_of_the_batch_is_refused(image: Path, master_file: Path):
    with zelta_ulc.open(f"emu:{image}") as card:
        card.write(DATA_PAGE, b"OTHR")
        outcome = zelta_ulc.personalise(card, recipe_for(master_file))
        assert (outcome.result, outcome.step) == ("refused", "check") and not outcome.ok
        assert outcome.reason
        card.authenticate()  # untouched: the factory key still opens it
        assert card.read(DATA_PAGE)[:4] == b"OTHR"


@pytest.mark.parametrize("change, field", [
    (lambda r: r.pop("new_key"), "new_key"),
    (lambda r: r.update(colour="blue"), "colour"),
    (lambda r: r.update(key_version="three"), "key_version"),
    (lambda r: r.update(new_key="hex:" + "0123456789abcdef0123456789abcdeG"), "new_key"),
], ids=["no new key", "unknown field", "bad key version", "bad hex key"])
def test_a_recipe_mistake_is_refused_before_the_card_is_touched(image: Path, master_file: Path, change, field: str):
    recipe = recipe_for(master_file)
    change(recipe)
    with zelta_ulc.open(f"emu:{image}") as card:
        with pytest.raises(zelta_ulc.InputRefused) as refused:
            zelta_ulc.personalise(card, recipe)
        assert field in refused.value.what
        assert "0123456789abcdef" not in str(refused.value)
        card.authenticate()


def test_a_file_that_is_not_a_journal_is_refused(image: Path, master_file: Path, tmp_path: Path):
    journal = tmp_path / "other.txt"
    journal.write_text("not a journal line\n")
    with zelta_ulc.open(f"emu:{image}") as card:
        with pytest.raises(zelta_ulc.JournalError) as refused:
            zelta_ulc.personalise(card, recipe_for(master_file), journal=journal)
        assert refused.value.outcome is None
        card.authenticate()  # nothing was written
    assert journal.read_text() == "not a journal line\n"


@pytest.mark.parametrize("recipe, journal, error", [
    (["not", "a", "dict"], None, TypeError),
    ({"key_version": {1, 2}}, None, TypeError),
    ("", None, ValueError),
    ({}, "", ValueError),
], ids=["a list", "not JSON", "empty path", "empty journal"])
def test_personalise_argument_types(recipe, journal, error):
    with zelta_ulc.open() as card:
        with pytest.raises(error):
            zelta_ulc.personalise(card, recipe, journal=journal)
    with pytest.raises(TypeError):
        zelta_ulc.personalise("emu", {})
