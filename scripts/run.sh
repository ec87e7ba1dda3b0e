#!/usr/bin/env bash
# Installs what is missing, builds the client alone and runs it on its embedded
# defaults on the simulated Windows host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
TESSALINE_BUILD_TARGETS=tessaline bash scripts/build.sh
build_dir=${TESSALINE_BUILD_DIR:-build}
exec bash scripts/local-host.sh "$build_dir/vpn/client/cmd/tessaline/tessaline" "$@"
