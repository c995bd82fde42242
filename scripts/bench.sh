#!/usr/bin/env bash
# The application against the floor of its stack (tools/bench-floor: a bare
# GTK 3 + WebKitGTK 4.1 window that loads a small page from a private scheme,
# or a given page over https), measured the same way, in turn, under a
# virtual display, a session bus and a throw-away keyring of this script's
# own, with the stand-in core and the stand-in cloud (loopback https). Each
# start has empty XDG directories unless said otherwise.
#   first paint  exec -> the first window shows its page: qlm-bench-probe
#                watches the screen and takes the moment the window's content
#                has more than a few colours (an empty window has one); for a
#                first start (nothing cached: WebKit's caches, Mesa's shader
#                cache) and a later one with the directories the first left;
#                and a start with a session stored in the keyring until the
#                console page is painted (the stand-in console's header
#                colour), against the floor loading a console page of the
#                stand-in over loopback https (qlm-bench-floor --url)
#   CPU          of the whole process tree (application, WebKit processes,
#                core) over a span after the screen settled, as a share of
#                one core, for each screen below; the floor at rest and
#                showing a line that counts down once a second (--clock)
#   memory       PSS of the whole tree (/proc/<pid>/smaps_rollup, summed) at
#                the end of each span, the stand-in core's share beside it;
#                for the logs page with events also at its start, with and
#                without the stand-in core (it keeps its last 1000 events);
#                against the floor with as many web processes (a screen
#                that keeps both windows' pages has two: the floor then
#                opens two windows, --windows 2)
#   exit         SIGTERM -> every process of the tree gone (later start)
# Without a GPU render node (as under this virtual display) the application
# draws its pages without GL compositing; the floor keeps WebKit's default.
# Screens (--screens picks some, comma-separated; all by default):
#   signin         window "main": the sign-in page, no session stored
#   panel          and window "local" (from the tray menu): the home page
#   countdown      the home page with a task whose deadline counts down
#   tray           both windows closed to the tray (the task still waits)
#   logs           window "local" again, on the logs page, at rest, with
#                  the newest 500 of the core's 1000 events of the past
#                  half hour
#   logs-events    the same while the core adds an event every 2 s (logs is
#                  measured with it: what it is judged against)
#   signin-code    the sign-in page counting down its code
#   no-keyring     the sign-in page saying why nothing is kept: no Secret
#                  Service on the bus
#   console        signed in: the stand-in's console page
#   pairing        core not paired, console unreachable: window "local" in
#                  place of "main", the pairing code's 10-minute countdown
#                  and the offline banner
#   pairing-still  the same with a code that does not expire
#   offline        the same with the core paired: the home page with the
#                  offline banner
# Prints every figure as it is taken (a screen's CPU also split by process:
# the UI process, each web process, the network process, the stand-in core
# and the rest, as % of a core), then min / median / max of each beside
# what it is compared with (the floor's median unless said), their ratio and
# the goal: screens at rest <= 1 % of a core; screens that change one text
# once a second <= 1.5x the floor's clock; the logs page with events <= 2x
# the same page at rest and its PSS flat (end <= 1.05x start); PSS <= 1.2x
# the floor's; first paint <= 1.3x and exit <= 3x the floor's. The load
# average is printed before and after: above half the cores, the figures are
# marked as taken on a busy machine, where they say little.
#
#   scripts/bench.sh [--runs N] [--idle S] [--rest S] [--settle S]
#                    [--events-span S] [--screens LIST] [--no-idle]
#                    [--shots DIR] [--quick] [BUILD_DIR]
#
# --runs 3, --idle 20 (seconds measured), --rest 60 (seconds a screen at
# rest waits before that: the engine settles for about a minute after it
# loads a page, and a screen a user sits in front of is past that),
# --settle 8 (the same for the screens that count down, the floor's clock
# and the logs page once events come: an endless animation rests after
# six, and the countdowns are held against the clock measured alike);
# --events-span the seconds of the logs page with events (default: --idle;
# memory growth shows over many minutes); --no-idle measures only first
# paint and exit; --shots DIR keeps a screenshot of each screen measured;
# --quick is one short run that only shows the benchmark works (the ctest
# "bench_smoke"), its figures mean little. Without the development executable
# (quillmarsh-helper-dev) the screens and paints that need the stand-in
# cloud are left out. The exit code says whether every measurement was
# taken, never whether a goal was met.
set -euo pipefail
cd "$(dirname "$0")/.."
ALL_SCREENS="signin panel countdown tray logs logs-events signin-code no-keyring console pairing pairing-still offline"
RUNS=3
IDLE=20
REST=60
SETTLE=8
EVENTS_SPAN=""
SCREENS="$ALL_SCREENS"
MEASURE_IDLE=1
QUICK=""
SHOTS=""
BUILD_DIR="${QLM_BUILD_DIR:-build}"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --idle) IDLE="$2"; shift 2 ;;
    --rest) REST="$2"; shift 2 ;;
    --settle) SETTLE="$2"; shift 2 ;;
    --events-span) EVENTS_SPAN="$2"; shift 2 ;;
    --screens) SCREENS="${2//,/ }"; shift 2 ;;
    --no-idle) MEASURE_IDLE=""; shift ;;
    --shots) SHOTS="$(mkdir -p "$2" && cd "$2" && pwd)"; shift 2 ;;
    --quick) RUNS=1; IDLE=2; REST=1; SETTLE=1; QUICK=1; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) BUILD_DIR="$1"; shift ;;
  esac
