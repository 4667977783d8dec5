#!/usr/bin/env bash
# Fails when a braced temporary is the operand of co_await. GCC 12 destroys
# an aggregate-initialised temporary in a co_await expression twice (a
# use-after-free only the sanitizers show); name the awaiter instead.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
pattern='co_await[[:space:]]+[A-Za-z_][A-Za-z0-9_:]*(<[^;]*>)?[[:space:]]*\{'
dirs=()
for d in app base platform hostagent_plugin runner server tests bench fuzz; do
  [ -d "$d" ] && dirs+=("$d")
done
if hits=$(grep -rnE --include='*.cpp' --include='*.h' --include='*.hpp' "$pattern" "${dirs[@]}"); then
  echo "co_await of a braced temporary (name the awaiter):" >&2
  echo "$hits" >&2
  exit 1
fi
echo "no braced temporaries awaited"
