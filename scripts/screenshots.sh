#!/usr/bin/env bash
# Builds the window suites and renders every window and dialog they register
# (TESSALINE_SCREENSHOT, tests/uitest/uitest.h), in both themes and each of
# its states, into $build/screenshots/<name>-<state>-<light|dark>.png. The
# harness fixes the environment: offscreen platform, 96 DPI, scale 1, the
# host's fonts, a fresh simulated host. Look at every picture you changed.
# Usage: screenshots.sh [suite...]   (default: every window suite)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TESSALINE_BUILD_DIR:-build}
# Configure first: the list of window suites is written at configure time.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
suites=("$@")
if [ "${#suites[@]}" -eq 0 ]; then
  for list in "$build_dir"/screenshot-suites/*.txt; do
    [ -e "$list" ] && suites+=("$(basename "$list" .txt)")
  done
fi
if [ "${#suites[@]}" -eq 0 ]; then
  echo "screenshots: no window suite is registered" >&2
  exit 1
fi
TESSALINE_BUILD_DIR=$build_dir TESSALINE_BUILD_TARGETS="${suites[*]}" bash scripts/build.sh
out=$(realpath -m "$build_dir/screenshots")
rm -rf "$out"
mkdir -p "$out"
status=0
for suite in "${suites[@]}"; do
  exe=$(cat "$build_dir/screenshot-suites/$suite.txt")
  if ! TESSALINE_SCREENSHOT_DIR="$out" "$exe" >/dev/null; then
    echo "screenshots: $suite failed" >&2
    status=1
  fi
done
count=$(find "$out" -name '*.png' | wc -l)
echo "screenshots: $count pictures in $out"
exit $status
