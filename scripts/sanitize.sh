#!/usr/bin/env bash
# Builds the asan preset (AddressSanitizer + UBSan; LeakSanitizer with the
# one-time globals of GLib, GStreamer and Qt suppressed by
# tests/sanitizers/lsan.supp) and runs test suites under it.
# Usage: scripts/sanitize.sh [ci | ctest args]
#   default: the suites that create, drop and close real connections
#   (object lifetimes, per-session leaks) and the settings and signaling
#   units; e.g. `scripts/sanitize.sh -L unit` for every unit suite (that
#   builds every unit target first).
#   ci: what .ci/run runs — every unit and every integration suite that is
#   not labelled slow, under ASan and UBSan, then the default suites above
#   with leak detection. Leak reports need whole allocation stacks to tell
#   the libraries' one-time globals from our own leaks, and through the
#   libraries that needs the slow unwinder (about ten times slower), so
#   only the default suites check leaks there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
lifetime_suites='^(RealPeersTest|ConnectionLifetimeTest|ElementErrorTest|SettingsTest|IniSettingsTest|SecretStoreTest|SignalingServiceTest)\.'

# Leak detection with the slow unwinder: the suppressions name library
# functions deep in the allocation stacks, which the fast unwinder loses at
# the first library built without frame pointers.
leak_check() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0:malloc_context_size=12 \
  UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
    bash scripts/with-test-services.sh \
    ctest --test-dir build/asan --output-on-failure --timeout 900 --no-tests=error "$@"
}

if [ "${1:-}" = ci ]; then
  # The tests' own targets, and the programs they start.
  bash scripts/build.sh asan --target tests/unit/all tests/integration/all tests/ui/all server/all runner/all
  echo "== ASan + UBSan: unit and integration suites (slow ones run in the ci build only)"
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    bash scripts/with-test-services.sh \
    ctest --test-dir build/asan -L 'unit|integration' -LE slow --output-on-failure \
      --timeout 900 --no-tests=error
  echo "== ASan + UBSan + LeakSanitizer: connection lifetimes, settings, signaling"
  leak_check -R "$lifetime_suites"
  exit 0
fi

if [ $# -eq 0 ]; then
  bash scripts/build.sh asan --target integration_webrtc_peers unit_core_settings unit_signaling_service
  leak_check -R "$lifetime_suites"
  exit 0
else
  bash scripts/build.sh asan
fi
bash scripts/with-test-services.sh ctest --preset asan "$@"
