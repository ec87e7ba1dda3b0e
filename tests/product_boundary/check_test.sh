#!/usr/bin/env bash
# The product boundary check on its fixture: every reach past platform/win in
# bad/ is reported with its line, and nothing in good/ is.
set -uo pipefail
root="$1"
check="$root/scripts/check-product-boundary.sh"
fixture=tests/product_boundary/fixture
cd "$root" || exit 1

out=$(bash "$check" "$fixture/bad" 2>&1); rc=$?
if [ "$rc" -eq 0 ]; then echo "bad fixture passed the check"; exit 1; fi
got=$(grep -v '^product boundary:' <<<"$out")
if ! diff <(cat "$fixture/expected.txt") <(echo "$got"); then
  echo "reports differ from $fixture/expected.txt"; exit 1
fi

if ! out=$(bash "$check" "$fixture/good" 2>&1); then
  echo "good fixture failed the check:"; echo "$out"; exit 1
fi
echo ok
