#!/usr/bin/env python3
"""The consumer program's steps in Python, with ctypes and nothing else.

Usage: consumer.py LIBDIR CONTEXT_HELPER
  LIBDIR          the installed package's library folder (libzelta_mifulc_ex.so, libzeltacore_ex.so)
  CONTEXT_HELPER  a shared build of the context helper (see context_helper.c): the library exports
                  no function that keys a UlcAuthContext, and ctypes cannot load a static archive

Opens the stand-in driver's emulated card, reads the UID pages, authenticates in two steps and
whole with the factory key, writes and reads back a user page, and checks that a wrong key is
refused. One line per step; exit status 0 only when every step holds.
"""
import ctypes
import os
import sys

Status = ctypes.c_int16          # every function returns a 16-bit status, 0 for success
ReaderInstance = ctypes.c_void_p
Page16 = ctypes.c_uint8 * 16     # four pages, a key
Page4 = ctypes.c_uint8 * 4       # one page
Block8 = ctypes.c_uint8 * 8      # RndA, RndB


class UlcAuthContext(ctypes.Structure):
    """Three DES key schedules (K1, K2, K1), each 32 encryption and 32 decryption words, then the
    CBC chaining value. Opaque to Python: only its size and the iv's place matter here."""
    _fields_ = [("tdes", ctypes.c_uint32 * (3 * 64)), ("iv", ctypes.c_uint8 * 8)]


assert ctypes.sizeof(UlcAuthContext) == 776 and UlcAuthContext.iv.offset == 768

FACTORY_KEY = Page16(*b"IEMKAERB!NACUOYF")  # K1 then K2, as the card leaves the factory
WRONG_KEY = Page16()


def load(libdir, helper_path):
    # The driver first, by full path: the library's dependency on it is then already met.
    core = ctypes.CDLL(os.path.join(libdir, "libzeltacore_ex.so"))
    ulc = ctypes.CDLL(os.path.join(libdir, "libzelta_mifulc_ex.so"))
    helper = ctypes.CDLL(helper_path)

    def declare(lib, name, restype, *argtypes):
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = restype, list(argtypes)

    declare(core, "ZELTAx_A_Open", Status, ctypes.c_char_p, ctypes.POINTER(ReaderInstance),
            ctypes.c_char_p, ctypes.c_size_t)
    declare(core, "ZELTAx_A_Close", Status, ReaderInstance)
    declare(ulc, "ZELTAx_MifUlC_Read", Status, ReaderInstance, ctypes.c_uint8, Page16)
    declare(ulc, "ZELTAx_MifUlC_Write4", Status, ReaderInstance, ctypes.c_uint8, Page4)
    declare(ulc, "ZELTAx_MifUlC_Authenticate", Status, ReaderInstance, Page16)
    declare(ulc, "ZELTAx_MifUlC_AuthenticateStep1", Status, ReaderInstance, ctypes.POINTER(UlcAuthContext),
            Block8)
    declare(ulc, "ZELTAx_MifUlC_AuthenticateStep2", Status, ReaderInstance, ctypes.POINTER(UlcAuthContext),
            Block8, Block8)
    declare(helper, "zelta_ulc_prepare_context_shared", None, ctypes.POINTER(UlcAuthContext), Page16)
    return core, ulc, helper


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    core, ulc, helper = load(argv[1], argv[2])
    failures = 0

    def check(ok, what, detail):
        nonlocal failures
        print(f"{what:<44} {'ok' if ok else 'FAILED'} ({detail})")
        failures += 0 if ok else 1

    reader = ReaderInstance()
    error = ctypes.create_string_buffer(256)
    st = core.ZELTAx_A_Open(b"emu", ctypes.byref(reader), error, len(error))
    check(st == 0 and reader.value is not None, "open the emulated card", f"status {st}")
    if st != 0:
        print("open:", error.value.decode(errors="replace"), file=sys.stderr)
        return 1

    # Pages 0 to 3: UID0-2, BCC0 = 0x88 ^ UID0 ^ UID1 ^ UID2, UID3-6, BCC1 = UID3 ^ ... ^ UID6.
    pages = Page16()
    st = ulc.ZELTAx_MifUlC_Read(reader, 0x00, pages)
    check(st == 0, "read pages 0 to 3", f"status {st}")
    print("UID " + bytes(pages[0:3] + pages[4:8]).hex().upper())
    check(0x88 ^ pages[0] ^ pages[1] ^ pages[2] == pages[3], "UID check byte BCC0", f"0x{pages[3]:02X}")
    check(pages[4] ^ pages[5] ^ pages[6] ^ pages[7] == pages[8], "UID check byte BCC1", f"0x{pages[8]:02X}")

    # In two steps: the caller brings the context (keyed, iv zero) and its own RndA.
    ctx = UlcAuthContext()
    rnd_b = Block8()
    rnd_a = Block8(*os.urandom(8))
    helper.zelta_ulc_prepare_context_shared(ctypes.byref(ctx), FACTORY_KEY)
    st = ulc.ZELTAx_MifUlC_AuthenticateStep1(reader, ctypes.byref(ctx), rnd_b)
    check(st == 0, "authenticate, first step", f"status {st}")
    st = ulc.ZELTAx_MifUlC_AuthenticateStep2(reader, ctypes.byref(ctx), rnd_b, rnd_a)
    check(st == 0, "authenticate, second step", f"status {st}")
    ctypes.memset(ctypes.byref(ctx), 0, ctypes.sizeof(ctx))  # it held the expanded key

    st = ulc.ZELTAx_MifUlC_Authenticate(reader, FACTORY_KEY)
    check(st == 0, "authenticate with the factory key", f"status {st}")

    data = Page4(*b"ZELT")
    st = ulc.ZELTAx_MifUlC_Write4(reader, 0x04, data)
    check(st == 0, "write page 4", f"status {st}")
    st = ulc.ZELTAx_MifUlC_Read(reader, 0x04, pages)
    check(st == 0 and bytes(pages[0:4]) == bytes(data), "read page 4 back", f"status {st}")

    st = ulc.ZELTAx_MifUlC_Authenticate(reader, WRONG_KEY)
    check(st != 0, "a wrong key is refused", f"status {st}")

    st = core.ZELTAx_A_Close(reader)
    check(st == 0, "close", f"status {st}")

    print("consumer.py: all steps passed" if failures == 0 else "consumer.py: FAILED")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
