#!/usr/bin/env bash
# Runs every test: the core's GoogleTest suite (ctest) and the Python suite (pytest) against a
# freshly built extension staged in the build tree, so the tests always see the current sources.
# Both suites always run; the command fails if either failed. The C++ suite replays the fuzz
# corpus; the libFuzzer programs themselves are built only where a clang that can build them is
# installed, which this script leaves alone (HACKING.md says why).
#
#   scripts/test.sh            everything
#   scripts/test.sh --quick    everything but the tests marked `wheel` (building and installing a
#                              wheel takes minutes); VELMORA_SKIP_WHEEL=1 does the same. CI runs all.
set -euo pipefail
cd "$(dirname "$0")/.."
skip_wheel=${VELMORA_SKIP_WHEEL:-0}
for arg in "$@"; do
  case "$arg" in
    --quick) skip_wheel=1 ;;
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
  esac
done
scripts/deps.sh
# The package's own requirements and its `test` extra, read from pyproject.toml so that there is
# one list (the package itself is not installed: the tests import the build's staged copy). A
# requirement that cannot be installed stops the run here rather than skipping its tests.
mapfile -t requirements < <(python3 - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
print("\n".join(project["dependencies"] + project["optional-dependencies"]["test"]))
PY
)
if ((${#requirements[@]} == 0)) ||
  ! python3 -m pip install -q --disable-pip-version-check "${requirements[@]}"; then
  echo "scripts/test.sh: could not install the test requirements (${requirements[*]}) into $(command -v python3)" >&2
  exit 1
fi
build=${VELMORA_TEST_BUILD:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_PYTHON=ON -DVELMORA_CHECK_REFS=ON \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j "$(nproc)"

pytest_args=(-q tests/python)
[ "$skip_wheel" = 1 ] && pytest_args+=(-m "not wheel")
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || { status=1; echo "C++ suite FAILED" >&2; }
PYTHONPATH="$PWD/$build/stage" python3 -m pytest "${pytest_args[@]}" || { status=1; echo "Python suite FAILED" >&2; }
exit "$status"
