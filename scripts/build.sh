#!/usr/bin/env bash
# Configures and builds into build/ (or $TESSALINE_BUILD_DIR). Extra arguments go
# to cmake's configure step; $TESSALINE_JOBS caps the parallel jobs.
# $TESSALINE_RELEASE_CHANNEL (stable unless set) is the release channel built:
# set on every configure, so a folder once built for "beta" goes back.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TESSALINE_BUILD_DIR:-build}
# The compiler cache keys on paths relative to the source root and not on the
# working folder, so a fresh clone elsewhere (as CI makes) hits what an
# earlier clone built. Sized for the normal, ASan and TSan builds together.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-25G}
werror=OFF
if [ -n "${CI:-}" ]; then werror=ON; fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_WERROR="$werror" \
  -DTESSALINE_RELEASE_CHANNEL="${TESSALINE_RELEASE_CHANNEL:-stable}" "$@" >/dev/null
cmake --build "$build_dir" --parallel "${TESSALINE_JOBS:-$(nproc)}" ${TESSALINE_BUILD_TARGETS:+--target $TESSALINE_BUILD_TARGETS}
