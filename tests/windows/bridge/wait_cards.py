"""Waits, at most 5 s, until pcscd sees a card in both virtual readers (scripts/test-windows.sh's
benchmark). Exit 0 when both are there."""
import sys
import time

from smartcard import scard

rv, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_SYSTEM)
if rv != scard.SCARD_S_SUCCESS:
    sys.exit(1)
states = [("Virtual PCD 00 00", scard.SCARD_STATE_UNAWARE), ("Virtual PCD 00 01", scard.SCARD_STATE_UNAWARE)]
end = time.monotonic() + 5
while time.monotonic() < end:
    rv, states = scard.SCardGetStatusChange(ctx, 200, states)
    if rv == scard.SCARD_S_SUCCESS and all(s[1] & scard.SCARD_STATE_PRESENT for s in states):
        sys.exit(0)
    states = [(s[0], s[1] & ~scard.SCARD_STATE_CHANGED) for s in states]
sys.exit(1)
