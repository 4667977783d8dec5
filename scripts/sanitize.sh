#!/usr/bin/env bash
# Builds the asan preset (AddressSanitizer + UBSan; LeakSanitizer with the
# one-time globals of GLib, GStreamer and Qt suppressed by
# tests/sanitizers/lsan.supp) and runs test suites under it.
# Usage: scripts/sanitize.sh [ctest args]
#   default: the suites that create, drop and close real connections
#   (object lifetimes, per-session leaks) and the settings and signaling
#   units; e.g. `scripts/sanitize.sh -L unit` for every unit suite (that
#   builds every unit target first).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
if [ $# -eq 0 ]; then
  bash scripts/build.sh asan --target integration_webrtc_peers unit_core_settings unit_signaling_service
  set -- -R '^(RealPeersTest|ConnectionLifetimeTest|ElementErrorTest|SettingsTest|IniSettingsTest|SecretStoreTest|SignalingServiceTest)\.'
else
  bash scripts/build.sh asan
fi
bash scripts/with-test-services.sh ctest --preset asan "$@"