done
for s in $SCREENS; do
  [[ " $ALL_SCREENS " == *" $s "* ]] || { echo "unknown screen $s (screens: $ALL_SCREENS)" >&2; exit 2; }
done
EVENTS_SPAN="${EVENTS_SPAN:-$IDLE}"
# A screen at rest waits at least as long as one that counts down.
REST=$((REST > SETTLE ? REST : SETTLE))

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
CLOUD=""
[ "$(basename "$APP")" = "quillmarsh-helper-dev" ] && CLOUD=1

WORK="$(mktemp -d)"
# private_home, start_cloud, ctl, post, json and wait_until (WAIT_S, the one
# limit of this script's waits for a condition); sourced before this
# script's own fail, which is the one meant here.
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
wait_until test -s "$WORK/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$WORK/display")"

# The run command's private session: its own bus and a throw-away keyring,
# so the sign-in finds no stored session, as on a first start. Neither is
# part of the measured process tree, for the application as for the floor.
# The bus starts nothing by itself: without the keyring daemon it has no
# Secret Service (screen no-keyring).
source tests/keyring/private_session.sh
private_session_begin "$WORK/bus" || fail "no session bus"
private_keyring_start "$WORK/keyrings" || fail "no keyring daemon"
secrets_on_bus() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
}
no_secrets_on_bus() { ! secrets_on_bus; }
keyring_stop() {
  kill -TERM "$PRIVATE_KEYRING_PID" 2>/dev/null || true
  wait "$PRIVATE_KEYRING_PID" 2>/dev/null || true
  PRIVATE_KEYRING_PID=""
  wait_until no_secrets_on_bus || fail "the keyring stayed on the bus"
}
# No accessibility bus, for the application and the floor alike.
export NO_AT_BRIDGE=1
# The stand-in core; each start picks whether it is paired and its data,
# and the runs tell it what to change through its control endpoint
# (tools/qlm-core/README.md).
unset QLM_CORE_URL QLM_CORE_TOKEN QLM_STANDIN_MODE QLM_STANDIN_NOW
export QLM_CORE_BIN="$BIN/qlm-core" QLM_STANDIN_PORT_FILE="$WORK/core.port"
export QLM_STANDIN_CONTROL_TOKEN="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"

# The stand-in cloud approves no sign-in by itself: a code counts down
# until the run ends it.
if [ -n "$CLOUD" ]; then
  start_cloud --manual-approve
  CA_FILE="$(cloud_field ca)"
