"""The stubs against the built module, as mypy's stubtest compares them."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import velmora

ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")


@pytest.mark.parametrize("module", ["velmora", "velmora._core", "velmora._core.aio"])
def test_stubtest_finds_no_error(module, tmp_path):
    # The package this session imported, so that stubtest reads the same stubs and extension;
    # its search path puts PYTHONPATH before site-packages, as the interpreter does.
    package_root = str(Path(velmora.__file__).parents[1])
    path = os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p)
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module, "--allowlist", str(ALLOWLIST)],
        cwd=tmp_path,  # mypy's cache lands here, not in the repository
        env=dict(os.environ, PYTHONPATH=path),
        capture_output=True,
        text=True,
    )
    assert out.returncode == 0, out.stdout + out.stderr


def test_every_allowlist_entry_says_why():
    for line in ALLOWLIST.read_text().splitlines():
        entry, _, reason = line.partition("#")
        if entry.strip():
            assert reason.strip(), f"no reason given for {entry.strip()}"
