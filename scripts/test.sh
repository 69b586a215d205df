#!/usr/bin/env bash
# Runs every test: the core's GoogleTest suite (ctest) and the Python suite (pytest) against a
# freshly built extension staged in the build tree, so the tests always see the current sources.
# Both suites always run; the command fails if either failed. The C++ suite replays the fuzz
# corpus; the libFuzzer programs themselves are built only where a clang that can build them is
# installed, which this script leaves alone (HACKING.md says why).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
python3 -m pip install -q "numpy>=1.26" "pytest>=8" "hypothesis>=6" "mypy>=1.11" pyright matplotlib \
  "mne>=1.6" pyedflib edfio "dask[distributed]>=2024.1" "pandas>=2.1" "xarray>=2024.1" "tqdm>=4.64" \
  "pyarrow>=14" 2>/dev/null || true
build=${VELMORA_TEST_BUILD:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_PYTHON=ON -DVELMORA_CHECK_REFS=ON \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j "$(nproc)"

status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || { status=1; echo "C++ suite FAILED" >&2; }
PYTHONPATH="$PWD/$build/stage" python3 -m pytest -q tests/python || { status=1; echo "Python suite FAILED" >&2; }
exit "$status"
