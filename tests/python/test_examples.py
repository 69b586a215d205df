"""The examples run as a user would run them, and type-check strictly against the stubs."""

from __future__ import annotations

import importlib
import os
import shutil
import subprocess
import sys
from pathlib import Path
from types import ModuleType

import numpy as np
import pytest

import velmora
from conftest import TESTDATA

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


def example_module(name: str) -> ModuleType:
    """An example imported as a module, to call its functions here."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(EXAMPLES))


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


def test_to_mne_keeps_every_channel_and_the_annotations(tmp_path):
    # Sleep-EDF's layout: three 100 Hz signals and four at 1 Hz, all handed over at 100 Hz.
    out = run_example("to_mne.py", str(TESTDATA / "edfio_short_psg.edf"), cwd=tmp_path)
    assert "RawArray | 7 x 30000 (300.0 s)" in out
    assert "'EEG Fpz-Cz': 'eeg'" in out and "'Event marker': 'eeg'" in out


def test_cohort_writes_band_power_of_every_channel_to_parquet(tmp_path):
    import pandas as pd

    folder = tmp_path / "cohort"
    (folder / "night2").mkdir(parents=True)
    for name in ("edfio_short_psg.edf", "pyedflib_test_generator.edf"):
        shutil.copy(TESTDATA / name, folder / name)
    shutil.copy(TESTDATA / "edfjl_bdf_test.bdf", folder / "night2" / "x.bdf")
    (folder / "broken.edf").write_bytes(b"not a recording")
    out = run_example("cohort.py", str(folder), "--out", "bp.parquet", cwd=tmp_path)
    assert "wrote bp.parquet: 26 channels of 3 recordings" in out
    table = pd.read_parquet(tmp_path / "bp.parquet")
    assert set(table["path"]) == {str(folder / "edfio_short_psg.edf"), str(folder / "night2" / "x.bdf"),
                                  str(folder / "pyedflib_test_generator.edf")}
    # The workers' numbers are the example's function run here.
    cohort = example_module("cohort")
    with velmora.EdfFile(str(folder / "pyedflib_test_generator.edf")) as f:
        rows = cohort.band_power(f)
        # Blocks read from the file give what blocks of the whole array give.
        for i in f.ordinary_signal_indices():
            s = f.signal(i)
            from_file = cohort.band_powers(s, s.sample_rate)
            assert from_file == pytest.approx(cohort.band_powers(s.to_numpy(), s.sample_rate),
                                              rel=1e-12, nan_ok=True)
    mine = table[table["path"].str.endswith("generator.edf")].drop(columns="path")
    pd.testing.assert_frame_equal(mine.reset_index(drop=True), pd.DataFrame(rows))
    # A 1 Hz signal has no band below its Nyquist frequency but for a part of delta.
    temp = table[table["channel"] == "Temp rectal"].iloc[0]
    assert temp["sample_rate"] == 1.0 and temp["alpha"] == 0.0


# One epoch; two whole blocks of 14 epochs (at 256 Hz); two blocks, a partial one and a rest.
@pytest.mark.parametrize("seconds", [4, 28 * 4, 30 * 4 + 3])
def test_cohort_band_powers_of_a_sine_hold_its_power_in_its_band(seconds):
    # A sine of amplitude A has power A^2/2; at 10 Hz (a whole bin of the 4-s epochs) the Hann
    # window spreads it over 9.75-10.25 Hz, all inside alpha. Every block of epochs counts.
    cohort = example_module("cohort")
    rate = 256.0
    t = np.arange(int(seconds * rate)) / rate
    powers = cohort.band_powers(30.0 * np.sin(2 * np.pi * 10.0 * t), rate)
    assert powers["alpha"] == pytest.approx(450.0, rel=1e-9)
    assert all(powers[band] < 1e-12 for band in ("delta", "theta", "sigma", "beta"))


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
