#!/usr/bin/env bash
# Runs the client on a simulated Windows host kept under build/local-host:
# the host's state folder, the user's profile and its application data.
set -euo pipefail
exe=${1:?usage: local-host.sh <tessaline executable> [args...]}
shift
root=${TESSALINE_LOCAL_HOST:-$(cd "$(dirname "$exe")" && pwd)/local-host}
mkdir -p "$root/host" "$root/Users/user/AppData/Roaming" "$root/Users/user/AppData/Local"
export TESSALINE_WINSIM_DIR="$root/host"
export USERPROFILE="$root/Users/user"
export APPDATA="$root/Users/user/AppData/Roaming"
export LOCALAPPDATA="$root/Users/user/AppData/Local"
echo "tessaline: simulated host in $root; log: $APPDATA/Tessaline/diagnostic.log; Ctrl-C closes the client" >&2
exec "$exe" "$@"
