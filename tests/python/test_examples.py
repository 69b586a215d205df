"""The examples run as a user would run them, and type-check strictly against the stubs."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import velmora
from conftest import TESTDATA
from velmora import EdfFile

EXAMPLES = Path(__file__).parents[2] / "examples"


def environment() -> dict[str, str]:
    """This process's environment, with the velmora under test first on the path."""
    env = os.environ.copy()
    package_root = str(Path(velmora.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    return env


def run_example(name: str, *args: str, cwd: Path) -> str:
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / name), *args],
        cwd=cwd, capture_output=True, text=True, timeout=300, env=environment(),
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def png_size(path: Path) -> tuple[int, int]:
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_quickstart(tmp_path):
    out = run_example("quickstart.py", cwd=tmp_path)
    assert "Eyes closed" in out and "EdfFile(" in out


@pytest.mark.parametrize("recording", ["edfio_short_psg.edf", "edfio_mne_test.bdf"])
def test_plot_page_draws_a_png(tmp_path, recording):
    pytest.importorskip("matplotlib")
    out = run_example("plot_page.py", str(TESTDATA / recording), "--length", "6", "--out",
                      "page.png", cwd=tmp_path)
    assert out.startswith("wrote page.png")
    width, height = png_size(tmp_path / "page.png")
    assert width == 1400 and height > 300


def test_to_mne_scales_to_volts_and_keeps_the_annotations():
    pytest.importorskip("mne")
    sys.path.insert(0, str(EXAMPLES))
    try:
        import to_mne
    finally:
        sys.path.remove(str(EXAMPLES))
    path = str(TESTDATA / "edfio_mne_test.edf")
    raw = to_mne.to_raw(path)
    with EdfFile(path) as f:
        first = f.signal(0)
        assert first.physical_dimension == "uV"
        assert raw.info["sfreq"] == first.sample_rate
        assert np.allclose(raw.get_data()[0], first.to_numpy() * 1e-6, rtol=0, atol=1e-15)
        assert list(raw.annotations.description) == [a.text for a in f.annotations]
        assert list(raw.annotations.onset) == pytest.approx([a.onset for a in f.annotations])


@pytest.mark.parametrize(
    "checker",
    [[sys.executable, "-m", "mypy", "--strict"], ["pyright"]],
    ids=["mypy", "pyright"],
)
def test_examples_type_check(checker):
    if checker[0] == "pyright" and not shutil.which("pyright"):
        pytest.skip("pyright is not installed")
    pytest.importorskip("mypy")
    done = subprocess.run(
        [*checker, str(EXAMPLES)], capture_output=True, text=True, timeout=600,
        cwd=EXAMPLES.parent, env=environment(),
    )
    assert done.returncode == 0, done.stdout + done.stderr
