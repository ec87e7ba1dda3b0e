#!/usr/bin/env bash
# Measures the whole CI run as a two-core machine sees it: a fresh clone of
# HEAD in a folder of its own, `.ci/run` pinned to cores 0 and 1 (or the
# two in $TESSALINE_CI_CORES, so that two runs can be measured side by
# side), each stage's wall time printed by the run itself.
#   ci-two-cores.sh [warm|cold] [long]
# warm (default) uses the shared compiler cache; cold an empty one made for
# the run. long adds every crash point of every sweep (TESSALINE_SOAK=1).
set -euo pipefail
cd "$(dirname "$0")/.."
cache=${1:-warm}
long=${2:-}
work=$(mktemp -d /tmp/tsl-ci2-XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone -q --no-hardlinks "$PWD" "$work/clone"
env_args=(CI=true)
if [ "$cache" = cold ]; then
  mkdir -p "$work/ccache"
  env_args+=(CCACHE_DIR="$work/ccache")
elif [ "$cache" != warm ]; then
  echo "usage: ci-two-cores.sh [warm|cold] [long]" >&2
  exit 2
fi
if [ "$long" = long ]; then env_args+=(TESSALINE_SOAK=1); fi
echo "ci-two-cores: $cache cache${long:+, long mode}, cores ${TESSALINE_CI_CORES:-0,1}, clone at $work/clone, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
# The run's own compilations only, whatever else shares the cache meanwhile.
env_args+=(CCACHE_STATSLOG="$work/ccache-stats.log")
start=$SECONDS
set +e
(cd "$work/clone" && env "${env_args[@]}" taskset -c "${TESSALINE_CI_CORES:-0,1}" bash .ci/run)
rc=$?
set -e
read -r hits misses < <(awk '/^#/ {next} /_cache_hit$/ {h++} $1 == "cache_miss" {m++}
  END {print h + 0, m + 0}' "$work/ccache-stats.log" 2>/dev/null || echo 0 0)
echo "ci-two-cores: compiler cache $hits hits, $misses misses ($((100 * hits / (hits + misses > 0 ? hits + misses : 1)))% hit)" >&2
echo "ci-two-cores: exit $rc after $((SECONDS - start)) s ($(((SECONDS - start) / 60)) min), load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exit "$rc"
