#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang-19 and runs one of them:
#   scripts/fuzz.sh header|tal|roundtrip [SECONDS] [libFuzzer options...]
# New inputs go to build/fuzz/corpus/TARGET (the committed corpus is only read), crashes to
# build/fuzz/artifacts/TARGET/. See HACKING.md.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh header|tal|roundtrip [SECONDS] [libFuzzer options...]}
seconds=${2:-600}
shift $(($# < 2 ? $# : 2))
[ -f "fuzz/$target.cpp" ] || { echo "no fuzz target $target" >&2; exit 2; }
scripts/deps.sh clang-19 libclang-rt-19-dev
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_BUILD_FUZZ=ON -DVELMORA_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" --target "${target}_fuzz"
mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
# A dictionary helps the text formats; the round trip's binary description has none.
dict=()
[ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
exec "$build/${target}_fuzz" -max_total_time="$seconds" "${dict[@]}" \
  -artifact_prefix="$build/artifacts/$target/" -print_final_stats=1 "$@" \
  "$build/corpus/$target" "fuzz/corpus/$target"
