#!/usr/bin/env python3
"""pyscard beside the bare C loop of bench/pcsc_bench.cpp: the same APDUs of one READ (pages 4-7)
and of one authentication (the re-selection, then its two frames), through pcscd, vpcd and
zelta_vreader, for each kind of reader. Prints the C floor, the library and its driver (from
pcsc_bench's JSON) and pyscard, each with its ratio to the floor; never fails on speed.

Usage (inside scripts/test-pcsc.sh's namespace, which runs it):
    pcsc_bench --benchmark_out=floor.json --benchmark_out_format=json
    pcsc_bench.py --floor floor.json [--vreader PATH] [--seconds S]
pyscard is used through its thin smartcard.scard layer, the one a program that cares for speed
would use."""
import argparse
import json
import os
import subprocess
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from smartcard import scard

READER = "Virtual PCD 00 00"
PORT = 35963
FACTORY_KEY = bytes([0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42,
                     0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F, 0x59, 0x46])
RND_A = bytes([0xA8, 0xAF, 0x3B, 0x25, 0x6C, 0x75, 0xED, 0x40])
KINDS = ("acr122", "part3")  # as the C benchmark names them


def check(rv, what):
    if rv != scard.SCARD_S_SUCCESS:
        raise RuntimeError(f"{what}: {scard.SCardGetErrorMessage(rv)}")


def wait_card(context, present, bound):
    deadline = time.monotonic() + bound
    states = [(READER, scard.SCARD_STATE_UNAWARE)]
    while True:
        rv, states = scard.SCardGetStatusChange(context, 200, states)
        if rv == scard.SCARD_S_SUCCESS:
            event = states[0][1]
            if bool(event & scard.SCARD_STATE_PRESENT) == present:
                return True
            states = [(READER, event & ~scard.SCARD_STATE_CHANGED)]
        elif rv != scard.SCARD_E_TIMEOUT:
            return False
        if time.monotonic() >= deadline:
            return False


def wrap(kind, frame):
    if kind == "acr122":
        return [0xFF, 0x00, 0x00, 0x00, len(frame) + 2, 0xD4, 0x42] + list(frame)
    return [0xFF, 0xC2, 0x00, 0x01, len(frame) + 2, 0x95, len(frame)] + list(frame) + [0x00]


def select_apdu(kind):
    """The re-selection the library's Authenticate starts with."""
    if kind == "acr122":
        return [0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x4A, 0x01, 0x00]
    return [0xFF, 0xC2, 0x00, 0x02, 0x04, 0x8F, 0x02, 0x00, 0x03, 0x00]


def card_answer(kind, answer, length):
    at = 3 if kind == "acr122" else 14
    return bytes(answer[at:at + length])


