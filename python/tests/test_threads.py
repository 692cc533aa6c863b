"""Two threads, each with its own reader, at the same time."""

from __future__ import annotations

import threading
from pathlib import Path

import zelta_ulc

ROUNDS = 40


def work(path: Path, tag: bytes, errors: list) -> None:
    try:
        with zelta_ulc.open(f"emu:{path}") as card:
            for i in range(ROUNDS):
                card.authenticate()
                page = tag + bytes([i, 0, 0])
                card.write(4 + i % 8, page)
                assert card.read(4 + i % 8)[:4] == page
                card.select_again()
                card.begin_authentication(zelta_ulc.FACTORY_KEY).finish()
    except BaseException as e:  # reported by the main thread
        errors.append(e)


def test_two_threads_on_two_readers(tmp_path: Path):
    errors: list = []
    paths = [tmp_path / "a.bin", tmp_path / "b.bin"]
    threads = [threading.Thread(target=work, args=(p, t, errors)) for p, t in zip(paths, (b"A", b"B"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    for path, tag in zip(paths, (b"A", b"B")):
        with zelta_ulc.open(f"emu:{path}") as card:
            pages = b"".join(card.read(p)[:4] for p in range(4, 12))
        assert all(pages[4 * k:4 * k + 1] == tag for k in range(8)), "each card holds only its own thread's pages"


def test_two_threads_share_one_card():
    errors: list = []
    with zelta_ulc.open() as card:
        def reads():
            try:
                for _ in range(200):
                    assert card.read(0)[:3] == bytes.fromhex("04E15C")
            except BaseException as e:
                errors.append(e)
        threads = [threading.Thread(target=reads) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    assert errors == []


def card_work(path: Path, key: bytes, errors: list) -> None:
    """The card work of the core facade, back and forth between two keys."""
    try:
        with zelta_ulc.open(f"emu:{path}") as card:
            card.write(4, bytes.fromhex("0300FE00"))
            card.write(3, bytes.fromhex("E1101200"))
            for i in range(10):
                old, new = (zelta_ulc.FACTORY_KEY, key) if i % 2 == 0 else (key, zelta_ulc.FACTORY_KEY)
                assert card.replace_key(new, current_key=old).state == "done"
                card.authenticate(new)
                card.write_ndef([zelta_ulc.TextRecord(f"{path.name} {i}")])
                assert card.read_ndef()[0].text == f"{path.name} {i}"
                assert card.audit(keys=[key])
    except BaseException as e:  # reported by the main thread
        errors.append(e)


def test_two_threads_doing_card_work_on_two_readers(tmp_path: Path):
    errors: list = []
    jobs = [(tmp_path / "a.bin", bytes(range(16))), (tmp_path / "b.bin", bytes(range(16, 32)))]
    threads = [threading.Thread(target=card_work, args=(p, k, errors)) for p, k in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and not any(t.is_alive() for t in threads)
