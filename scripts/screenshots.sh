#!/usr/bin/env bash
# Takes the screenshots in docs/screenshots/ from the real program on an Xvfb
# display: a local pellory-signal, desk A (the program, fresh settings folder
# with a few saved desks) and desk B (the headless test desk) that connects
# to A and offers it a file.
# Usage: scripts/screenshots.sh [build dir] [display number]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/ci}
display=:${2:-57}
out="$root/docs/screenshots"
work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
# A tray host in the top right corner, for the tray icon and its menu.
trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
  --expand true >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

"$bin/server/pellory-signal" --listen "127.0.0.1:$port" --db "$work/signal.db" >"$work/server.log" 2>&1 &
pids+=($!)
url="ws://127.0.0.1:$port/ws"

# Desk A's settings: the local server, a name and an address book.
mkdir -p "$work/a/config/Pellory"
now=$(date +%Y-%m-%dT%H:%M:%S)
cat >"$work/a/config/Pellory/pellory.ini" <<INI
[General]
pel_signaling_url=$url
pel_device_name=Studio Workstation
pel_saved_desks="[{\\"deviceId\\":\\"482910351\\",\\"alias\\":\\"Office PC\\",\\"platform\\":\\"windows\\",\\"lastConnected\\":\\"$now\\"},{\\"deviceId\\":\\"731204558\\",\\"alias\\":\\"Living Room Media Server\\",\\"platform\\":\\"linux\\",\\"lastConnected\\":null},{\\"deviceId\\":\\"905118273\\",\\"alias\\":\\"Build Box\\",\\"platform\\":\\"unknown\\",\\"lastConnected\\":null}]"
INI
chmod 600 "$work/a/config/Pellory/pellory.ini"

shot() {  # name: the program's window as it is now
  sleep "${2:-1.5}"
  local id geometry
  id=$(xdotool search --onlyvisible --name '^Pellory$' | head -1)
  geometry=$(xdotool getwindowgeometry --shell "$id")
  eval "$geometry"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/$1.png"
  echo "screenshots: $out/$1.png (${WIDTH}x${HEIGHT})"
}

# No session bus: the secret store falls back at once instead of asking for
# a keyring password on the display.
DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent HOME="$work/a" XDG_CONFIG_HOME="$work/a/config" \
  XDG_DATA_HOME="$work/a/data" XDG_STATE_HOME="$work/a/state" "$bin/runner/pellory" >"$work/a.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do xdotool search --onlyvisible --name '^Pellory$' >/dev/null 2>&1 && break; sleep 0.1; done
window=$(xdotool search --onlyvisible --name '^Pellory$' | head -1)
shot dashboard 3

# The tray menu, opened with a right click on the icon in the tray host.
icon=$(xdotool search --classname '^pellory$' | while read -r w; do
  eval "$(xdotool getwindowgeometry --shell "$w")"
  [ "$WIDTH" -le 64 ] && [ "$HEIGHT" -le 64 ] && echo "$w" && break
done)
eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
sleep 1
import -window root -crop 640x200+960+0 +repage "$out/tray-menu.png"
echo "screenshots: $out/tray-menu.png"
xdotool key Escape
sleep 0.5

xdotool windowsize "$window" 480 860
shot dashboard-narrow
xdotool windowsize "$window" 1280 720
sleep 1

# Settings: the top bar's "Settings & Server" button.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + WIDTH - 110)) $((Y + 30)) click 1
shot settings
xdotool key Escape
sleep 1

# Desk B connects to A and waits for A's answer.
id_a=$(sed -n 's/^pel_device_id=//p' "$work/a/config/Pellory/pellory.ini")
mkdir -p "$work/b"
mkfifo "$work/b/in"
DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent HOME="$work/b" XDG_CONFIG_HOME="$work/b/config" \
  "$bin/tests/support/desk_process/pellory_desk" \
  --id 555666777 --signal "$url" --dir "$work/b" --name "Laptop" <"$work/b/in" >"$work/b.log" 2>&1 &
pids+=($!)
exec 7>"$work/b/in"
for _ in $(seq 100); do grep -q '"ready"' "$work/b.log" && break; sleep 0.1; done
echo "connect $id_a" >&7
for _ in $(seq 100); do grep -q '"requesting"\|waitingApproval' "$work/b.log" && break; sleep 0.1; done
shot incoming-request 2

# The dialog's "Accept" button.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + WIDTH / 2 + 158)) $((Y + HEIGHT / 2 + 121)) click 1
for _ in $(seq 200); do grep -q '"phase":"connected"' "$work/b.log" && break; sleep 0.1; done
shot host-session 3

head -c 2500000 /dev/urandom >"$work/holiday-photos.zip"
echo "send $work/holiday-photos.zip" >&7
shot file-offer 3

# The other way round, from the keyboard: desk A types B's ID (pasted with a
# trailing newline, as people do) and presses Enter; B sees the request.
xdotool mousemove $((X + WIDTH / 2 - 80)) $((Y + HEIGHT / 2 + 60)) click 1  # "Decline"
echo "end" >&7
sleep 2
xdotool mousemove $((X + 820)) $((Y + 220)) click 1  # the ID field of the connect card, below the keychain notice
xdotool type --delay 40 "555666777"
xdotool key Return
for _ in $(seq 100); do grep -q '"ev":"request"' "$work/b.log" && break; sleep 0.1; done
if grep -q '"ev":"request"' "$work/b.log"; then
  echo "screenshots: desk A connected to desk B from the keyboard"
else
  echo "screenshots: desk B saw no request after Enter on desk A" >&2
  exit 1
fi
echo "quit" >&7
