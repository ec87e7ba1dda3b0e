#!/usr/bin/env bash
# The benchmark table in one command: each row printed with its reference
# measured in the same run, the ratio and the machine's load. Gates nothing.
#
#   scripts/bench.sh [gtest filter]   (default: every row)
#   env TESSALINE_BUILD_DIR (default build); the benches' own variables, as
#   their headers list them (ROUTER_BENCH_*, BRIDGE_BENCH_*)
# Build first:
#   TESSALINE_BUILD_TARGETS="tunnel_router_bench tunnel_bridge_bench" bash scripts/build.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSALINE_BUILD_DIR:-$root/build}
filter=${1:-*}

benches=(tests/tunnel_router/tunnel_router_bench tests/tunnel_bridge/tunnel_bridge_bench)

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for b in "${benches[@]}"; do
  if [[ ! -x "$build/$b" ]]; then
    echo "missing $build/$b: build it first" >&2
    exit 1
  fi
  echo "== $b"
  # The benches read their helpers beside them.
  (cd "$(dirname "$build/$b")" && "$build/$b" --gtest_filter="$filter" --gtest_brief=1)
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
