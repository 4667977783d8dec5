#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) and runs
# each one for a bounded time, starting from the seed corpus in
# fuzz/corpus/<target>/ (the seeds are copied, the repository is not
# written). Fails when a target crashes or breaks one of its properties;
# the crashing input is kept under build/fuzz/artifacts/.
# Usage: scripts/fuzz.sh [seconds per target, default 45] [target ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-45}
shift || true
build="$root/build/fuzz"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j2

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every target that was built (some need parts of the tree that may be absent).
  for bin in "$build"/fuzz_*; do
    [ -x "$bin" ] && targets+=("${bin##*/fuzz_}")
  done
fi

failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus" "$build/artifacts/$t"
  if [ -d "fuzz/corpus/$t" ]; then cp -n fuzz/corpus/$t/* "$corpus/" 2>/dev/null || true; fi
  log="$build/$t.log"
  echo "fuzz: $t for ${seconds}s"
  if "$build/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
      "$corpus" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz: $t ok, $runs executions"
  else
    echo "fuzz: $t FAILED (log: $log)"
    tail -n 40 "$log"
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}"
  exit 1
fi