class Tdes:
    def __init__(self, key):
        self.cipher = Cipher(algorithms.TripleDES(key), modes.ECB())

    def encrypt(self, block):
        e = self.cipher.encryptor()
        return e.update(block) + e.finalize()

    def decrypt(self, block):
        d = self.cipher.decryptor()
        return d.update(block) + d.finalize()


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def measure(kind, vreader, seconds):
    """Seconds per READ and per authentication through pyscard for this kind of reader."""
    rv, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_SYSTEM)
    check(rv, "SCardEstablishContext")
    proc = None
    try:
        if not wait_card(context, False, 5):
            raise RuntimeError(f"{READER} still holds a card")
        proc = subprocess.Popen([vreader, "--kind", kind, "--port", str(PORT)])
        if not wait_card(context, True, 5):
            raise RuntimeError(f"no card in {READER} within 5 s")
        rv, card, protocol = scard.SCardConnect(context, READER, scard.SCARD_SHARE_EXCLUSIVE,
                                                scard.SCARD_PROTOCOL_T1)
        check(rv, "SCardConnect")
        pci = scard.SCARD_PCI_T1

        def transmit(apdu):
            rv, answer = scard.SCardTransmit(card, pci, apdu)
            check(rv, "SCardTransmit")
            return answer

        rx_crc_off = [0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x08, 0x63, 0x03, 0x00]
        transmit(rx_crc_off if kind == "acr122" else [0xFF, 0xC2, 0x00, 0x00, 0x02, 0x81, 0x00])
        read = wrap(kind, [0x30, 0x04])
        first = wrap(kind, [0x1A, 0x00])
        select = select_apdu(kind)
        tdes = Tdes(FACTORY_KEY)

        def authenticate():
            if transmit(select)[-2:] != [0x90, 0x00]:
                raise RuntimeError("the card was not selected again")
            # as the driver after every re-selection: the RX CRC check off again (the activation
            # turned it on), or on part 3 the UID, to know the card is still the one opened
            transmit(rx_crc_off if kind == "acr122" else [0xFF, 0xCA, 0x00, 0x00, 0x00])
            challenge = card_answer(kind, transmit(first), 9)
            if challenge[0] != 0xAF:
                raise RuntimeError("no challenge from the card")
            c0 = challenge[1:]
            c1 = tdes.encrypt(xor(RND_A, c0))
            rnd_b = tdes.decrypt(c0)
            c2 = tdes.encrypt(xor(rnd_b[1:] + rnd_b[:1], c1))
            if card_answer(kind, transmit(wrap(kind, b"\xAF" + c1 + c2)), 9)[0] != 0x00:
                raise RuntimeError("the card did not accept the proof")

        def per_call(fn):
            """The median of five rounds, as the C figures are taken."""
            for _ in range(20):
                fn()
            rounds = []
            for _ in range(5):
                n, start = 0, time.perf_counter()
                while time.perf_counter() - start < seconds / 5:
                    fn()
                    n += 1
                rounds.append((time.perf_counter() - start) / n)
            return sorted(rounds)[2]

        results = {"read": per_call(lambda: transmit(read)), "authenticate": per_call(authenticate)}
        scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
        return results
    finally:
        if proc:
            proc.terminate()
            try:
                proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            wait_card(context, False, 3)
        scard.SCardReleaseContext(context)


def floor_times(path):
    """{(who, kind, operation): seconds} from Google Benchmark's JSON; who is bare or driver."""
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    out = {}
    for b in data["benchmarks"]:
        # With repetitions, the median of each benchmark stands for it.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if any(x.get("run_type") == "aggregate" for x in data["benchmarks"]) and b.get("run_type") != "aggregate":
            continue
        name, _, kind = b.get("run_name", b["name"]).partition("/")
        kind = kind.split("/")[0]
        who, _, op = name.removeprefix("bm_").partition("_")
        if op not in ("read", "authenticate") or b.get("error_occurred"):
            continue
        if who in ("bare", "driver"):
            out[(who, kind, op)] = b["real_time"] * scale[b.get("time_unit", "ns")]
        elif who == "paired" and "ratio" in b:
            out[("paired", kind, op)] = (b["bare_us"] * 1e-6, b["driver_us"] * 1e-6, b["ratio"])
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--floor", required=True, help="pcsc_bench's JSON output")
    p.add_argument("--vreader", default=os.environ.get("ZELTA_VREADER", "zelta_vreader"))
    p.add_argument("--seconds", type=float, default=0.5, help="time per figure (default 0.5)")
    args = p.parse_args()
    times = floor_times(args.floor)

    def cell(t, f):
        if t is None:
            return f"{'-':>10} {'-':>6}"
        return f"{t * 1e6:8.0f}us " + (f"{t / f:6.3f}" if f else f"{'-':>6}")

    print("Each alone (medians of 5 runs), and pyscard beside the C floor:")
    print(f"{'reader':8} {'exchange':13} {'C floor':>10} {'driver':>10} {'ratio':>6} {'pyscard':>10} {'ratio':>6}")
    for kind in KINDS:
        py = measure(kind, args.vreader, args.seconds)
        for op, t in py.items():
            f = times.get(("bare", kind, op))
            fl = f"{f * 1e6:8.0f}us" if f else f"{'-':>10}"
            print(f"{kind:8} {op:13} {fl} {cell(times.get(('driver', kind, op)), f)} {cell(t, f)}")
    print("Paired in one loop (20 bare, 20 driver, repeated; medians of 5 runs):")
    print(f"{'reader':8} {'exchange':13} {'C floor':>10} {'driver':>10} {'ratio':>6}")
    for kind in KINDS:
        for op in ("read", "authenticate"):
            p = times.get(("paired", kind, op))
            if p:
                print(f"{kind:8} {op:13} {p[0] * 1e6:8.0f}us {p[1] * 1e6:8.0f}us {p[2]:6.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
