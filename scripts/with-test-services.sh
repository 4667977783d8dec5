#!/usr/bin/env bash
# Runs a command with the session services the tests use: a D-Bus session
# bus (keyring, tray) and a PulseAudio daemon with a null sink. X displays
# are started by the tests themselves, one per test that needs one.
set -euo pipefail
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$@"
fi
if command -v pulseaudio >/dev/null && ! pactl info >/dev/null 2>&1; then
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n \
    --load="module-null-sink sink_name=pellory_null" \
    --load="module-native-protocol-unix" >/dev/null 2>&1 || echo "with-test-services: PulseAudio did not start; audio tests will skip" >&2
  # The daemon we started leaves with the command instead of outliving it.
  status=0
  "$@" || status=$?
  pulseaudio --kill >/dev/null 2>&1 || true
  exit "$status"
fi
exec "$@"
