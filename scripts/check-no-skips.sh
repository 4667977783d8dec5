#!/usr/bin/env bash
# Fails when a CTest JUnit report lists a test that was skipped or not run,
# and names each one. CI installs every dependency and runs as root, so a
# skip there means a missing service or tool, not a machine that cannot run
# the test; on a developer's machine skips stay skips (this script is only
# called from .ci/run).
# Usage: scripts/check-no-skips.sh <ctest --output-junit file>
set -euo pipefail
report=${1:?usage: check-no-skips.sh <junit.xml>}
if [ ! -s "$report" ]; then
  echo "check-no-skips: no test report at $report" >&2
  exit 1
fi
# One <testcase ... status="..."> per test; "run" and "fail" ran, anything
# else (notrun, disabled) did not.
not_run=$(grep -o '<testcase name="[^"]*"[^>]*status="[^"]*"' "$report" |
  grep -v 'status="run"\|status="fail"' |
  sed -E 's/<testcase name="([^"]*)".*status="([^"]*)"/\1 (\2)/' || true)
if [ -n "$not_run" ]; then
  count=$(printf '%s\n' "$not_run" | wc -l)
  echo "check-no-skips: $count test(s) did not run in CI:" >&2
  printf '%s\n' "$not_run" | sed 's/^/  /' >&2
  exit 1
fi
total=$(grep -c '<testcase ' "$report")
echo "check-no-skips: all $total tests ran"
