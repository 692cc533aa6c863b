"""libnfc devices from Python: real libnfc's pn532_uart driver against zelta_vpn532, the project's
virtual PN532 on a pty, started per test and stopped by its PID."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import zelta_ulc


@pytest.fixture
def pn532(monkeypatch):
    program = os.environ.get("ZELTA_VPN532") or shutil.which("zelta_vpn532")
    if not program:
        pytest.skip("no zelta_vpn532 (set ZELTA_VPN532)")
    folder = Path(tempfile.mkdtemp(prefix="zelta-py-vpn532-"))
    pty_file = folder / "pty"
    chip = subprocess.Popen([program, "--pty-file", str(pty_file)])
    try:
        end = time.monotonic() + 5
        while not (pty_file.exists() and pty_file.read_text()):
            assert chip.poll() is None, "zelta_vpn532 exited early"
            assert time.monotonic() < end, "zelta_vpn532 gave no pty within 5 s"
            time.sleep(0.005)
        connstring = "pn532_uart:" + pty_file.read_text().strip()
        monkeypatch.setenv("LIBNFC_AUTO_SCAN", "false")  # libnfc's scan never finds a pty anyway
        monkeypatch.setenv("LIBNFC_DEFAULT_DEVICE", connstring)
        yield connstring
    finally:
        chip.send_signal(signal.SIGTERM)
        try:
            chip.wait(timeout=2)
        except subprocess.TimeoutExpired:
            chip.kill()
            chip.wait()
        shutil.rmtree(folder, ignore_errors=True)


def test_readers_lists_the_pn532_and_its_card_and_its_name_opens_it(pn532):
    devices = [r for r in zelta_ulc.readers() if r.kind == "nfc"]  # pcscd or not
    assert devices, "readers() lists no libnfc device"
    device = devices[0]
    assert device.name.startswith("nfc:")
    assert device.card_uid is not None and len(device.card_uid) == 7
    with zelta_ulc.open(device.name) as card:
        assert card.uid == device.card_uid
        card.authenticate(zelta_ulc.FACTORY_KEY)
        card.write(4, b"\x01\x02\x03\x04")
        assert card.read(4)[:4] == b"\x01\x02\x03\x04"


def test_the_configured_device_opens_as_nfc(pn532):
    with zelta_ulc.open("nfc") as card:
        assert len(card.uid) == 7
        card.authenticate()


def test_readers_keeps_libnfcs_own_log_out_unless_its_level_is_set():
    # libnfc logs a port that does not open as an error, on stderr, at its default level.
    code = "import zelta_ulc\nzelta_ulc.readers()"
    env = {k: v for k, v in os.environ.items() if k != "LIBNFC_LOG_LEVEL"}
    env.update({"LIBNFC_AUTO_SCAN": "false", "LIBNFC_DEFAULT_DEVICE": "pn532_uart:/dev/zelta-no-such-port"})
    for level, logged in ((None, False), ("1", True)):
        if level is not None:
            env["LIBNFC_LOG_LEVEL"] = level
        r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        assert ("libnfc.driver.pn532_uart" in r.stderr) == logged, (level, r.stderr)
