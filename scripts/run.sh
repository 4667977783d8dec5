#!/usr/bin/env bash
# Installs what is missing, builds Pellory and starts it: the local signaling
# server in the background, then the desktop program against it.
#
# Without a display (neither DISPLAY nor WAYLAND_DISPLAY: a server, a
# container, an SSH session) it starts a virtual X display (Xvfb), runs
# Pellory there as a host, prints the desk's ID and how to reach it, and keeps
# everything running until Ctrl+C, which stops all it started.
#
# A second run while one is going starts no second server: it says what runs
# (and, with a display, brings the running window forward).
#
# Environment: PELLORY_SIGNAL_PORT (default 8787); PELLORY_RUN_SKIP_BUILD=1
# uses what is built already in PELLORY_BUILD_DIR (default build/ci), as the
# tests do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/private-display.sh
source "$root/scripts/private-display.sh"
if [ "${PELLORY_RUN_SKIP_BUILD:-}" != 1 ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh ci
fi
bin="${PELLORY_BUILD_DIR:-$root/build/ci}"
server="$bin/server/pellory-signal"
app="$bin/runner/pellory"
port="${PELLORY_SIGNAL_PORT:-8787}"
url="ws://127.0.0.1:$port/ws"
state="${XDG_STATE_HOME:-$HOME/.local/state}/Pellory"
config="${XDG_CONFIG_HOME:-$HOME/.config}/Pellory"
info="$state/run.info"
mkdir -p "$state"

if [ ! -x "$server" ] || [ ! -x "$app" ]; then
  echo "run: not built yet: $server and $app are needed" >&2
  exit 1
fi

headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then headless=1; fi

# What a running run.sh started, from its info file (KEY=VALUE lines; read,
# never executed).
describe_running() {
  local key value
  echo "run: Pellory is already running, started by run.sh (pid ${1}):"
  while IFS='=' read -r key value; do
    case "$key" in
      server) echo "       pellory-signal on $url (pid $value)" ;;
      xvfb) echo "       virtual display $value" ;;
      app) echo "       pellory (pid $value)" ;;
      desk) echo "       desk ID $value" ;;
    esac
  done <"$info"
  echo "     Stop it with Ctrl+C where it runs (or: kill $1)."
}

# One run.sh at a time per user: the first holds this lock for its lifetime.
# The programs it starts do not inherit the descriptor.
exec 9>"$state/run.lock"
if ! flock -n 9; then
  owner=$(sed -n 's/^runner=//p' "$info" 2>/dev/null || true)
  describe_running "${owner:-?}"
  if [ "$headless" = 0 ]; then
    # The running program comes forward; this second start then leaves.
    "$app" 9>&- || true
  fi
  exit 0
fi

healthy() { curl -fsS --max-time 2 "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; }
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

server_pid="" xvfb_pid="" app_pid=""
stop() {
  local pid
  trap - INT TERM EXIT
  # The desk first (it signs off), then the server, then the display.
  for pid in "$app_pid" "$server_pid" "$xvfb_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$info"
}
on_signal() {
  echo
  echo "run: stopping"
  stop
  echo "run: stopped"
  exit 0
}
trap stop EXIT
trap on_signal INT TERM

echo "runner=$$" >"$info"
if healthy; then
  echo "run: a signaling server already answers on $url (not started by run.sh): using it"
elif port_taken; then
  echo "run: port $port is taken by another program that is not a signaling server;" \
       "set PELLORY_SIGNAL_PORT to a free port" >&2
  exit 1
else
  "$server" --listen "127.0.0.1:$port" --db "$state/signal.db" >"$state/signal.log" 2>&1 9>&- &
  server_pid=$!
  echo "server=$server_pid" >>"$info"
  for _ in $(seq 100); do healthy && break; sleep 0.1; done
  if ! healthy; then
    echo "run: pellory-signal did not come up; its log: $state/signal.log" >&2
    exit 1
  fi
  echo "run: pellory-signal listening on $url (pid $server_pid, log $state/signal.log)"
fi

if [ "$headless" = 1 ]; then
  echo "run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): starting a virtual" \
       "X display (Xvfb) and Pellory as a host on it"
  # Only this user's programs may use it: DISPLAY and XAUTHORITY are set
  # for everything started below.
  start_private_display "$state" || exit 1
  echo "xvfb=$DISPLAY (pid $xvfb_pid)" >>"$info"
  echo "run: virtual display $DISPLAY (pid $xvfb_pid), open only to $(id -un)" \
       "(cookie in $XAUTHORITY)"
fi

desk=$("$app" --id 9>&-)
echo "desk=$desk" >>"$info"
"$app" --signaling-url "$url" "$@" 9>&- >"$state/pellory.log" 2>&1 &
app_pid=$!
echo "app=$app_pid" >>"$info"
echo "run: pellory running (pid $app_pid, log $state/pellory.log)"

if [ -n "$server_pid" ]; then
  for _ in $(seq 600); do
    grep -Eq "register .* id $desk( |\$)" "$state/signal.log" 2>/dev/null && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
fi
pretty="${desk:0:3} ${desk:3:3} ${desk:6:3}"
if [ -z "$server_pid" ]; then
  echo "run: desk $pretty uses the signaling server that was already running on $url"
elif grep -Eq "register .* id $desk( |\$)" "$state/signal.log" 2>/dev/null; then
  echo "run: desk $pretty is registered with $url"
else
  echo "run: desk $pretty did not register with $url yet; see $state/pellory.log" >&2
fi

if [ "$headless" = 1 ]; then
  echo "run: to reach desk $pretty from another machine, its Pellory uses this signaling server:"
  echo "       ssh -N -L $port:127.0.0.1:$port $(id -un)@$(hostname)"
  echo "     then, there, set the signaling server to $url and connect to $pretty."
  if ! grep -qs '^pel_unattended_enabled=true' "$config/pellory.ini"; then
    echo "run: nobody is here to accept a connection: set an unattended password (the running"
    echo "     desk takes it at once, no restart; if it does not answer, nothing is changed):"
    echo "       $app --set-unattended-password"
  fi
  echo "run: Ctrl+C stops Pellory, the server and the display."
fi

# Until Pellory ends (Quit in its tray) or Ctrl+C.
wait "$app_pid" || true
app_pid=""
echo "run: pellory ended"
