# shellcheck shell=bash
# Sourced by scripts/run.sh (and by the test of it): a virtual X display only
# its owner can use.
#
# An X server started without an authorization file admits every process on
# the machine that can reach its socket, and /tmp/.X11-unix is open to all:
# any local account could watch the desk, answer its requests and change its
# settings. Here the server gets a fresh random cookie (MIT-MAGIC-COOKIE-1) in
# a file only the owner can read, and every client of ours is pointed at it.

# start_private_display DIR [SCREEN]
#   Starts Xvfb (SCREEN defaults to 1600x900x24; no TCP) on the first free
#   display number with the cookie file DIR/xvfb.auth (mode 0600), its log in
#   DIR/xvfb.log. On success sets xvfb_pid and exports DISPLAY and XAUTHORITY;
#   on failure says why on stderr and returns 1. File descriptor 9 (run.sh's
#   lock) is not passed on.
start_private_display() {
  local dir=$1 screen=${2:-1600x900x24}
  local auth="$dir/xvfb.auth" shown="$dir/xvfb.display" cookie number
  # 16 random bytes as 32 hex digits; never printed.
  cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  if [ ${#cookie} != 32 ]; then
    echo "run: could not read /dev/urandom for the display's cookie" >&2
    return 1
  fi
  rm -f "$auth" "$auth-c" "$auth-l" "$shown"
  # The server reads every cookie in the file whatever display it names; the
  # entry for the real number is added once the server has chosen it.
  if ! (umask 077 && : >"$auth" && xauth -q -f "$auth" add :0 . "$cookie"); then
    echo "run: could not write the display's cookie file $auth (is xauth installed?)" >&2
    return 1
  fi
  Xvfb -displayfd 8 -auth "$auth" -screen 0 "$screen" -nolisten tcp \
    8>"$shown" 9>&- >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$shown" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  number=$(tr -dc '0-9' <"$shown" 2>/dev/null || true)
  if [ -z "$number" ]; then
    echo "run: Xvfb did not start; its log: $dir/xvfb.log" >&2
    return 1
  fi
  # The file must never be left without the cookie: an X server whose file
  # holds none when it resets (as it does when its last client leaves)
  # admits every local client.
  if ! (umask 077 && xauth -q -f "$auth" add ":$number" . "$cookie" &&
        { [ "$number" = 0 ] || xauth -q -f "$auth" remove :0; }); then
    echo "run: could not add display :$number to $auth" >&2
    return 1
  fi
  chmod 600 "$auth"
  export DISPLAY=":$number"
  export XAUTHORITY="$auth"
}
