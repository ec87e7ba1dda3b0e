#!/usr/bin/env bash
# Builds the TSan flavour (clang, build-tsan/) and runs the thread-heavy suites:
# those whose tests carry the ctest label "threads". Run it before submitting
# thread work; extra arguments go to ctest.
set -euo pipefail
exec bash "$(dirname "$0")/test.sh" tsan "$@"
