#!/usr/bin/env bash
# One command for a fresh machine: system libraries, the package with its test extras, an example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
python3 -m pip install -q "scikit-build-core>=0.10" "numpy>=1.26"
python3 -m pip install -q --no-build-isolation ".[test]"
python3 examples/quickstart.py
