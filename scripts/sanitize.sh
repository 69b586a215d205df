#!/usr/bin/env bash
# The core's C++ tests under sanitizers: address,undefined by default, or e.g. `thread`.
set -euo pipefail
cd "$(dirname "$0")/.."
san=${1:-address,undefined}
build="build/san-${san//,/-}"
# ThreadSanitizer slows unoptimised code tenfold and more (at -O0 one writer test alone ran for
# over seven minutes, at -O1 in a minute and a half); -O1 still gives readable report frames.
flags=""
[[ $san == thread ]] && flags="-O1"
scripts/deps.sh
# The fuzz corpus is replayed here under the same sanitizers; the clang-built fuzzers are the test
# build's business, so this build does not make another copy of them.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$flags" \
  -DVELMORA_SANITIZE="$san" -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_PYTHON=OFF \
  -DVELMORA_FUZZ_CXX=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
(cd "$build" && ctest --output-on-failure -j "$(nproc)")
