#!/usr/bin/env bash
# The core's C++ tests under sanitizers: address,undefined by default, or e.g. `thread`.
set -euo pipefail
cd "$(dirname "$0")/.."
san=${1:-address,undefined}
build="build/san-${san//,/-}"
scripts/deps.sh
# The fuzz corpus is replayed here under the same sanitizers; the clang-built fuzzers are the test
# build's business, so this build does not make another copy of them.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE="$san" \
  -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_FUZZ_CXX=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
(cd "$build" && ctest --output-on-failure -j "$(nproc)")
