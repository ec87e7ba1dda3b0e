#!/usr/bin/env bash
# Builds the client and runs it, signed out, in a local world on the testbed:
# the account service with a demo account (its login and password are
# printed), nodes of three transports, a name server and the internet host,
# all in network namespaces of their own (so it runs as root). With a display
# the window shows there; without one Xvfb is started and a picture of the
# screen is written to the named folder every few seconds.
# Ctrl-C closes the client (which stops its tunnel), then the world; nothing
# is left behind.
#   Usage: run.sh [--beta]   (TESSALINE_RUN_SHOTS=<folder> names the pictures' folder)
# --beta builds and runs the beta release channel, in a build folder of its
# own (build-beta unless $TESSALINE_BUILD_DIR names one).
set -euo pipefail
cd "$(dirname "$0")/.."
export TESSALINE_RELEASE_CHANNEL=stable
case "${1:-}" in
  "") ;;
  --beta)
    export TESSALINE_RELEASE_CHANNEL=beta
    export TESSALINE_BUILD_DIR=${TESSALINE_BUILD_DIR:-build-beta}
    ;;
  *)
    echo "usage: run.sh [--beta]" >&2
    exit 2
    ;;
esac
bash scripts/setup.sh
if [ "$(id -u)" -ne 0 ]; then
  echo "run: the local world needs network namespaces; run as root (sudo bash scripts/run.sh)" >&2
  exit 1
fi
TESSALINE_BUILD_TARGETS="tessaline tsl-world awg-node hysteria2-node reality-node" bash scripts/build.sh
build_dir=$(realpath "${TESSALINE_BUILD_DIR:-build}")
exe=$build_dir/vpn/client/cmd/tessaline/tessaline

state=$(mktemp -d /tmp/tessaline-run-XXXXXX)
mkdir -p "$state/host" "$state/Users/user/AppData/Roaming" "$state/Users/user/AppData/Local"
export TESSALINE_WINSIM_DIR=$state/host
export USERPROFILE=$state/Users/user
export APPDATA=$state/Users/user/AppData/Roaming

client_pid="" world_pid="" xvfb_pid="" shots_pid=""
stop_pid() {  # pid, seconds to wait before SIGKILL
  local pid=$1 limit=$2
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  for _ in $(seq $((limit * 10))); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
finish() {
  trap - INT TERM EXIT
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then
    echo "run: closing the client (it stops its tunnel first)" >&2
    kill -INT "$client_pid" 2>/dev/null || true
    # The client's stop of a tunnel takes at most 20 s.
    stop_pid "$client_pid" 30
  fi
  [ -n "$shots_pid" ] && kill "$shots_pid" 2>/dev/null || true
  if [ -n "$world_pid" ]; then
    echo "run: taking the world down" >&2
    exec 3>&- || true
    kill -TERM "$world_pid" 2>/dev/null || true
    # Its namespaces go in its own teardown; a kill would leave them.
    stop_pid "$world_pid" 60
  fi
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null || true; stop_pid "$xvfb_pid" 5; }
  rm -rf "$state"
}
trap finish INT TERM EXIT

# The world keeps running while its stdin (fd 3 here, which no other child
# holds) stays open. Every child has a session of its own, so the terminal's
# Ctrl-C reaches this script alone and the order of the way out is kept.
mkfifo "$state/world.in"
setsid "$build_dir/testbed/world/tsl-world" --state-dir "$state" <"$state/world.in" >"$state/world.out" &
world_pid=$!
exec 3>"$state/world.in"
for _ in $(seq 600); do
  grep -q '^world ready$' "$state/world.out" 2>/dev/null && break
  kill -0 "$world_pid" 2>/dev/null || { cat "$state/world.out" >&2; echo "run: the world did not come up" >&2; exit 1; }
  sleep 0.1
done
grep -q '^world ready$' "$state/world.out" || { echo "run: the world did not come up in time" >&2; exit 1; }
namespace=$(sed -n 's/^client namespace: //p' "$state/world.out")
client_env=()
while IFS= read -r line; do client_env+=("$line"); done < <(sed -n 's/^env //p' "$state/world.out")

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  number=$((90 + RANDOM % 100))
  while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
  display=:$number
  setsid Xvfb "$display" -screen 0 1280x960x24 -nolisten tcp >/dev/null 2>&1 3>&- &
  xvfb_pid=$!
  export DISPLAY=$display
  for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
  shots=${TESSALINE_RUN_SHOTS:-$state/../tessaline-run-shots}
  mkdir -p "$shots"
  shots=$(realpath "$shots")
  echo "run: no display; started Xvfb on $display, a picture of its screen every 5 s goes to $shots" >&2
  (while sleep 5; do import -display "$display" -window root "$shots/screen-$(date +%H%M%S).png" 2>/dev/null || true; done) 3>&- &
  shots_pid=$!
fi

echo
grep '^demo account:' "$state/world.out"
echo "simulated host: $state; log: $APPDATA/Tessaline/diagnostic.log; Ctrl-C closes the client, then the world"
echo
setsid ip netns exec "$namespace" env "${client_env[@]}" "$exe" 3>&- &
client_pid=$!
wait "$client_pid" || true
client_pid=""
