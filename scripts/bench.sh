#!/usr/bin/env bash
# The application against the floor of its stack (tools/bench-floor: a bare
# GTK 3 + WebKitGTK 4.1 window that loads a small page from a private scheme),
# measured the same way, in turn, under a virtual display and a session bus
# of this script's own. Each run starts each program twice: a first start
# with empty XDG directories (nothing cached: WebKit's caches, Mesa's shader
# cache), then a later start with the directories the first one left.
#   first paint  exec -> the first window shows its page: qlm-bench-probe
#                watches the screen and takes the moment the window's content
#                has more than a few colours (an empty window has one)
#   idle         CPU of the whole process tree (application, WebKit
#                processes, core) over a span, as a share of one core, after
#                the page has settled: window "main" shown, then also window
#                "local", opened from the tray menu (first start)
#   exit         SIGTERM -> every process of the tree gone (later start)
# Prints every run, then the medians, their ratios and the goals.
#
#   scripts/bench.sh [--runs N] [--idle S] [--settle S] [--no-idle] [--quick] [BUILD_DIR]
#
# --runs 3, --idle 20 (seconds measured), --settle 8 (seconds before that:
# an endless animation rests after six); --no-idle measures only first paint
# and exit; --quick is one short run that only shows the benchmark works (the
# ctest "bench_smoke"), its figures mean little. The exit code says whether
# every measurement was taken, never whether a goal was met.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=3
IDLE=20
SETTLE=8
MEASURE_IDLE=1
QUICK=""
BUILD_DIR="${QLM_BUILD_DIR:-build}"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --idle) IDLE="$2"; shift 2 ;;
    --settle) SETTLE="$2"; shift 2 ;;
    --no-idle) MEASURE_IDLE=""; shift ;;
    --quick) RUNS=1; IDLE=2; SETTLE=1; QUICK=1; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) BUILD_DIR="$1"; shift ;;
  esac
done

BIN="$(cd "$BUILD_DIR/bin" 2>/dev/null && pwd)" || { echo "no $BUILD_DIR/bin: build first (scripts/build.sh)" >&2; exit 1; }
# The development executable when the build has one (it then talks to the
# stand-in cloud), else the shipped one, as the run command does.
APP="$BIN/quillmarsh-helper-dev"
[ -x "$APP" ] || APP="$BIN/quillmarsh-helper"
for exe in "$APP" "$BIN/qlm-core" "$BIN/qlm-bench-floor" "$BIN/qlm-bench-probe" "$BIN/qlm-sni-watcher"; do
  [ -x "$exe" ] || { echo "missing $exe: build first (scripts/build.sh)" >&2; exit 1; }
done
PROBE="$BIN/qlm-bench-probe"
FLOOR="$BIN/qlm-bench-floor"

