#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (nodejs runs pyright), only those
# that are missing; arguments name further packages (scripts/fuzz.sh asks for its clang this way).
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libicu-dev libre2-dev libgtest-dev nodejs "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# cmake and ninja may come from PyPI instead of Debian.
if command -v cmake >/dev/null 2>&1; then missing=("${missing[@]/cmake}"); fi
if command -v ninja >/dev/null 2>&1; then missing=("${missing[@]/ninja-build}"); fi
read -r -a missing <<<"${missing[*]}"
# The extension compiles against the running interpreter's headers.
if ! python3 -c 'import os, sysconfig; raise SystemExit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  missing+=(python3-dev)
fi
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