fi
# The header of the stand-in console's pages (tools/qlm-cloud/pages.cpp),
# and the fill of the pages' primary buttons (web/src/shared/theme.css,
# light).
CONSOLE_COLOUR=1d3557
PRIMARY_COLOUR=006e6f
EVENT_EVERY_MS=2000

# ---- Figures ----
# FIG[name]: that figure of every run, in order. A figure not taken has no
# entry, and no summary row.
declare -A FIG
add_figure() { FIG[$1]="${FIG[$1]:-}${FIG[$1]:+ }$2"; }
wanted() { [ -n "$MEASURE_IDLE" ] && [[ " $SCREENS " == *" $1 "* ]]; }
any_wanted() {
  local s
  for s in "$@"; do wanted "$s" && return 0; done
  return 1
}
say() { printf '%-4s %-22s %s\n' "$run" "$1" "$2"; }

# ---- Measurements ----
# Each leaves its figure in R; none runs in a subshell, so what they start
# stays this script's child.

# Starts a command (RUN_PID); R: milliseconds from its exec until its first
# window shows its page (with PAINT_COLOUR set: that colour's bar).
PAINT_COLOUR=""
# Quietly: the probe's shell may not have made its output file yet.
paint_probe_ready() { grep -qs '^ready$' "$WORK/paint.out" || ! kill -0 "$PAINT_PID" 2>/dev/null; }
start_paint_probe() {
  # The last start's "ready" must not count: the new probe's shell may not
  # have opened the file yet.
  rm -f "$WORK/paint.out"
  "$PROBE" paint --timeout 600 ${PAINT_COLOUR:+--colour "$PAINT_COLOUR"} >"$WORK/paint.out" 2>"$WORK/paint.log" &
  PAINT_PID=$!
  wait_until paint_probe_ready || true
  grep -q '^ready$' "$WORK/paint.out"
}
start_painted() {
  local name="$1"; shift
  # A figure is taken however long the window takes: a busy machine is
  # reported by the load average, not by a missing figure.
  if ! start_paint_probe; then
    local rc=running
    kill -0 "$PAINT_PID" 2>/dev/null || { wait "$PAINT_PID" && rc=0 || rc=$?; }
    fail "$name: the paint probe did not start (exit: $rc): $(cat "$WORK/paint.log")"
  fi
  start_plain "$name" "$@"
  wait "$PAINT_PID" || { PAINT_PID=""; fail "$name: no painted window"; }
  PAINT_PID=""
  R="$(awk -v a="$(cat "$WORK/stamp")" '/^painted / { printf "%.1f", ($2 - a) / 1e6 }' "$WORK/paint.out")"
}

# Starts a command (RUN_PID) without timing its paint: for a start whose
# first window may hide again before it paints.
start_plain() {
  local name="$1"; shift
  rm -f "$WORK/core.port"
  "$PROBE" exec "$WORK/stamp" "$@" >>"$WORK/$name.log" 2>&1 &
  RUN_PID=$!
}

settle() {
  sleep "$1"
  kill -0 "$RUN_PID" 2>/dev/null || fail "$2: ended early"
}

# The pids of the running tree's processes whose name matches $1.
tree_pids() {
  ps -e -o pid=,ppid=,comm= | awk -v root="$RUN_PID" -v name="$1" '
    { parent[$1] = $2; comm[$1] = $3 }
    END {
      for (p in parent) {
        if (comm[p] !~ name) continue
        for (q = parent[p]; q != "" && q > 1; q = parent[q]) if (q == root) { print p; break }
      }
    }'
}
# R: how many WebKit web processes the running tree has (one per page shown
# or kept), to hold its memory against a floor with as many.
web_processes() { R="$(tree_pids '^WebKitWebProces' | wc -l)"; }

# R: PSS of the running tree in MB.
tree_pss() {
  R="$("$PROBE" mem "$RUN_PID" 2>>"$WORK/probe.log")" || fail "$1: no memory figure"
  R="$(echo "$R" | awk '{ printf "%.1f", $2 / 1024 }')"
}
# R: PSS (MB) of the stand-in core in the tree, 0 without one. It is in the
# tree's figure but is not the application: its share is shown apart.
core_pss() {
  local pid kb=0
  pid="$(tree_pids '^qlm-core$' | head -1)"
  [ -z "$pid" ] || kb="$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true)"
  R="$(awk -v kb="${kb:-0}" 'BEGIN { printf "%.1f", kb / 1024 }')"
}

