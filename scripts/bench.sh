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
#   handshakes); HYSTERIA2_BENCH_ARGS, the Hysteria2 bench's (default "128 3":
#   MiB and rounds; its echo against plain TCP, its download against the QUIC
#   library's example peers on the same path); DEVICE_BENCH_ARGS, the device
#   bench's (default "256 3": MiB and rounds; each direction against plain TCP
#   over the same veth, and download against upload)
# Build first:
#   TESSALINE_BUILD_TARGETS="tunnel_router_bench tunnel_bridge_bench netstack_bench
#     tunnel_hysteria2_bench hysteria2-node wg_bench awg-node" bash scripts/build.sh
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
# The Hysteria2 and device benches take arguments too, and find their
# helpers by paths from the build folder.
arg_benches=(
  "Hysteria2 tests/tunnel_hysteria2/tunnel_hysteria2_bench ${HYSTERIA2_BENCH_ARGS:-128 3}"
  "Device tests/wg/wg_bench ${DEVICE_BENCH_ARGS:-256 3}"
)
for row in "${arg_benches[@]}"; do
  read -r name b args <<<"$row"
  [[ "$filter" == "*" || "$filter" == *"$name"* ]] || continue
  if [[ ! -x "$build/$b" ]]; then
    echo "missing $build/$b: build it first" >&2
    exit 1
  fi
  echo "== $b"
  # shellcheck disable=SC2086
  (cd "$build" && "$build/$b" $args)
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
