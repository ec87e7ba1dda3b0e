#!/usr/bin/env bash
# Installs what is missing, checks the includes and the product boundary,
# builds and runs the tests. An optional flavour builds with clang and a
# sanitizer, in a build folder of its own:
#   asan  ASan+UBSan, every test (build-asan)
#   tsan  TSan, the suites labelled "threads" (build-tsan)
#   beta  the beta release channel: only what the channel changes, the
#         beta windows' suites and the main road through them, in the normal
#         build folder (only what reads the channel is built again)
# $TESSALINE_JOBS caps the parallel jobs; extra arguments go to ctest.
# TESSALINE_SOAK=1 adds the suites labelled "soak" (every crash point).
# TESSALINE_STEPS=build stops after the build; =tests runs the tests of a
# folder built before (.ci/run builds one flavour while another's run).
# Tests labelled "waits" (tests/CMakeLists.txt says which) run first,
# $TESSALINE_WAIT_FACTOR (3) to a core and at most $TESSALINE_WAIT_MAX (8) at
# once; the rest then run one to a core.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-}
shift || true
cmake_args=()
# A regular expression of the labels to run; empty: all.
only=
ctest_args=()
case "$flavour" in
  "")
    build_dir=${TESSALINE_BUILD_DIR:-build}
    ;;
  asan)
    build_dir=build-asan
    cmake_args=(-DTESSALINE_SANITIZE=address)
    # Leak checks stay on: a leak fails the test that made it.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
    # The crash sweeps take the first, middle and last call of each sequence
    # here; every call runs in the normal stage, and here too with the soak.
    [ -n "${TESSALINE_SOAK:-}" ] || export TESSALINE_CRASH_POINTS=${TESSALINE_CRASH_POINTS:-ends}
    ;;
  tsan)
    build_dir=build-tsan
    cmake_args=(-DTESSALINE_SANITIZE=thread)
    only=threads
    # Every report is printed; the process then exits non-zero.
    # Races inside uninstrumented system libraries are theirs to answer for.
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt}
    # Under TSan every thread costs several times its CPU: the waiting tests
    # (the guard soak, the guarded road's crash rows) wait no longer mostly,
    # so they take a core each here.
    export TESSALINE_WAIT_FACTOR=${TESSALINE_WAIT_FACTOR:-1}
    ;;
  beta)
    build_dir=${TESSALINE_BUILD_DIR:-build}
    export TESSALINE_RELEASE_CHANNEL=beta
    export TESSALINE_BUILD_TARGETS="ui_beta_tests ui_beta_e2e_tests"
    ctest_args=(-R '^Beta')
    ;;
  *)
    echo "usage: test.sh [asan|tsan|beta] [ctest arguments...]" >&2
    exit 2
    ;;
esac
skip=
[ -n "${TESSALINE_SOAK:-}" ] || skip=soak
# Tests labelled "script" run no code of ours in process (checks of the
# source tree, a release build of their own): a sanitizer adds nothing there.
if [ "$flavour" = asan ] || [ "$flavour" = tsan ]; then skip=${skip:+$skip|}script; fi
if [ "$flavour" = asan ] || [ "$flavour" = tsan ]; then
  export CC=clang CXX=clang++
  # Reports name functions and lines only with llvm-symbolizer, which clang's
  # own folder carries even without the llvm package.
  export PATH=$PATH:/usr/lib/llvm-14/bin
fi

steps=${TESSALINE_STEPS:-build,tests}
if [[ ",$steps," == *,build,* ]]; then
  bash scripts/setup.sh
  # Concern folders include only what they declare, with no cycle.
  python3 scripts/check-includes.py
  # The program's own code speaks only Windows; fail before building if not.
  bash scripts/check-product-boundary.sh
  TESSALINE_BUILD_DIR=$build_dir bash scripts/build.sh "${cmake_args[@]}"
fi
[[ ",$steps," == *,tests,* ]] || exit 0
cd "$build_dir"
jobs=${TESSALINE_JOBS:-$(nproc)}
common=(--output-on-failure --timeout 600 --no-tests=ignore)
# The waiting tests spend their time on child processes, namespaces and
# timers: more of them than cores keeps the cores busy. At most eight at
# once, as many as the crash sweeps have run side by side in CI so far.
waiting=$((jobs * ${TESSALINE_WAIT_FACTOR:-3}))
[ "$waiting" -le "${TESSALINE_WAIT_MAX:-8}" ] || waiting=${TESSALINE_WAIT_MAX:-8}
status=0
# A long run's log is read from its end: the names of the failed tests are
# kept in one file, which .ci/run prints last.
failed=${TESSALINE_FAILED_LOG:-}
failed_tests() {
  status=1
  [ -z "$failed" ] || [ ! -f Testing/Temporary/LastTestsFailed.log ] ||
    sed "s/^/${flavour:-normal}: /" Testing/Temporary/LastTestsFailed.log >>"$failed"
}
ctest "${common[@]}" --parallel "$waiting" \
  -L "${only:+$only.*}waits" ${skip:+-LE "$skip"} "${ctest_args[@]}" "$@" || failed_tests
ctest "${common[@]}" --parallel "$jobs" ${only:+-L "$only"} -LE "waits${skip:+|$skip}" \
  "${ctest_args[@]}" "$@" || failed_tests
exit "$status"