# R: the seconds screen $1 settles before its span.
settle_secs() {
  case "$1" in
    countdown | pairing | signin-code | logs-events | floor-clock) R="$SETTLE" ;;
    *) R="$REST" ;;
  esac
}

# One screen: settles, then the tree's CPU over SPAN seconds (default IDLE)
# and its PSS at the start and end of the span; figures cpu.NAME, pss.NAME
# and pss0.NAME. With --shots, the screen as it was measured goes to
# DIR/<run>-NAME.png.
measure_screen() {
  local name="$1" span="${2:-$IDLE}" pss0 core0 core cpu split
  settle_secs "$name"
  settle "$R" "$name"
  if [ -n "$SHOTS" ]; then import -window root "$SHOTS/$run-$name.png" 2>/dev/null || true; fi
  tree_pss "$name"; pss0="$R"
  core_pss; core0="$R"
  cpu="$("$PROBE" cpu "$span" "$RUN_PID")" || fail "$name: no CPU figure"
  # Where the time went: the UI process, each web process, the rest.
  split="$(echo "$cpu" | awk '{ printf "ui %s, web %s, net %s, core %s, other %s", $5, $7, $9, $11, $13 }')"
  cpu="$(echo "$cpu" | awk '{ printf "%.2f", $2 }')"
  tree_pss "$name"
  add_figure "cpu.$name" "$cpu"
  add_figure "pss.$name" "$R"
  add_figure "pss0.$name" "$pss0"
  core_pss; core="$R"
  add_figure "app.$name" "$(awk -v tree="${FIG[pss.$name]##* }" -v core="$core" 'BEGIN { printf "%.1f", tree - core }')"
  add_figure "app0.$name" "$(awk -v tree="$pss0" -v core="$core0" 'BEGIN { printf "%.1f", tree - core }')"
  web_processes
  add_figure "web.$name" "$R"
  say "$name" "cpu $cpu % ($split)   pss $pss0 -> ${FIG[pss.$name]##* } MB (stand-in core $core0 -> $core)   web processes $R"
}

# R: milliseconds from SIGTERM until every process of the tree has ended.
stop_timed() {
  R="$("$PROBE" exit --timeout 30 "$RUN_PID")" || fail "$1: processes left after SIGTERM"
  wait "$RUN_PID" 2>/dev/null || true
  RUN_PID=""
  R="$(echo "$R" | awk '{ print $2 }')"
}

visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
MAIN_NAME='^溪石舟$'
LOCAL_NAME='^溪石舟 · 这台电脑$'
shown() { [ -n "$(visible "$1")" ]; }
hidden() { [ -z "$(visible "$1")" ]; }
# On screen with a page on it: more than a few colours (an empty window has one).
painted() {
  local id
  id="$(visible "$1")"
  [ -n "$id" ] && "$PROBE" colours "$id" 2>/dev/null | awk '{ exit !($2 >= 16) }'
}
wait_shown() { wait_until painted "$1" || fail "$2: its window did not show a page"; }

# Opens window "local" the way a user does: the tray menu's item, clicked
# through the stand-in status-notifier watcher; returns once it is mapped.
open_local() {
  "$BIN/qlm-sni-watcher" --timeout 30 --click "打开这台电脑" >"$WORK/watcher.out" 2>"$WORK/watcher.log" &
  WATCH_PID=$!
  wait "$WATCH_PID" || { WATCH_PID=""; fail "app: the tray item was not clicked"; }
  WATCH_PID=""
  wait_shown "$LOCAL_NAME" "local"
}

# Closes a window as its title bar's button does; returns once it is gone
# from the screen (the application keeps it, hidden).
close_window() {
  local id
  id="$(visible "$1")"
  [ -n "$id" ] || return 0
  "$PROBE" close "$id" || fail "$2: not asked to close"
  wait_until hidden "$1" || fail "$2: did not hide"
}

# Clicks at X,Y of the window named $1 (page pixels: the windows are not
# scaled), then moves the pointer off every window, so no hover stays.
click_in() {
  local id
  id="$(visible "$1")"
  [ -n "$id" ] || fail "no window $1 to click in"
  xdotool mousemove --window "$id" "$2" "$3" click 1 mousemove 1439 899
}

# Clicks until `done_check` holds: a page may not have drawn its button
# yet. Where: X Y, or "colour RRGGBB" for the middle of the area of that
# colour (a button known by its fill).
click_until() {
  local window="$1" x="$2" y="$3" what="$4" done_check="$5" until=$((SECONDS + WAIT_S)) at
  while [ "$SECONDS" -lt "$until" ]; do
    if [ "$x" != colour ]; then
      click_in "$window" "$x" "$y"
    elif at="$("$PROBE" find "$(visible "$window")" "$y" 2>/dev/null)"; then
      click_in "$window" $(echo "$at" | awk '{ print $2, $3 }')
    fi
    for _ in $(seq 1 15); do
      "$done_check" && return 0
      sleep 0.2
    done
  done
  fail "$what: the click did not take"
}

# The core's own log, which the application keeps: every request it
# answered, with its query. core_mark notes where it ends now; core_asked
# REGEX holds once a request matching REGEX came after the mark.
core_log() { echo "$XDG_STATE_HOME/com.quillmarsh.helper/logs/core-stderr.log"; }
CORE_MARK=0
core_mark() { CORE_MARK="$(cat "$(core_log)" 2>/dev/null | wc -l)"; }
core_asked() { tail -n "+$((CORE_MARK + 1))" "$(core_log)" 2>/dev/null | grep -qE "^qlm-core: $1"; }
# The panel's logs page asks for more events than the tray's poll (50) or
# the accounts page (1, 100).
logs_page_asked() {
  tail -n "+$((CORE_MARK + 1))" "$(core_log)" 2>/dev/null |
    sed -n 's|^qlm-core: GET /v1/events/recent?limit=\([0-9]*\) .*|\1|p' | grep -qvxE '1|50|100'
}
# The logs page, through the sidebar's item "日志" (the fourth).
open_logs_page() {
  core_mark
  click_until "$LOCAL_NAME" 90 196 "logs page" logs_page_asked
}
# Only the panel asks for the task list, after the data changed.
tasks_asked() { core_asked 'GET /v1/tasks '; }

# The log a user comes back to: the stream's newest 1000 events (the
# stand-in's cap; the page shows the newest 500 of them and keeps what comes
# after), laid out over the past half hour by setting the core's clock back,
# starting the stream and jumping to now.
fill_core_log() {
  local back_s=$(( 1000 * EVENT_EVERY_MS / 1000 ))
  core_control "{\"now\":\"$(date -u -d "@$(( $(date +%s) - back_s ))" +%Y-%m-%dT%H:%M:%SZ)\",\"event_every_ms\":$EVENT_EVERY_MS}"
  core_control "{\"advance_ms\":$(( back_s * 1000 )),\"event_every_ms\":0}"
}

# Asks the stand-in core of the running application for another state
# (its control endpoint, with the control token this script gave it).
core_control() {
  wait_until test -s "$WORK/core.port" || fail "app: the core gave no port"
  curl -sf --max-time 10 -H "Authorization: Bearer $QLM_STANDIN_CONTROL_TOKEN" -H "Content-Type: application/json" \
    --data "$1" "http://127.0.0.1:$(cat "$WORK/core.port")/standin/control" >/dev/null || fail "app: the core refused $1"
}

# A fresh home (empty XDG directories) for one start of the application,
# whose browser is a no-op (the sign-in opens the device page in it), and
# the stand-in core's start: paired or not, how long its codes live.
app_home() {
  rm -rf "$WORK/home-$1-$run"
  private_home "$WORK/home-$1-$run"
  mkdir -p "$XDG_DATA_HOME/applications"
  cat >"$XDG_DATA_HOME/applications/qlm-bench-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=No browser
Exec=true %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
DESKTOP
  printf '[Default Applications]\nx-scheme-handler/http=qlm-bench-browser.desktop\nx-scheme-handler/https=qlm-bench-browser.desktop\n' \
    >"$XDG_CONFIG_HOME/mimeapps.list"
  export QLM_STANDIN_SCENARIO=empty QLM_STANDIN_PAIR_APPROVE_SECS=86400
  unset QLM_STANDIN_PAIRED QLM_STANDIN_PAIR_CODE_SECS
  [ "$2" = paired ] && export QLM_STANDIN_PAIRED=1
  [ -n "${3:-}" ] && export QLM_STANDIN_PAIR_CODE_SECS="$3"
  return 0
}

# First start: the sign-in page, then window "local" from the tray (home
# page), a task counting down, both windows in the tray, "local" again on
# the logs page at rest and with a stream of events; a later start, then
# SIGTERM.
measure_app() {
  app_home app paired
  start_painted app "$APP"; add_figure paint.app.first "$R"; say "app, first start" "paint $R ms"
  if wanted signin; then measure_screen signin; fi
  if any_wanted panel countdown tray logs logs-events; then
    open_local
    if wanted panel; then measure_screen panel; fi
    if any_wanted countdown tray; then
      core_mark
      core_control '{"scenario":"demo"}'
      wait_until tasks_asked || fail "countdown: the panel did not ask for the tasks"
      if wanted countdown; then measure_screen countdown; fi
      if wanted tray; then
        close_window "$MAIN_NAME" main
        close_window "$LOCAL_NAME" local
        measure_screen tray
      fi
    fi
    if any_wanted logs logs-events; then
      shown "$LOCAL_NAME" || open_local
      fill_core_log
      open_logs_page
      # The page at rest is what the page with events is judged against.
      measure_screen logs
      if wanted logs-events; then
        core_control "{\"event_every_ms\":$EVENT_EVERY_MS}"
        measure_screen logs-events "$EVENTS_SPAN"
        core_control '{"event_every_ms":0}'
      fi
    fi
  fi
  stop_timed app
  start_painted app "$APP"; add_figure paint.app.later "$R"; say "app, later start" "paint $R ms"
  settle 2 app
  stop_timed app; add_figure exit.app "$R"; say "app, exit" "$R ms"
}

# The sign-in page's code: "在浏览器中登录" pressed, the stand-in cloud
# waits for an approval that does not come.
sign_in_started() {
  ctl "/log?prefix=/api/v1/desktop-auth/start" | json 'any(e["status"] == 200 for e in d["entries"])' | grep -q True
}
measure_sign_in_code() {
  app_home code paired
  start_painted code "$APP"
  ctl /log/clear -X POST >/dev/null || fail "the cloud's log was not cleared"
  click_until "$MAIN_NAME" colour "$PRIMARY_COLOUR" "sign-in button" sign_in_started
  measure_screen signin-code
  stop_timed code
}

# Without a Secret Service on the bus: the keyring daemon goes for the
# start, and comes back after it.
measure_no_keyring() {
  keyring_stop
  app_home nokeyring paired
  start_painted nokeyring "$APP"
  measure_screen no-keyring
  stop_timed nokeyring
  private_keyring_start "$WORK/keyrings" || fail "the keyring daemon did not come back"
}

# A session stored in the keyring (as the sign-in leaves it): the start
# until the console page is painted, then that page at rest. The session is
# taken out again, so the other starts find none.
store_session() {
  ctl /sessions -X POST | json 'json.dumps({"refresh_token": d["refresh_token"], "session_id": d["session_id"]})' |
    tr -d '\n' | secret-tool store --label="溪石舟" service quillmarsh-desktop-shell account desktop-session
}
measure_console() {
  app_home console paired
  store_session || fail "no session stored"
  PAINT_COLOUR="$CONSOLE_COLOUR" start_painted console "$APP"
  add_figure paint.app.console "$R"; say "app, stored session" "console painted $R ms"
  if wanted console; then measure_screen console; fi
  stop_timed console
  secret-tool clear service quillmarsh-desktop-shell account desktop-session || true
}

# Console unreachable (the stand-in answers 503 at its entry): window
# "local" stands in for "main". The core not paired: the pairing screen
# (its code expiring, or not); paired: the home page with the offline banner.
pairing_shown() { grep -q 'POST /v1/pair/start -> 200' "$(core_log)" 2>/dev/null; }
measure_offline() {
  local name="$1"
  case "$name" in
    pairing) app_home "$name" unpaired 600 ;;
    pairing-still) app_home "$name" unpaired 0 ;;
    *) app_home "$name" paired ;;
  esac
  post /probe '{"status":503}' || fail "the console did not go down"
  start_plain "$name" "$APP"
  wait_shown "$LOCAL_NAME" "$name: local"
  if [ "$name" != offline ]; then
    wait_until pairing_shown || fail "$name: no pairing code was asked for"
  fi
  measure_screen "$name"
  stop_timed "$name"
  post /probe '{}' || fail "the console did not come back"
}

