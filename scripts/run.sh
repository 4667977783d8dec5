#!/usr/bin/env bash
# Installs what is missing, builds Pellory and starts it: the local
# signaling server in the background, then the desktop program against it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh ci
bin="$root/build/ci"
server="$bin/server/pellory-signal"
app="$bin/runner/pellory"

if [ ! -x "$server" ] && [ ! -x "$app" ]; then
  echo "run: nothing to start yet: neither $server nor $app was built" >&2
  exit 1
fi

server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [ -x "$server" ]; then
  state="${XDG_STATE_HOME:-$HOME/.local/state}/Pellory"
  mkdir -p "$state"
  "$server" --listen 127.0.0.1:8787 --db "$state/signal.db" &
  server_pid=$!
  echo "run: pellory-signal listening on ws://127.0.0.1:8787/ws (pid $server_pid)"
fi

if [ -x "$app" ]; then
  "$app" "$@"
else
  echo "run: the desktop program is not built yet; the signaling server runs until Ctrl+C" >&2
  wait "$server_pid"
fi
