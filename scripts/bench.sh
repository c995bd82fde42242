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
#                the page has settled (first start): window "main" shown, then
#                also window "local", opened from the tray menu, while nothing
#                changes (the stand-in core has no tasks); then while a task
#                waits for the user and its deadline counts down every second,
#                beside the floor showing such a clock (qlm-bench-floor --clock)
#   exit         SIGTERM -> every process of the tree gone (later start)
# Prints every run, then the medians, their ratios and the goals.
#
#   scripts/bench.sh [--runs N] [--idle S] [--settle S] [--no-idle] [--shots DIR]
#                    [--quick] [BUILD_DIR]
#
# --runs 3, --idle 20 (seconds measured), --settle 8 (seconds before that:
# an endless animation rests after six); --no-idle measures only first paint
# and exit; --shots DIR keeps a screenshot of each idle measurement; --quick
# is one short run that only shows the benchmark works (the ctest
# "bench_smoke"), its figures mean little. The load average is printed before
# and after: figures taken on a busy machine say little. The exit code says whether
# every measurement was taken, never whether a goal was met.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=3
IDLE=20
SETTLE=8
MEASURE_IDLE=1
QUICK=""
SHOTS=""
BUILD_DIR="${QLM_BUILD_DIR:-build}"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --idle) IDLE="$2"; shift 2 ;;
    --settle) SETTLE="$2"; shift 2 ;;
    --no-idle) MEASURE_IDLE=""; shift ;;
    --shots) SHOTS="$(mkdir -p "$2" && cd "$2" && pwd)"; shift 2 ;;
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
# private_home and start_cloud (they use WORK, BIN and fail); sourced before
# this script's own fail, which is the one meant here.
source tests/e2e/lib.sh
XVFB_PID="" CLOUD_PID="" RUN_PID="" PAINT_PID="" WATCH_PID=""
cleanup() {
  # A run that failed half-way: end it the orderly way, then for sure.
  if [ -n "$RUN_PID" ] && kill -TERM "$RUN_PID" 2>/dev/null; then
    for _ in $(seq 1 50); do kill -0 "$RUN_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$RUN_PID" 2>/dev/null || true
  fi
  for pid in "$PAINT_PID" "$WATCH_PID" "$CLOUD_PID"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  done
  private_session_end 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill -TERM "$XVFB_PID" 2>/dev/null || true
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
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp -noreset 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 1 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
[ -s "$WORK/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$WORK/display")"

# The run command's private session: its own bus and a throw-away keyring,
# so the sign-in finds no stored session, as on a first start. Neither is
# part of the measured process tree, for the application as for the floor.
source tests/keyring/private_session.sh
private_session_begin "$WORK/bus" || fail "no session bus"
private_keyring_start "$WORK/keyrings" || fail "no keyring daemon"
# No accessibility bus, for the application and the floor alike.
export NO_AT_BRIDGE=1
# The stand-in core, paired; the runs pick its data and tell it what to
# change through its control endpoint (tools/qlm-core/README.md).
unset QLM_CORE_URL QLM_CORE_TOKEN QLM_STANDIN_MODE QLM_STANDIN_NOW
export QLM_CORE_BIN="$BIN/qlm-core" QLM_STANDIN_PAIRED=1
export QLM_STANDIN_CONTROL_TOKEN="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"

if [ "$(basename "$APP")" = "quillmarsh-helper-dev" ]; then start_cloud; fi

# ---- Measurements ----
# Each leaves its figure in R; none runs in a subshell, so what they start
# stays this script's child.

# Starts a command (RUN_PID); R: milliseconds from its exec until its first
# window shows its page.
start_painted() {
  local name="$1"; shift
  # A figure is taken however long the window takes: a busy machine is
  # reported by the load average, not by a missing figure.
  "$PROBE" paint --timeout 600 >"$WORK/paint.out" 2>"$WORK/paint.log" &
  PAINT_PID=$!
  # Generous: on a busy machine even this small start can take seconds.
  for _ in $(seq 1 1500); do
    grep -q '^ready$' "$WORK/paint.out" && break
    kill -0 "$PAINT_PID" 2>/dev/null || break
    sleep 0.02
  done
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

# R: share of one core the running tree used over IDLE seconds. With
# --shots, the screen as it was measured goes to DIR/<run>-<what>.png.
idle_cpu() {
  [ -n "$SHOTS" ] && import -window root "$SHOTS/$run-$2.png" 2>/dev/null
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

# Asks the stand-in core of the running application for another state
# (its control endpoint, with the control token this script gave it).
core_control() {
  local port=""
  for _ in $(seq 1 100); do [ -s "$WORK/core.port" ] && break; sleep 0.05; done
  port="$(cat "$WORK/core.port" 2>/dev/null)" || fail "app: the core gave no port"
  curl -sf --max-time 10 -H "Authorization: Bearer $QLM_STANDIN_CONTROL_TOKEN" -H "Content-Type: application/json" \
    --data "$1" "http://127.0.0.1:$port/standin/control" >/dev/null || fail "app: the core refused $1"
}

# The application: a first start, with "main" idle, then also "local" (the
# core has no tasks: nothing changes), then a task waiting for the user
# (its deadline counts down once a second); a later start, then SIGTERM.
measure_app() {
  local first later idle="-" local_idle="-" countdown="-"
  rm -rf "$WORK/home-app-$run" "$WORK/core.port"
  private_home "$WORK/home-app-$run"
  export QLM_STANDIN_SCENARIO=empty QLM_STANDIN_PORT_FILE="$WORK/core.port"
  start_painted app "$APP"; first="$R"
  settle "$SETTLE" app
  if [ -n "$MEASURE_IDLE" ]; then
    idle_cpu app main; idle="$R"
    open_local
    settle "$SETTLE" app
    idle_cpu app local; local_idle="$R"
    core_control '{"scenario":"demo"}'
    settle "$SETTLE" app
    idle_cpu app countdown; countdown="$R"
  fi
  stop_timed app
  start_painted app "$APP"; later="$R"
  settle 2 app
  stop_timed app
  APP_FIRST+=("$first") APP_LATER+=("$later") APP_IDLE+=("$idle") APP_LOCAL+=("$local_idle")
  APP_COUNTDOWN+=("$countdown") APP_EXIT+=("$R")
  printf '%-4s %-6s %11s %9s %8s %8s %10s %8s\n' "$run" app "$first" "$later" "$idle" "$local_idle" "$countdown" "$R"
}

# The floor: the same, its page with a line counting down in place of the
# task.
measure_floor() {
  local first later idle="-" clock="-"
  rm -rf "$WORK/home-floor-$run"
  private_home "$WORK/home-floor-$run"
  start_painted floor "$FLOOR"; first="$R"
  settle "$SETTLE" floor
  if [ -n "$MEASURE_IDLE" ]; then idle_cpu floor floor; idle="$R"; fi
  stop_timed floor
  start_painted floor "$FLOOR"; later="$R"
  settle 2 floor
  stop_timed floor
  local exit_ms="$R"
  if [ -n "$MEASURE_IDLE" ]; then
    start_painted floor "$FLOOR" --clock
    settle "$SETTLE" floor
    idle_cpu floor floor-clock; clock="$R"
    stop_timed floor
  fi
  FLOOR_FIRST+=("$first") FLOOR_LATER+=("$later") FLOOR_IDLE+=("$idle") FLOOR_CLOCK+=("$clock") FLOOR_EXIT+=("$exit_ms")
  printf '%-4s %-6s %11s %9s %8s %8s %10s %8s\n' "$run" floor "$first" "$later" "$idle" - "$clock" "$exit_ms"
}

declare -a APP_FIRST APP_LATER APP_IDLE APP_LOCAL APP_COUNTDOWN APP_EXIT FLOOR_FIRST FLOOR_LATER FLOOR_IDLE FLOOR_CLOCK FLOOR_EXIT
echo "$(basename "$APP") against qlm-bench-floor on $DISPLAY; $RUNS run(s)${MEASURE_IDLE:+, idle over $IDLE s after $SETTLE s}"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
printf '%-4s %-6s %11s %9s %8s %8s %10s %8s\n' "" "" "paint ms" "" "idle %" "" "" "exit"
printf '%-4s %-6s %11s %9s %8s %8s %10s %8s\n' run what "1st start" later main "+local" countdown ms
for run in $(seq 1 "$RUNS"); do
  measure_app
  measure_floor
done

median() { printf '%s\n' "$@" | grep -v '^-$' | sort -g | awk '{ v[NR] = $1 } END { if (!NR) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One line of the summary: what, app, floor, goal ("ratio N" or "max N").
row() {
  awk -v name="$1" -v a="$2" -v f="$3" -v goal="$4" -v quick="$QUICK" 'BEGIN {
    split(goal, g, " ")
    ratio = (f > 0) ? sprintf("%.2f", a / f) : "-"
    if (a == "-" || quick || g[1] == "none") { verdict = ""; goal_text = "" }
    else if (g[1] == "ratio") { goal_text = "<= " g[2] "x floor"; verdict = (f > 0 && a / f <= g[2]) ? "met" : "NOT MET" }
    else { goal_text = "<= " g[2] " %"; verdict = (a <= g[2]) ? "met" : "NOT MET" }
    printf "%-26s %9s %9s %7s   %-14s %s\n", name, a, f, ratio, goal_text, verdict
  }'
}
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
[ -n "$QUICK" ] && echo "(--quick: one short run, too short for the figures to mean anything)"
echo "medians"
printf '%-26s %9s %9s %7s   %-14s %s\n' "" app floor ratio goal ""
row "first paint, 1st start ms" "$(median "${APP_FIRST[@]}")" "$(median "${FLOOR_FIRST[@]}")" "ratio 1.3"
row "first paint, later ms" "$(median "${APP_LATER[@]}")" "$(median "${FLOOR_LATER[@]}")" "ratio 1.3"
if [ -n "$MEASURE_IDLE" ]; then
  row "idle, main, % of a core" "$(median "${APP_IDLE[@]}")" "$(median "${FLOOR_IDLE[@]}")" "max 3"
  row "idle, main+local, %" "$(median "${APP_LOCAL[@]}")" "$(median "${FLOOR_IDLE[@]}")" "max 3"
  row "countdown; floor: clock, %" "$(median "${APP_COUNTDOWN[@]}")" "$(median "${FLOOR_CLOCK[@]}")" "none"
fi
row "exit ms" "$(median "${APP_EXIT[@]}")" "$(median "${FLOOR_EXIT[@]}")" "ratio 3"