# The floor: the same starts, at rest and with a line counting down; a page
# over https from the stand-in cloud, trusting its test authority.
measure_floor() {
  private_home "$WORK/home-floor-$run"
  start_painted floor "$FLOOR"; add_figure paint.floor.first "$R"; say "floor, first start" "paint $R ms"
  if [ -n "$MEASURE_IDLE" ]; then measure_screen floor; fi
  stop_timed floor
  start_painted floor "$FLOOR"; add_figure paint.floor.later "$R"; say "floor, later start" "paint $R ms"
  settle 2 floor
  stop_timed floor; add_figure exit.floor "$R"; say "floor, exit" "$R ms"
  if [ -n "$MEASURE_IDLE" ]; then
    start_painted floor "$FLOOR" --clock
    measure_screen floor-clock
    stop_timed floor
    # The paint probe follows one window: wait for both by their titles (the
    # second covers the first's text, so only it is looked at for a page).
    start_plain floor-2 "$FLOOR" --windows 2
    wait_until shown '^floor$' || fail "floor-2: its first window did not show"
    wait_shown '^floor 2$' floor-2
    measure_screen floor-2
    stop_timed floor
  fi
  if [ -n "$CLOUD" ]; then
    private_home "$WORK/home-floor-https-$run"
    PAINT_COLOUR="$CONSOLE_COLOUR" start_painted floor "$FLOOR" --url "$ORIGIN/login" --ca "$CA_FILE"
    add_figure paint.floor.https "$R"; say "floor, https page" "painted $R ms"
    stop_timed floor
  fi
}

LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
CORES="$(getconf _NPROCESSORS_ONLN)"
echo "$(basename "$APP") against qlm-bench-floor on $DISPLAY; $RUNS run(s)${MEASURE_IDLE:+, screens over $IDLE s after $REST s at rest, $SETTLE s counting down or with events}"
[ -n "$MEASURE_IDLE" ] && echo "screens: $SCREENS"
[ -n "$CLOUD" ] || echo "no development executable: the screens and the paint that need the stand-in cloud are left out"
echo "load average before: $LOAD_BEFORE ($CORES cores)"
STARTED=$SECONDS
for run in $(seq 1 "$RUNS"); do
  measure_app
  if [ -n "$CLOUD" ]; then
    if wanted signin-code; then measure_sign_in_code; fi
    if wanted no-keyring; then measure_no_keyring; fi
    measure_console
    for name in pairing pairing-still offline; do
      if wanted "$name"; then measure_offline "$name"; fi
    done
  fi
  measure_floor
done
LOAD_AFTER="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "load average after: $LOAD_AFTER; $((SECONDS - STARTED)) s in all"
BUSY=""
for load in "${LOAD_BEFORE%% *}" "${LOAD_AFTER%% *}"; do
  awk -v l="$load" -v c="$CORES" 'BEGIN { exit !(l > c / 2) }' && BUSY=1
