"""Finding and declaring the shared libraries: the library, the driver, the support library and
the card work's C facade.

Where they are looked for, in this order, and all four from the same place:

1. the folder in ``ZELTA_ULC_LIB_DIR``, when it is set (and then nowhere else, so that a wrong
   setting is an error rather than a silent fall-back to other copies);
2. the package's own folder, beside this file (a build or a packager can copy them in);
3. wherever the system's loader finds them by name (``LD_LIBRARY_PATH``, the ld.so cache).

When none is found, the OSError names every place tried and why each failed.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from dataclasses import dataclass
from pathlib import Path

Status = ctypes.c_int16
ReaderInstance = ctypes.c_void_p
Key16 = ctypes.c_uint8 * 16
Page16 = ctypes.c_uint8 * 16
Page4 = ctypes.c_uint8 * 4
Block8 = ctypes.c_uint8 * 8
Uid7 = ctypes.c_uint8 * 7

ENV_LIB_DIR = "ZELTA_ULC_LIB_DIR"
# The driver first: the others' dependency on it is then met by the copy loaded here.
LIBRARY_STEMS = ("zeltacore_ex", "zelta_mifulc_ex", "zelta_ulc_support", "zelta_ulc_core")
READER_NAME_SIZE = 256  # ZELTACORE_READER_NAME_SIZE


class UlcAuthContext(ctypes.Structure):
    """zelta_mifulc_ex.h's UlcAuthContext: three DES key schedules (K1, K2, K1), then the CBC
    chaining value. Opaque here; only its size and layout matter."""

    _fields_ = [("tdes", ctypes.c_uint32 * (3 * 64)), ("iv", ctypes.c_uint8 * 8)]


class CoreKey(ctypes.Structure):
    """zelta_ulc_core.h's ZeltaUlcCoreKey: a card's key, or a master key to derive it from."""

    _fields_ = [("key", ctypes.c_uint8 * 16), ("derive", ctypes.c_uint8), ("data_len", ctypes.c_uint8),
                ("data", ctypes.c_uint8 * 8)]


class CoreRecord(ctypes.Structure):
    """zelta_ulc_core.h's ZeltaUlcCoreRecord: one NDEF record to build."""

    _fields_ = [("kind", ctypes.c_int32), ("value", ctypes.c_char_p), ("value_length", ctypes.c_size_t),
                ("lang", ctypes.c_char_p), ("lang_length", ctypes.c_size_t),
                ("payload", ctypes.c_char_p), ("payload_length", ctypes.c_size_t)]


CORE_ANSWER_SIZE = 64 * 1024  # what zelta_ulc_core.h asks for
CoreAnswer = ctypes.c_char * CORE_ANSWER_SIZE


class ZeltacoreReaderInfo(ctypes.Structure):
    """zeltacore_ex.h's ZeltacoreReaderInfo, one reader of ZELTAx_A_ListReaders."""

    _fields_ = [
        ("name", ctypes.c_char * READER_NAME_SIZE),
        ("slot", ctypes.c_int32),
        ("card", ctypes.c_int32),
        ("kind", ctypes.c_int32),
        ("status", ctypes.c_int32),
        ("atr_length", ctypes.c_uint8),
        ("atr", ctypes.c_uint8 * 33),
        ("uid_length", ctypes.c_uint8),
        ("uid", ctypes.c_uint8 * 10),
    ]


assert ctypes.sizeof(UlcAuthContext) == 776 and UlcAuthContext.iv.offset == 768
assert ctypes.sizeof(CoreKey) == 26


def _file_names(stem: str) -> list[str]:
    """The names a shared library `stem` has on this platform, the versioned one first."""
    if sys.platform == "win32":
        return [f"{stem}.dll"]
    if sys.platform == "darwin":
        return [f"lib{stem}.1.dylib", f"lib{stem}.dylib"]
    return [f"lib{stem}.so.1", f"lib{stem}.so"]


@dataclass
class Libraries:
    """The four loaded libraries and where they came from."""

    core: ctypes.CDLL
    ulc: ctypes.CDLL
    support: ctypes.CDLL
    work: ctypes.CDLL  # zelta_ulc_core, the card work
    where: str


def _load_from(folder: Path | None, tried: list[str]) -> Libraries | None:
    """All four from `folder` (None: by name, through the system's loader), or None."""
    loaded = []
    for stem in LIBRARY_STEMS:
        lib = None
        for name in _file_names(stem):
            target = str(folder / name) if folder is not None else name
            if folder is not None and not (folder / name).exists():
                tried.append(f"{target}: no such file")
                continue
            try:
                lib = ctypes.CDLL(target)
                break
            except OSError as e:
                tried.append(f"{target}: {e}")
        if lib is None:
            return None
        loaded.append(lib)
    where = str(folder) if folder is not None else "the system's loader"
    return Libraries(loaded[0], loaded[1], loaded[2], loaded[3], where)


