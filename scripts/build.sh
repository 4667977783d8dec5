#!/usr/bin/env bash
# Configures and builds Pellory with a CMake preset (default: ci).
# Usage: scripts/build.sh [preset] [extra cmake --build args]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
preset=${1:-ci}
shift || true
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" "$@"