done

# "min median max" of a figure's runs.
stats() {
  printf '%s\n' ${FIG[$1]:-} | grep -v '^$' | sort -g |
    awk '{ v[NR] = $1 } END { if (!NR) { print "- - -"; exit }
           m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m, v[NR] }'
}

# One summary row: label, figure, what it is compared with (label and
# figure, whose median counts), goal ("ratio N": median over that median at
# most N; "max N": median at most N; "none").
row() {
  local label="$1" fig="$2" against="$3" ref="$4" goal="$5" lo med hi refmed="-"
  [ -n "${FIG[$fig]:-}" ] || return 0
  read -r lo med hi <<<"$(stats "$fig")"
  [ -n "$ref" ] && [ -n "${FIG[$ref]:-}" ] && refmed="$(stats "$ref" | cut -d' ' -f2)"
  awk -v label="$label" -v lo="$lo" -v med="$med" -v hi="$hi" -v against="$against" -v ref="$refmed" \
    -v goal="$goal" -v quick="$QUICK" -v busy="$BUSY" 'BEGIN {
    split(goal, g, " ")
    ratio = (ref != "-" && ref > 0) ? sprintf("%.2f", med / ref) : "-"
    if (quick || g[1] == "none") { verdict = ""; goal_text = "" }
    else if (g[1] == "ratio") { goal_text = "<= " g[2] "x"; verdict = (ratio != "-" && med / ref <= g[2]) ? "met" : "NOT MET" }
    else { goal_text = "<= " g[2]; verdict = (med <= g[2]) ? "met" : "NOT MET" }
    if (verdict != "" && busy) verdict = verdict " (busy)"
    printf "%-30s %8s %8s %8s   %-13s %8s %6s   %-8s %s\n", label, lo, med, hi, against, ref, ratio, goal_text, verdict
  }'
}
header() {
  echo
  echo "$1"
  printf '%-30s %8s %8s %8s   %-13s %8s %6s   %-8s %s\n' "" min median max against median ratio goal ""
}

