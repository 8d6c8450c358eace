#!/usr/bin/env bash
# lintian on every Debian package of the build: no error and no warning, and every override
# says why in a comment line right above it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test
need lintian lintian

build_packages "$scratch/package"
report=$(lintian --fail-on error,warning --display-level '>=warning' "${debs[@]}" 2>&1) ||
  fail "lintian: $report"
report=$(grep -E '^[EW]: ' <<<"$report" || true)
[ -z "$report" ] || fail "lintian: $report"

for overrides in "$src"/contrib/debian/*.lintian-overrides; do
  previous=
  while IFS= read -r line; do
    if [[ -n $line && $line != '#'* && $previous != '# '?* ]]; then
      fail "${overrides##*/}: the override '$line' has no reason above it"
    fi
    previous=$line
  done <"$overrides"
done
echo "$test_name: ok"
