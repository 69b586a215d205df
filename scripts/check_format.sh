#!/usr/bin/env bash
# Checks that the C++ sources are as clang-format (the root .clang-format) writes them: the core,
# the extension, the C++ tests, the fuzz targets and the C++ benchmarks. Lists each file that
# differs and fails if any does; changes nothing. `scripts/check_format.sh --fix` rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."
# One pinned major version: clang-format's output changes between versions.
fmt=clang-format-19
command -v "$fmt" >/dev/null 2>&1 || scripts/deps.sh "$fmt"
mapfile -t files < <(git ls-files -- 'core/*.cpp' 'core/*.hpp' 'core/*.h' 'python/*.cpp' \
  'python/*.hpp' 'python/*.h' 'tests/core/*.cpp' 'tests/core/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp' \
  'bench/*.cpp')
if [ "${1:-}" = "--fix" ]; then
  "$fmt" -i "${files[@]}"
  exit 0
fi
differ=0
for f in "${files[@]}"; do
  if ! "$fmt" --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    differ=$((differ + 1))
  fi
done
if ((differ)); then
  echo "clang-format: $differ of ${#files[@]} files differ (scripts/check_format.sh --fix rewrites them)" >&2
  exit 1
fi
echo "clang-format: all ${#files[@]} files formatted"
