"""The Windows programs over the winscard bridge, against a real pcscd and zelta_vreader.

scripts/test-windows.sh runs these inside the PC/SC namespace (scripts/pcsc-netns.sh), once per
architecture, with:
  ZELTA_WIN_ARCH     x86_64 or i686
  ZELTA_WIN_APP      a folder with ulc.exe, the DLLs, pcsc_bridge_test.exe and the bridge as
                     winscard.dll
  ZELTA_WIN_PACKAGE  the installed package's bin/ with the bridge beside its ulc.exe (optional)
  ZELTA_WINE_RUN     cmake/wine-run.sh (WINEPREFIX set, the prefix prepared)
  ZELTA_VREADER      the Linux build's zelta_vreader
  ZELTA_LINUX_ULC    the Linux build's ulc, for what the two must share (optional)
Each test starts its own virtual readers, waits for pcscd to see the card (bounded) and stops
them by their PID at the end, also when it fails.
"""
import os
import subprocess
import time

import pytest

PORTS = {"00 00": 35963, "00 01": 35964}
READER = {"00 00": "Virtual PCD 00 00", "00 01": "Virtual PCD 00 01"}


def _env(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set: scripts/test-windows.sh runs these tests")
    return value


class Result:
    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err

    def __repr__(self):
        return f"exit {self.code}\n--- out\n{self.out}\n--- err\n{self.err}"


def _card_seen(reader, present, bound_s=5.0):
    """Waits until pcscd sees a card in `reader` (present=True) or none (False), with a bound."""
    from smartcard import scard

    rv, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_SYSTEM)
    if rv != scard.SCARD_S_SUCCESS:
        return False
    try:
        states = [(reader, scard.SCARD_STATE_UNAWARE)]
        end = time.monotonic() + bound_s
        while time.monotonic() < end:
            rv, states = scard.SCardGetStatusChange(ctx, 200, states)
            if rv == scard.SCARD_S_SUCCESS:
                now = bool(states[0][1] & scard.SCARD_STATE_PRESENT)
                if now == present:
                    return True
                states = [(states[0][0], states[0][1] & ~scard.SCARD_STATE_CHANGED)]
        return False
    finally:
        scard.SCardReleaseContext(ctx)


class Readers:
    """The virtual readers of one test: each a zelta_vreader process with its card."""

    def __init__(self, vreader):
        self.vreader = vreader
        self.running = []

    def insert(self, kind, *options, slot="00 00", wait=True):
        argv = [self.vreader, "--kind", kind, "--port", str(PORTS[slot]), *options]
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        self.running.append((proc, slot))
        if wait and not _card_seen(READER[slot], True):
            raise AssertionError(f"pcscd saw no card in {READER[slot]} within 5 s ({argv})")
        return proc

    def stop(self):
        for proc, slot in self.running:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            # pcscd sees the card leave before the next test's comes.
            _card_seen(READER[slot], False, 3.0)
        self.running = []


@pytest.fixture
def readers():
    r = Readers(_env("ZELTA_VREADER"))
    try:
        yield r
    finally:
        r.stop()


class Windows:
    """Runs a program of the Windows build under Wine (cmake/wine-run.sh)."""

    def __init__(self):
        self.arch = _env("ZELTA_WIN_ARCH")
        self.app = _env("ZELTA_WIN_APP")
        self.run_script = _env("ZELTA_WINE_RUN")

    def argv(self, program, *args):
        return ["bash", self.run_script, self.arch, program, *args]

    def run(self, program, *args, timeout=120, env=None, cwd=None):
        p = subprocess.run(self.argv(program, *args), stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                           env={**os.environ, **(env or {})}, cwd=cwd)
        # Wine's console output ends its lines in CRLF.
        text = lambda b: b.decode("utf-8", "replace").replace("\r\n", "\n")
        return Result(p.returncode, text(p.stdout), text(p.stderr))

    def ulc(self, *args, **kw):
        return self.run(os.path.join(self.app, "ulc.exe"), *args, **kw)


@pytest.fixture
def win():
    return Windows()
