#!/usr/bin/env bash
# Runs a command on a virtual display of its own. Xvfb picks the display
# number itself (-displayfd), so display tests started side by side never
# race for one as `xvfb-run -a` can.
# Usage: xvfb.sh WIDTHxHEIGHTxDEPTH COMMAND...
set -uo pipefail
screen="$1"
shift
dir="$(mktemp -d)"
xpid=""
cleanup() {
  if [ -n "$xpid" ]; then
    kill "$xpid" 2>/dev/null
    wait "$xpid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xpid=$!
# Xvfb writes the number once it accepts connections; EOF means it died.
num=""
read -r num <"$dir/display" || true
if [ -z "$num" ]; then
  echo "xvfb.sh: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$num" "$@"