def _declare(lib: ctypes.CDLL, name: str, restype, *argtypes) -> None:
    fn = getattr(lib, name)
    fn.restype, fn.argtypes = restype, list(argtypes)


def _declare_all(libs: Libraries) -> None:
    core, ulc, support, work = libs.core, libs.ulc, libs.support, libs.work
    _declare(core, "ZELTAx_A_Open", Status, ctypes.c_char_p, ctypes.POINTER(ReaderInstance),
             ctypes.c_char_p, ctypes.c_size_t)
    _declare(core, "ZELTAx_A_Close", Status, ReaderInstance)
    _declare(core, "ZELTAx_A_SelectAgain", Status, ReaderInstance, ctypes.c_int32, ctypes.c_int32)
    for listing in ("ZELTAx_A_ListReaders", "ZELTAx_A_ListNfcDevices"):
        _declare(core, listing, Status, ctypes.POINTER(ZeltacoreReaderInfo), ctypes.c_uint32,
                 ctypes.POINTER(ctypes.c_uint32), ctypes.c_char_p, ctypes.c_size_t)
    _declare(ulc, "ZELTAx_MifUlC_Read", Status, ReaderInstance, ctypes.c_uint8, Page16)
    _declare(ulc, "ZELTAx_MifUlC_Write4", Status, ReaderInstance, ctypes.c_uint8, Page4)
    _declare(ulc, "ZELTAx_MifUlC_Write", Status, ReaderInstance, ctypes.c_uint8, Page16)
    _declare(ulc, "ZELTAx_MifUlC_ChangeKey", Status, ReaderInstance, Key16)
    _declare(ulc, "ZELTAx_MifUlC_Authenticate", Status, ReaderInstance, Key16)
    _declare(ulc, "ZELTAx_MifUlC_AuthenticateStep1", Status, ReaderInstance, ctypes.POINTER(UlcAuthContext),
             Block8)
    _declare(ulc, "ZELTAx_MifUlC_AuthenticateStep2", Status, ReaderInstance, ctypes.POINTER(UlcAuthContext),
             Block8, Block8)
    _declare(support, "zelta_ulc_support_prepare_context", None, ctypes.POINTER(UlcAuthContext), Key16)
    _declare(support, "zelta_ulc_support_diversify", ctypes.c_int, Key16, Uid7, ctypes.c_void_p,
             ctypes.c_size_t, Key16)
    key = ctypes.POINTER(CoreKey)
    answer = (ctypes.c_char_p, ctypes.c_size_t)
    _declare(work, "zelta_ulc_core_replace_key", Status, ReaderInstance, key, key, *answer)
    _declare(work, "zelta_ulc_core_ndef_parse", Status, ctypes.c_char_p, ctypes.c_size_t, *answer)
    _declare(work, "zelta_ulc_core_ndef_encode", Status, ctypes.POINTER(CoreRecord), ctypes.c_size_t,
             ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t), *answer)
    _declare(work, "zelta_ulc_core_ndef_read", Status, ReaderInstance, *answer)
    _declare(work, "zelta_ulc_core_ndef_write", Status, ReaderInstance, ctypes.c_char_p, ctypes.c_size_t, key, key,
             *answer)
    _declare(work, "zelta_ulc_core_audit", Status, ReaderInstance, key, ctypes.c_size_t, *answer)
    _declare(work, "zelta_ulc_core_personalise", Status, ReaderInstance, ctypes.c_char_p, ctypes.c_size_t,
             ctypes.c_char_p, ctypes.c_char_p, *answer)


_lock = threading.Lock()
_libs: Libraries | None = None


def libraries() -> Libraries:
    """The loaded libraries, loaded on first use; OSError naming every place tried when absent."""
    global _libs
    with _lock:
        if _libs is not None:
            return _libs
        tried: list[str] = []
        env = os.environ.get(ENV_LIB_DIR)
        if env:
            places: list[Path | None] = [Path(env)]
        else:
            places = [Path(__file__).resolve().parent, None]
        for place in places:
            libs = _load_from(place, tried)
            if libs is not None:
                _declare_all(libs)
                _libs = libs
                return libs
        how = f"only {ENV_LIB_DIR}={env}, as it is set" if env else \
            f"beside the package, then the system's loader; {ENV_LIB_DIR} can name their folder"
        raise OSError("zelta_ulc: cannot load the shared libraries zeltacore_ex, zelta_mifulc_ex, "
                      f"zelta_ulc_support and zelta_ulc_core ({how}). Tried:\n  " + "\n  ".join(tried))