echo
[ -n "$QUICK" ] && echo "(--quick: one short run, too short for the figures to mean anything)"
[ -n "$BUSY" ] && echo "BUSY MACHINE: the load average before or after was above half of the $CORES cores; every figure below says little"
header "first paint and exit, ms"
row "first start" paint.app.first floor paint.floor.first "ratio 1.3"
row "later start" paint.app.later floor paint.floor.later "ratio 1.3"
row "stored session: console" paint.app.console "floor https" paint.floor.https "ratio 1.3"
row "floor, first start" paint.floor.first "" "" none
row "floor, later start" paint.floor.later "" "" none
row "floor, https page" paint.floor.https "" "" none
row "exit" exit.app floor exit.floor "ratio 3"
row "floor, exit" exit.floor "" "" none
if [ -n "$MEASURE_IDLE" ]; then
  header "CPU of the tree, % of one core"
  for s in signin panel tray logs no-keyring console offline pairing-still; do
    row "$s" "cpu.$s" "floor" cpu.floor "max 1"
  done
  for s in countdown signin-code pairing; do
    row "$s" "cpu.$s" "floor clock" cpu.floor-clock "ratio 1.5"
  done
  row "logs-events" cpu.logs-events "logs at rest" cpu.logs "ratio 2"
  row "floor at rest" cpu.floor "" "" none
  row "floor clock" cpu.floor-clock "" "" none
  header "PSS of the tree, MB (against the floor with as many web processes)"
  for s in $SCREENS; do
    if stats "web.$s" | awk '{ exit !($2 >= 2) }'; then
      row "$s" "pss.$s" "floor, 2 views" pss.floor-2 "ratio 1.2"
    else
      row "$s" "pss.$s" "floor" pss.floor "ratio 1.2"
    fi
  done
  row "logs-events, end of span" pss.logs-events "its start" pss0.logs-events "ratio 1.05"
  row "  without the stand-in core" app.logs-events "its start" app0.logs-events "ratio 1.05"
  row "floor at rest" pss.floor "" "" none
  row "floor clock" pss.floor-clock "" "" none
  row "floor, 2 views" pss.floor-2 "" "" none
fi