WORK="$(mktemp -d)"
XVFB_PID="" BUS_PID="" CLOUD_PID="" RUN_PID="" PAINT_PID="" WATCH_PID=""
cleanup() {
  # A run that failed half-way: end it the orderly way, then for sure.
  if [ -n "$RUN_PID" ] && kill -TERM "$RUN_PID" 2>/dev/null; then
    for _ in $(seq 1 50); do kill -0 "$RUN_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$RUN_PID" 2>/dev/null || true
  fi
  for pid in "$PAINT_PID" "$WATCH_PID" "$CLOUD_PID" "$BUS_PID" "$XVFB_PID"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() {
  echo "FAIL: $*" >&2
  for log in "$WORK"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log"):" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# ---- The stage: a virtual display and a session bus, both ended by pid ----
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 1 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
[ -s "$WORK/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$WORK/display")"

dbus-daemon --session --nofork --print-address=1 >"$WORK/bus.addr" 2>"$WORK/bus.log" &
BUS_PID=$!
for _ in $(seq 1 100); do [ -s "$WORK/bus.addr" ] && break; sleep 0.05; done
[ -s "$WORK/bus.addr" ] || fail "no session bus"
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$WORK/bus.addr")"
# No accessibility bus, for the application and the floor alike.
export NO_AT_BRIDGE=1
# The stand-in core, paired, with its demo data unless the caller's
# QLM_STANDIN_* variables ask for another state (tools/qlm-core/README.md).
unset QLM_CORE_URL QLM_CORE_TOKEN
export QLM_CORE_BIN="$BIN/qlm-core" QLM_STANDIN_PAIRED="${QLM_STANDIN_PAIRED:-1}"

if [ "$(basename "$APP")" = "quillmarsh-helper-dev" ]; then
  "$BIN/qlm-cloud" --cert-dir "$WORK/cloud" </dev/null >"$WORK/cloud.out" 2>"$WORK/cloud.log" &
  CLOUD_PID=$!
  for _ in $(seq 1 100); do grep -q '^QLM-CLOUD-READY ' "$WORK/cloud.out" && break; sleep 0.1; done
  READY="$(sed -n 's/^QLM-CLOUD-READY //p' "$WORK/cloud.out")"
  [ -n "$READY" ] || fail "the stand-in cloud did not start"
  field() { printf '%s' "$READY" | sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }
  export QLM_DEV_CONSOLE_ORIGIN="$(field origin)" QLM_DEV_UPDATE_HOST="$(field origin)" QLM_DEV_CA_FILE="$(field ca)"
fi

# ---- Measurements ----
# Each leaves its figure in R; none runs in a subshell, so what they start
# stays this script's child.

# HOME and the XDG directories of one program in one run.
use_home() {
  local home="$WORK/home-$1"
  export HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state"
  export XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# Starts a command (RUN_PID); R: milliseconds from its exec until its first
# window shows its page.
start_painted() {
  local name="$1"; shift
  "$PROBE" paint --timeout 60 >"$WORK/paint.out" 2>"$WORK/paint.log" &
  PAINT_PID=$!
  for _ in $(seq 1 250); do grep -q '^ready$' "$WORK/paint.out" && break; sleep 0.02; done
  grep -q '^ready$' "$WORK/paint.out" || fail "$name: the paint probe did not start"
  "$PROBE" exec "$WORK/stamp" "$@" >>"$WORK/$name.log" 2>&1 &
  RUN_PID=$!
  wait "$PAINT_PID" || { PAINT_PID=""; fail "$name: no painted window"; }
  PAINT_PID=""
  R="$(awk -v a="$(cat "$WORK/stamp")" '/^painted / { printf "%.1f", ($2 - a) / 1e6 }' "$WORK/paint.out")"
}

settle() {
  sleep "$1"
  kill -0 "$RUN_PID" 2>/dev/null || fail "$2: ended early"
}

# R: share of one core the running tree used over IDLE seconds.
idle_cpu() {
  R="$("$PROBE" cpu "$IDLE" "$RUN_PID")" || fail "$1: no CPU figure"
  R="$(echo "$R" | awk '{ printf "%.2f", $2 }')"
}

# R: milliseconds from SIGTERM until every process of the tree has ended.
stop_timed() {
  R="$("$PROBE" exit --timeout 30 "$RUN_PID")" || fail "$1: processes left after SIGTERM"
  wait "$RUN_PID" 2>/dev/null || true
  RUN_PID=""
  R="$(echo "$R" | awk '{ print $2 }')"
}

# Opens window "local" the way a user does: the tray menu's item, clicked
# through the stand-in status-notifier watcher; returns once it is mapped.
open_local() {
  "$BIN/qlm-sni-watcher" --timeout 30 --click "打开这台电脑" >"$WORK/watcher.out" 2>"$WORK/watcher.log" &
  WATCH_PID=$!
  wait "$WATCH_PID" || { WATCH_PID=""; fail "app: the tray item was not clicked"; }
  WATCH_PID=""
  for _ in $(seq 1 150); do
    [ -n "$(xdotool search --onlyvisible --name '^溪石舟 · 这台电脑$' 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  fail "app: window local did not show"
}

# One run of one program: NAME IDLE_LOCAL(0/1) CMD...; appends to the
# arrays <NAME>_FIRST, <NAME>_LATER, <NAME>_IDLE, <NAME>_LOCAL, <NAME>_EXIT.
measure() {
  local name="$1" with_local="$2"; shift 2
  local first later idle="-" local_idle="-" exit_ms
  rm -rf "$WORK/home-$name-$run"
  use_home "$name-$run"
  start_painted "$name" "$@"; first="$R"
  settle "$SETTLE" "$name"
  if [ -n "$MEASURE_IDLE" ]; then
    idle_cpu "$name"; idle="$R"
    if [ "$with_local" = 1 ]; then
      open_local
      settle "$SETTLE" "$name"
      idle_cpu "$name"; local_idle="$R"
    fi
  fi
  stop_timed "$name"
  start_painted "$name" "$@"; later="$R"
  settle 2 "$name"
  stop_timed "$name"; exit_ms="$R"
  eval "${name^^}_FIRST+=(\"$first\") ${name^^}_LATER+=(\"$later\") ${name^^}_IDLE+=(\"$idle\")"
  eval "${name^^}_LOCAL+=(\"$local_idle\") ${name^^}_EXIT+=(\"$exit_ms\")"
  printf '%-4s %-6s %12s %12s %10s %10s %9s\n' "$run" "$name" "$first" "$later" "$idle" "$local_idle" "$exit_ms"
}

declare -a APP_FIRST APP_LATER APP_IDLE APP_LOCAL APP_EXIT FLOOR_FIRST FLOOR_LATER FLOOR_IDLE FLOOR_LOCAL FLOOR_EXIT
echo "$(basename "$APP") against qlm-bench-floor on $DISPLAY; $RUNS run(s)${MEASURE_IDLE:+, idle over $IDLE s after $SETTLE s}"
printf '%-4s %-6s %12s %12s %10s %10s %9s\n' run what "paint 1st ms" "paint ms" "idle %" "local %" "exit ms"
for run in $(seq 1 "$RUNS"); do
  measure app 1 "$APP"
  measure floor 0 "$FLOOR"
done

median() { printf '%s\n' "$@" | grep -v '^-$' | sort -g | awk '{ v[NR] = $1 } END { if (!NR) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One line of the summary: what, app, floor, goal ("ratio N" or "max N").
row() {
  awk -v name="$1" -v a="$2" -v f="$3" -v goal="$4" -v quick="$QUICK" 'BEGIN {
    split(goal, g, " ")
    ratio = (f > 0) ? sprintf("%.2f", a / f) : "-"
    if (a == "-" || quick) { verdict = ""; goal_text = "" }
    else if (g[1] == "ratio") { goal_text = "<= " g[2] "x floor"; verdict = (f > 0 && a / f <= g[2]) ? "met" : "NOT MET" }
    else { goal_text = "<= " g[2] " %"; verdict = (a <= g[2]) ? "met" : "NOT MET" }
    printf "%-26s %9s %9s %7s   %-14s %s\n", name, a, f, ratio, goal_text, verdict
  }'
}
echo
[ -n "$QUICK" ] && echo "(--quick: one short run, too short for the figures to mean anything)"
echo "medians"
printf '%-26s %9s %9s %7s   %-14s %s\n' "" app floor ratio goal ""
row "first paint, 1st start ms" "$(median "${APP_FIRST[@]}")" "$(median "${FLOOR_FIRST[@]}")" "ratio 1.3"
row "first paint, later ms" "$(median "${APP_LATER[@]}")" "$(median "${FLOOR_LATER[@]}")" "ratio 1.3"
if [ -n "$MEASURE_IDLE" ]; then
  row "idle, main, % of a core" "$(median "${APP_IDLE[@]}")" "$(median "${FLOOR_IDLE[@]}")" "max 3"
  row "idle, main+local, %" "$(median "${APP_LOCAL[@]}")" "$(median "${FLOOR_IDLE[@]}")" "max 3"
fi
row "exit ms" "$(median "${APP_EXIT[@]}")" "$(median "${FLOOR_EXIT[@]}")" "ratio 3"
