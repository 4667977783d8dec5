#!/usr/bin/env bash
# Installs what is missing, builds with the ci preset and runs every test
# suite through CTest. Extra arguments go to ctest (e.g. -L unit).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh ci
bash scripts/with-test-services.sh ctest --preset ci --output-junit "$root/build/ci/ctest-junit.xml" "$@"
