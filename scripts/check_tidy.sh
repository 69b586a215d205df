#!/usr/bin/env bash
# Runs clang-tidy (the checks of the root .clang-tidy: bugprone, performance, concurrency) over
# the core and the extension, with the compile commands of a build of its own in build/tidy.
# Every finding is an error: fix it, or silence it where it stands with NOLINT(check) and the
# reason, or turn the check off in .clang-tidy with the reason.
#
#   scripts/check_tidy.sh [REGEX...]    only the sources whose path matches (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
# One pinned major version: checks come and go between versions, and C++23 against this
# libstdc++ needs clang 19 (HACKING.md, "The compiler").
tidy=clang-tidy-19
command -v "$tidy" >/dev/null 2>&1 || scripts/deps.sh "$tidy"
# The extension's compile commands need numpy's headers.
python3 -c 'import numpy' 2>/dev/null || python3 -m pip install -q --disable-pip-version-check "numpy>=1.26"
build=build/tidy
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_PYTHON=ON -DVELMORA_FUZZ_CXX=OFF \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
(($#)) || set -- "$PWD/core/src/" "$PWD/python/"
"run-$tidy" -p "$build" -clang-tidy-binary "$(command -v "$tidy")" -j "$(nproc)" -quiet "$@"
