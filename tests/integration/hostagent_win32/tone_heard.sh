#!/usr/bin/env bash
# Runs a Win32 playback case under Wine against a private sound server and
# records that server's monitor meanwhile; passes when the recording holds the
# case's 1 kHz tone, loud and long enough to be the real thing.
# Usage: tone_heard.sh <build-dir> <case>
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:?usage: tone_heard.sh <build-dir> <case>}
case_name=${2:?usage: tone_heard.sh <build-dir> <case>}

for tool in pulseaudio parec sox; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

work=$(mktemp -d)
daemon_pid=""
rec_pid=""
cleanup() {
  if [ -n "$rec_pid" ]; then kill "$rec_pid" 2>/dev/null || true; wait "$rec_pid" 2>/dev/null || true; fi
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A daemon of our own, off the session bus (a daemon already on it holds the
# bus name and a second one would give up), with one null sink.
mkdir -p "$work/runtime" "$work/state" "$work/config"
PULSE_RUNTIME_PATH="$work/runtime" PULSE_STATE_PATH="$work/state" XDG_CONFIG_HOME="$work/config" \
HOME="$work" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --disallow-exit \
    --load="module-null-sink sink_name=wine_out" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$work/native" \
    >"$work/daemon.log" 2>&1 &
daemon_pid=$!
export PULSE_SERVER="unix:$work/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
if ! pactl info >/dev/null 2>&1; then echo "the sound server did not start:"; cat "$work/daemon.log"; exit 1; fi

parec --device=wine_out.monitor --format=s16le --rate=48000 --channels=2 --raw \
  >"$work/monitor.raw" 2>"$work/parec.log" &
rec_pid=$!

status=0
bash "$root/scripts/run-win32-tests.sh" "$build" "=$case_name" || status=$?
kill "$rec_pid" 2>/dev/null || true
wait "$rec_pid" 2>/dev/null || true
rec_pid=""
[ "$status" -eq 0 ] || exit "$status"

# Only the loud part of the recording: the tone, without the silence around it.
stats=$(sox -t raw -r 48000 -e signed -b 16 -c 2 "$work/monitor.raw" -n remix 1 \
  silence 1 0.01 2% reverse silence 1 0.01 2% reverse stat 2>&1) || {
  echo "nothing loud was recorded on the monitor"; echo "$stats"; exit 1; }
length=$(awk -F: '/^Length \(seconds\)/ {gsub(/ /,"",$2); print $2}' <<<"$stats")
rms=$(awk -F: '/^RMS +amplitude/ {gsub(/ /,"",$2); print $2}' <<<"$stats")
freq=$(awk -F: '/^Rough +frequency/ {gsub(/ /,"",$2); print $2}' <<<"$stats")
echo "heard on the monitor: ${length:-0} s, RMS ${rms:-0}, about ${freq:-0} Hz"
# Fed: 2 s of a sine at 0.3 of full scale (RMS 0.21), as fast as the stream
# takes it. With both cores busy, 1.4-2.0 s of it were heard (Wine's stream
# plays unevenly then); anything shorter than 0.75 s, much quieter, or of
# another pitch is not this tone.
awk -v l="${length:-0}" -v r="${rms:-0}" -v f="${freq:-0}" 'BEGIN {
  ok = (l >= 0.75 && l <= 3.0 && r >= 0.12 && r <= 0.26 && f >= 950 && f <= 1050);
  exit ok ? 0 : 1 }' || { echo "that is not the 2 s, 1 kHz tone that was played"; exit 1; }
