#!/usr/bin/env bash
# Installs what is missing, checks the includes, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Concern folders include only what they declare, with no cycle.
python3 scripts/check-includes.py
# The program's own code speaks only Windows; fail before building if not.
bash scripts/check-product-boundary.sh
bash scripts/build.sh
build_dir=${TESSALINE_BUILD_DIR:-build}
cd "$build_dir"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
