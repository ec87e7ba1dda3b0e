#!/usr/bin/env bash
# The benchmark table in one command: each row printed with its reference
# measured in the same run, the ratio and the machine's load. Gates nothing.
#
#   scripts/bench.sh [gtest filter]   (default: every row)
#   env TESSALINE_BUILD_DIR (default build); the benches' own variables, as
#   their headers list them (ROUTER_BENCH_*, BRIDGE_BENCH_*); NETSTACK_BENCH_ARGS,
#   the network stack bench's arguments (default "2 1024 100 3 clean,memory":
#   its rows of 1, 8 and 64 connections against kernel to kernel, 8 against our
#   1, and the peak memory of 64 echoed connections and of 1,100 half-open
#   handshakes)
# Build first:
#   TESSALINE_BUILD_TARGETS="tunnel_router_bench tunnel_bridge_bench netstack_bench" bash scripts/build.sh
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
# The network stack's bench takes arguments, not a filter; run as root.
stack_bench=$build/tests/netstack/netstack_bench
if [[ "$filter" == "*" || "$filter" == *Netstack* ]]; then
  if [[ ! -x "$stack_bench" ]]; then
    echo "missing $stack_bench: build it first" >&2
    exit 1
  fi
  echo "== tests/netstack/netstack_bench"
  # shellcheck disable=SC2086
  "$stack_bench" ${NETSTACK_BENCH_ARGS:-2 1024 100 3 clean,memory}
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
