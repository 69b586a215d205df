"""The README's examples run as written, as scripts, on a recording made for them."""

import contextlib
import io
import re
from pathlib import Path

import pytest

import edf_builder as eb
from conftest import build

README = Path(__file__).parents[2] / "README.md"


def python_blocks(text: str) -> list[str]:
    return re.findall(r"```python\n(.*?)```", text, flags=re.S)


@pytest.mark.skipif(not README.exists(), reason="README not present")
def test_readme_example_runs(tmp_path, monkeypatch):
    blocks = python_blocks(README.read_text())
    assert blocks, "the README shows no Python example"
    # The example opens "recording.edf" and takes "EEG Fpz-Cz" by label.
    e = eb.Edf(
        reserved="EDF+C",
        num_records="40",
        signals=[eb.Sig(label="EEG Fpz-Cz", samples="256"), eb.Sig(label="EMG", samples="100"),
                 eb.annotation_sig(30)],
    )
    notes = [eb.tal(f"+{r}") + (eb.tal(f"+{r}.5", ["Eyes closed"]) if r == 12 else b"")
             for r in range(40)]
    build(tmp_path / "recording.edf", e, notes)
    # The header jobs take a folder of recordings and a file whose record count says -1.
    (tmp_path / "recordings").mkdir()
    build(tmp_path / "recordings" / "a.edf", e, notes)
    build(tmp_path / "broken.edf", e, notes)
    broken = (tmp_path / "broken.edf").read_bytes()
    (tmp_path / "broken.edf").write_bytes(broken[:236] + b"-1      " + broken[244:])
    monkeypatch.chdir(tmp_path)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        for block in blocks:
            if "dask_jobqueue" in block:
                continue  # needs a Slurm cluster
            exec(compile(block, str(README), "exec"), {"__name__": "__main__"})
    assert "Eyes closed" in out.getvalue()
    assert "['num_records: -1 -> 40']" in out.getvalue()
    assert (tmp_path / "anonymised" / "a.edf").exists()
    # The stride-view example took its zero-copy path and matched the block read.
    assert "stride view (40, 1, 256) equals the block read" in out.getvalue()
    # The cohort example ran on its local cluster: the missing file is a failure, not a stop.
    assert "Failed(path='missing.edf', error='OSError: failed to open file: missing.edf')" in (
        out.getvalue())
    assert "<Annotations | 1 segment: Eyes closed (1)>" in out.getvalue()
