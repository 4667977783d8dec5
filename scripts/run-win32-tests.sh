#!/usr/bin/env bash
# Cross-builds the Windows host agent with MinGW-w64 into <build-dir>/win32
# and runs its test program under Wine on a private Xvfb screen.
# Usage: scripts/run-win32-tests.sh <build-dir> [case filter]
# Exits 77 (skipped) when the cross compiler, Wine or Xvfb is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:?usage: run-win32-tests.sh <build-dir> [case filter]}")/win32
shift

for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver Xvfb xrandr; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed; the Win32 host agent is not cross-built and tested"
    exit 77
  fi
done

cmake -S "$root/hostagent_plugin/win32_tests" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  WINEPREFIX="$build/wineprefix" wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A private screen with room for the display-mode tests: Xvfb cannot grow
# beyond its start size, so it starts at 1920x1080 with smaller modes added.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp +extension RANDR \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
if [ ! -s "$work/display" ]; then echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; fi
export DISPLAY=":$(head -n1 "$work/display")"
xrandr --newmode 1280x720_60 74.50 1280 1344 1472 1664 720 723 728 748 -hsync +vsync
xrandr --addmode screen 1280x720_60
xrandr --newmode 1024x768_60 63.50 1024 1072 1176 1328 768 771 775 798 -hsync +vsync
xrandr --addmode screen 1024x768_60

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Initialising a Wine prefix in $WINEPREFIX (once per build folder)"
  wineboot -i >"$work/wineboot.log" 2>&1 || { echo "wineboot failed:"; tail -n 20 "$work/wineboot.log"; exit 1; }
  wineserver -w
fi
# Left-overs of an earlier run would be repaired at registration and
# disturb the first checks.
rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Pellory

status=0
wine "$build/bin/hostagent_win32_test.exe" "$@" 2>"$work/wine.log" || status=$?
if [ "$status" -ne 0 ]; then echo "--- wine stderr ---"; tail -n 50 "$work/wine.log"; fi
exit "$status"
