"""Where the package finds the shared libraries, and what it says when it finds none."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import zelta_ulc
from zelta_ulc import _native

PROBE = "import zelta_ulc, zelta_ulc._native as n\nwith zelta_ulc.open() as c: c.authenticate()\nprint(n.libraries().where)"
LIBS = _native.LIBRARY_STEMS


@pytest.fixture
def lib_dir() -> Path:
    return Path(_native.libraries().where)


def run(code: str, env: dict, **kw) -> subprocess.CompletedProcess:
    clean = {k: v for k, v in os.environ.items() if k not in ("ZELTA_ULC_LIB_DIR", "LD_LIBRARY_PATH")}
    return subprocess.run([sys.executable, "-c", code], env={**clean, **env}, capture_output=True, text=True, **kw)


def test_loaded_from_zelta_ulc_lib_dir_in_this_run(lib_dir: Path):
    assert os.environ.get("ZELTA_ULC_LIB_DIR") and lib_dir == Path(os.environ["ZELTA_ULC_LIB_DIR"])


def test_a_folder_without_them_is_an_error_naming_what_was_tried(tmp_path: Path):
    r = run("import zelta_ulc\nzelta_ulc.open()", {"ZELTA_ULC_LIB_DIR": str(tmp_path)})
    assert r.returncode != 0
    assert "OSError" in r.stderr and f"{tmp_path}/libzeltacore_ex.so.1: no such file" in r.stderr
    assert "ZELTA_ULC_LIB_DIR" in r.stderr


def test_beside_the_package(tmp_path: Path, lib_dir: Path):
    copy = tmp_path / "zelta_ulc"
    shutil.copytree(Path(zelta_ulc.__file__).parent, copy)
    for stem in LIBS:
        shutil.copy(lib_dir / f"lib{stem}.so.1", copy)
    r = run(PROBE, {"PYTHONPATH": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(copy)


def test_through_the_system_loader(lib_dir: Path, tmp_path: Path):
    # Without ZELTA_ULC_LIB_DIR and with none beside the package: found by name.
    r = run(PROBE, {"LD_LIBRARY_PATH": str(lib_dir)}, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "the system's loader"


def test_none_anywhere_lists_every_place(tmp_path: Path):
    r = run("import zelta_ulc\nzelta_ulc.readers()", {}, cwd=tmp_path)
    assert r.returncode != 0
    assert "beside the package, then the system's loader" in r.stderr
    assert "libzeltacore_ex.so.1" in r.stderr
