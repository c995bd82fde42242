#!/usr/bin/env bash
# Idle CPU of the real application: starts it under its own virtual display
# with fresh XDG directories, lets it settle, then sums the CPU time of its
# whole process tree (application, WebKit processes, core) over a window.
# Prints the share of one core, and the virtual display's own share.
#
#   scripts/bench-idle-cpu.sh [--settle S] [--window S] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
SETTLE=8
WINDOW=20
BUILD_DIR="build"
while [ $# -gt 0 ]; do
  case "$1" in
    --settle) SETTLE="$2"; shift 2 ;;
    --window) WINDOW="$2"; shift 2 ;;
    *) BUILD_DIR="$1"; shift ;;
  esac
done
BIN="$BUILD_DIR/bin/quillmarsh-helper"
[ -x "$BIN" ] || { echo "no $BIN: build first (scripts/build.sh)"; exit 1; }

WORK="$(mktemp -d)"
XVFB_PID=""
APP_PID=""
cleanup() {
  if [ -n "$APP_PID" ] && kill -TERM "$APP_PID" 2>/dev/null; then
    for _ in $(seq 1 50); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$APP_PID" 2>/dev/null || true
  fi
  if [ -n "$XVFB_PID" ]; then kill -TERM "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state"
export XDG_DATA_HOME="$WORK/data" XDG_CACHE_HOME="$WORK/cache" XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset QLM_CORE_URL QLM_CORE_TOKEN QLM_CORE_BIN

n=90
while [ -e "/tmp/.X${n}-lock" ]; do n=$((n + 1)); done
export DISPLAY=":$n"
Xvfb "$DISPLAY" -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 1 50); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done

"$BIN" >"$WORK/app.log" 2>&1 &
APP_PID=$!
sleep "$SETTLE"
kill -0 "$APP_PID" 2>/dev/null || { echo "the application ended early:"; cat "$WORK/app.log"; exit 1; }

# Clock ticks (utime + stime) of a pid and all its descendants.
tree_ticks() {
  awk -v root="$1" '
    FNR == 1 {
      line = $0
      sub(/^[0-9]+ \(.*\) /, "", line)   # the name may hold spaces
      split(line, f, " ")
      pid = FILENAME; sub(/^\/proc\//, "", pid); sub(/\/stat$/, "", pid)
      parent[pid] = f[2]; ticks[pid] = f[12] + f[13]
    }
    END {
      total = 0
      for (p in ticks) {
        q = p
        while (q != "" && q != root && q != "0" && q != "1") q = parent[q]
        if (q == root) total += ticks[p]
      }
      print total
    }' /proc/[0-9]*/stat 2>/dev/null
}

pid_ticks() { awk '{ line = $0; sub(/^[0-9]+ \(.*\) /, "", line); split(line, f, " "); print f[12] + f[13] }' "/proc/$1/stat"; }

HZ="$(getconf CLK_TCK)"
app0="$(tree_ticks "$APP_PID")"
x0="$(pid_ticks "$XVFB_PID")"
t0="$(date +%s.%N)"
sleep "$WINDOW"
app1="$(tree_ticks "$APP_PID")"
x1="$(pid_ticks "$XVFB_PID")"
t1="$(date +%s.%N)"

awk -v a0="$app0" -v a1="$app1" -v x0="$x0" -v x1="$x1" -v t0="$t0" -v t1="$t1" -v hz="$HZ" 'BEGIN {
  secs = t1 - t0
  printf "idle over %.1f s: application tree %.2f %% of one core, virtual display %.2f %%\n",
    secs, 100 * (a1 - a0) / hz / secs, 100 * (x1 - x0) / hz / secs
}'
