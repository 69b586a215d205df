"""What people install: a wheel that carries its libraries, and a source build that says what it
needs. Both run in a private mount namespace where the system's copies can be hidden."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[2]
RECORDING = ROOT / "tests" / "data" / "pyedflib_test_generator.edf"


def namespaces_available() -> bool:
    unshare = shutil.which("unshare")
    if not unshare:
        return False
    done = subprocess.run([unshare, "--user", "--map-root-user", "--mount", "true"], capture_output=True)
    return done.returncode == 0


needs_namespaces = pytest.mark.skipif(
    not namespaces_available(), reason="needs unshare and user mount namespaces"
)


def run_hiding(paths: list[str], command: list[str], **kwargs) -> subprocess.CompletedProcess:
    """Runs command with each of paths covered: a directory by an empty one, a file by
    /dev/null, in a mount namespace of its own, so the machine itself is untouched."""
    script = textwrap.dedent(
        """
        set -e
        empty=$(mktemp -d)
        for p in "$@"; do
          case "$p" in --) shift; break;; esac
          if [ -d "$p" ]; then mount --bind "$empty" "$p"; else mount --bind /dev/null "$p"; fi
          shift
        done
        exec "$@"
        """
    )
    return subprocess.run(
        ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh", *paths, "--",
         *command],
        capture_output=True,
        text=True,
        **kwargs,
    )


def system_libraries(*stems: str) -> list[str]:
    """Every file the dynamic linker could load for these libraries."""
    listing = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    found = set()
    for line in listing.splitlines():
        name, _, path = line.strip().partition(" => ")
        if path and name.split(" ")[0].startswith(stems):
            found.add(str(Path(path).resolve()))
            found.add(path)
    return sorted(found)


@pytest.mark.wheel
@needs_namespaces
def test_the_wheel_carries_icu_and_re2(tmp_path):
    dist = tmp_path / "dist"
    subprocess.run([str(ROOT / "scripts" / "wheel.sh"), str(dist)], check=True, capture_output=True)
    (wheel,) = dist.glob("velmora-*.whl")
    assert "manylinux" in wheel.name
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    subprocess.run(
        [python, "-m", "pip", "install", "-q", "numpy>=1.26", str(wheel)], check=True, capture_output=True
    )
    hidden = system_libraries("libicu", "libre2")
    assert any("libicuuc" in p for p in hidden) and any("libre2" in p for p in hidden)
    check = textwrap.dedent(
        f"""
        import ctypes, importlib.metadata, velmora
        for lib in ("libicuuc.so.72", "libre2.so.9"):
            try:
                ctypes.CDLL(lib)
            except OSError:
                pass
            else:
                raise SystemExit(lib + " is still visible")
        assert velmora.__version__ == importlib.metadata.version("velmora")
        with velmora.EdfFile({str(RECORDING)!r}) as f:
            assert f.signal(0).to_numpy().size == f.signal(0).num_samples > 0
            assert f.find_all_signals("SQUARE", exact=False)  # case mapping: ICU
            assert f.filter_annotations("^RECORDING STARTS$", regex=True)  # RE2
        print("ok")
        """
    )
    # The wheel's own velmora, not the one this test session imported through PYTHONPATH.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = run_hiding(hidden, [python, "-c", check], cwd=tmp_path, env=env)
    assert done.stdout == "ok\n", done.stderr
    print(f"wheel {wheel.name}: {wheel.stat().st_size / 1e6:.1f} MB")


@needs_namespaces
def test_a_source_build_names_what_is_missing(tmp_path):
    hidden = ["/usr/include/unicode", "/usr/include/re2"]
    hidden += [str(p) for d in ("/usr/lib", "/usr/share") for p in Path(d).rglob("re2.pc")]
    done = run_hiding(
        [p for p in hidden if Path(p).exists()],
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DVELMORA_BUILD_PYTHON=OFF"],
    )
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert "velmora cannot be built from source here" in message
    assert "libicu-dev" in message and "libre2-dev" in message

