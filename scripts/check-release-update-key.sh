#!/usr/bin/env bash
# Proves that a release build carries neither the test publisher's pin nor
# its key, and signs nothing with it:
#   check-release-update-key.sh <source folder> <scratch build folder>
# A release build without a publisher pin must refuse to configure; one with
# a pin must put that pin, and only it, into the signature check.
set -euo pipefail
src=$1
out=$2
test_pin=$(tr -d ' \n' < "$src/testbed/update-signing/test-publisher.pin")
release_pin=$(printf 'tessaline release build check' | sha256sum | cut -d' ' -f1)
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALINE_ALLOW_ENDPOINT_OVERRIDE=OFF
  -DTESSALINE_BUILD_TESTS=OFF)
rm -rf "$out"
mkdir -p "$out"

if cmake -S "$src" -B "$out/nopin" "${common[@]}" >"$out/nopin.log" 2>&1; then
  echo "FAIL: a release build configured without TESSALINE_UPDATE_PUBLISHER_PIN"
  exit 1
fi
grep -q "a release build needs TESSALINE_UPDATE_PUBLISHER_PIN" "$out/nopin.log"

cmake -S "$src" -B "$out/release" "${common[@]}" \
  -DTESSALINE_UPDATE_PUBLISHER_PIN="$release_pin" >"$out/release.log" 2>&1
# The pin reaches the program only through the signature check's object.
object=vpn/client/cmd/tessaline/update/CMakeFiles/tessaline_update.dir/update_signature_windows.cpp.o
cmake --build "$out/release" --target "$object" >>"$out/release.log" 2>&1

lib="$out/release/$object"
header="$out/release/vpn/client/cmd/tessaline/generated/tessaline/update_publisher.h"
fail=0
for f in "$lib" "$header"; do
  if grep -aqi "$test_pin" "$f"; then
    echo "FAIL: $f holds the test publisher's pin"
    fail=1
  fi
done
if ! grep -aq "$release_pin" "$lib"; then
  echo "FAIL: $lib lacks the release publisher's pin"
  fail=1
fi
# The executable is not signed with the test key after it is linked.
if grep -q "test-publisher.key.pem --version" "$out/release/build.ninja"; then
  echo "FAIL: the release build signs its executable with the test publisher's key"
  fail=1
fi
if [ "$fail" -ne 0 ]; then exit 1; fi
echo "release build: publisher pin from the build setting, no test key or pin"
rm -rf "$out"
