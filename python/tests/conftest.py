"""Fixtures of the zelta_ulc suite. It runs against the installed package (scripts/test-python.sh
installs it into a fresh venv) and the installed shared libraries (ZELTA_ULC_LIB_DIR).

Environment:
  ZELTA_ULC             the ulc tool of the same build, for the cases that compare with it
  ZELTA_VREADER         zelta_vreader: set inside scripts/test-pcsc.sh's namespace, where the
                        PC/SC cases (marker pcsc) run; elsewhere they are skipped
  ZELTA_PCSC_REQUIRED   1: a PC/SC case that finds no pcscd fails instead of skipping
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

import zelta_ulc

READERS = {35963: "Virtual PCD 00 00", 35964: "Virtual PCD 00 01"}  # vpcd's two slots


def pytest_configure(config):
    config.addinivalue_line("markers", "pcsc: needs pcscd and zelta_vreader (scripts/test-pcsc.sh)")


@pytest.fixture
def image(tmp_path: Path) -> Path:
    """The path of a factory card image that does not exist yet (the driver creates it)."""
    return tmp_path / "card.bin"


@pytest.fixture
def ulc_tool() -> str:
    tool = os.environ.get("ZELTA_ULC") or shutil.which("ulc")
    if not tool:
        pytest.skip("no ulc (set ZELTA_ULC)")
    return tool


# ---- PC/SC: a virtual reader started per test, stopped by its PID ----

def _pcsc_context():
    try:
        from smartcard import scard
    except ImportError:
        return None, None
    rv, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_SYSTEM)
    return (scard, ctx) if rv == scard.SCARD_S_SUCCESS else (scard, None)


def wait_card(scard, ctx, reader: str, present: bool, bound: float) -> bool:
    """Waits, at most `bound` seconds, until pcscd sees a card in `reader` (or none)."""
    states = [(reader, scard.SCARD_STATE_UNAWARE)]
    end = time.monotonic() + bound
    while True:
        rv, new = scard.SCardGetStatusChange(ctx, 200, states)
        if rv == scard.SCARD_S_SUCCESS:
            now = bool(new[0][1] & scard.SCARD_STATE_PRESENT)
            if now == present:
                return True
            states = [(new[0][0], new[0][1] & ~scard.SCARD_STATE_CHANGED)]
        if time.monotonic() >= end:
            return False


class VReaders:
    """Starts zelta_vreader processes and stops each by its PID, also when the test fails."""

    def __init__(self, program: str, scard, ctx) -> None:
        self.program, self.scard, self.ctx = program, scard, ctx
        self.running: list[tuple[subprocess.Popen, str]] = []

    def start(self, *args: str, port: int = 35963) -> str:
        reader = READERS[port]
        assert wait_card(self.scard, self.ctx, reader, False, 5), f"{reader} still holds a card"
        proc = subprocess.Popen([self.program, *args, "--port", str(port)])
        self.running.append((proc, reader))
        end = time.monotonic() + 5
        while time.monotonic() < end:
            if wait_card(self.scard, self.ctx, reader, True, 0.1):
                return reader
            assert proc.poll() is None, f"zelta_vreader exited early ({proc.returncode})"
        raise AssertionError(f"no card in {reader} within 5 s")

    def stop_all(self) -> None:
        for proc, reader in self.running:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(2)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            wait_card(self.scard, self.ctx, reader, False, 3)
        self.running.clear()


@pytest.fixture
def vreaders():
    program = os.environ.get("ZELTA_VREADER")
    required = os.environ.get("ZELTA_PCSC_REQUIRED") == "1"
    scard, ctx = _pcsc_context() if program else (None, None)
    if not program or ctx is None:
        why = "no zelta_vreader (ZELTA_VREADER)" if not program else "no pcscd, or no pyscard"
        if required:
            pytest.fail(f"PC/SC required but {why}")
        pytest.skip(f"PC/SC: {why}; scripts/test-pcsc.sh runs these")
    v = VReaders(program, scard, ctx)
    try:
        yield v
    finally:
        v.stop_all()
        scard.SCardReleaseContext(ctx)


@pytest.fixture(params=["acr122", "part3"])
def kind(request) -> str:
    """Each PC/SC case runs on both kinds of reader."""
    return request.param


def open_card(reader: str) -> zelta_ulc.Card:
    return zelta_ulc.open(reader)
