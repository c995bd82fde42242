# Shared by the end-to-end scripts, which set BIN before they source this,
# and WORK and APP_PID (begin_keyring_test does) before they use it.

# A test's failure: the message, then the end of each log named in FAIL_LOGS
# (files in $WORK). A script that defined its own fail before keeps it.
if ! declare -F fail >/dev/null; then
  fail() {
    echo "FAIL: $*"
    for f in ${FAIL_LOGS:-}; do
      [ -f "$WORK/$f" ] && { echo "--- $f:"; tail -60 "$WORK/$f"; }
    done
    # Where a stuck application's threads wait, when a debugger is at hand.
    if [ -n "${APP_PID:-}" ] && kill -0 "$APP_PID" 2>/dev/null && command -v gdb >/dev/null; then
      echo "--- threads of the application:"
      timeout 60 gdb -p "$APP_PID" -batch -ex "thread apply 1 bt 40" -ex "thread apply all bt 12" 2>/dev/null |
        grep -E '^(Thread|#)' | head -800
    fi
    exit 1
  }
fi

# A home, XDG directories and a runtime directory of the test's own, under
# $WORK: the user's settings, keyring and single-instance lock stay apart.
private_home() {
  local base="${1:-$WORK}"
  export HOME="$base/home" XDG_CONFIG_HOME="$base/config" XDG_STATE_HOME="$base/state"
  export XDG_DATA_HOME="$base/data" XDG_CACHE_HOME="$base/cache" XDG_RUNTIME_DIR="$base/run"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# private_home with a session bus and an unlocked keyring of the test's own,
# and the application starting the stand-in core, which writes its pid to
# $WORK/core.pid.
keyring_home() {
  . "$(dirname "${BASH_SOURCE[0]}")/../keyring/private_session.sh"
  private_home
  unset QLM_CORE_URL QLM_CORE_TOKEN QLM_CORE_BIN
  export QLM_STANDIN_PID_FILE="$WORK/core.pid"
  private_session_begin "$WORK/bus" || fail "no private bus"
  private_keyring_start || fail "the keyring daemon did not come up"
}

# The usual beginning of a test with the stand-in cloud and a real keyring:
# a new $WORK, the logs a failure shows (FAIL_LOGS, $1), end_test at exit,
# keyring_home, then start_cloud with the other arguments as its own.
begin_keyring_test() {
  WORK="$(mktemp -d)"
  CLOUD_PID=""
  APP_PID=""
  FAIL_LOGS="$1"
  trap end_test EXIT
  keyring_home
  start_cloud "${@:2}"
}

# The session the application stored in the keyring; empty when none.
stored_session() { secret-tool lookup service quillmarsh-desktop-shell account desktop-session 2>/dev/null || true; }

# The executable under test: the development one once start_cloud has run.
APP_EXE="quillmarsh-helper"

start_app() {
  rm -f "$WORK/core.pid"
  "$BIN/$APP_EXE" "$@" >>"$WORK/app.log" 2>&1 &
  APP_PID=$!
}

app_running() { kill -0 "$APP_PID" 2>/dev/null; }
app_ended() { ! app_running; }

stop_app() {
  kill -TERM "$APP_PID"
  wait_until app_ended || fail "the application did not end after SIGTERM"
  wait "$APP_PID" || true
  APP_PID=""
}

# The stand-in cloud (extra arguments are its own), fed by a pipe this shell
# holds open, so it ends with the test. Sets READY, ORIGIN and CLOUD_PID,
# points the development executable at it and makes that the one started.
start_cloud() {
  mkfifo "$WORK/cloud.in"
  "$BIN/qlm-cloud" "$@" --cert-dir "$WORK/cloud" <"$WORK/cloud.in" >"$WORK/cloud.out" 2>"$WORK/cloud.log" &
  CLOUD_PID=$!
  exec 9>"$WORK/cloud.in"
  wait_until grep -q '^QLM-CLOUD-READY ' "$WORK/cloud.out" || true
  READY="$(sed -n 's/^QLM-CLOUD-READY //p' "$WORK/cloud.out")"
  [ -n "$READY" ] || fail "the stand-in cloud did not start"
  ORIGIN="$(cloud_field origin)"
  export QLM_DEV_CONSOLE_ORIGIN="$ORIGIN" QLM_DEV_UPDATE_HOST="$ORIGIN" QLM_DEV_CA_FILE="$(cloud_field ca)"
  export QLM_E2E_CONTROL="$(cloud_field control)" QLM_E2E_CONTROL_TOKEN="$(cloud_field control_token)"
  APP_EXE="quillmarsh-helper-dev"
}
cloud_field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$READY" "$1"; }
# The cloud's control endpoint: ctl PATH [curl arguments].
ctl() { curl -sf -H "Authorization: Bearer $QLM_E2E_CONTROL_TOKEN" "${@:2}" "$QLM_E2E_CONTROL$1"; }
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
post() { ctl "$1" -X POST -H 'Content-Type: application/json' -d "$2" >/dev/null; }
act() { post /page/actions "{\"channel\":\"top\",\"actions\":$1}"; }

# How long an end-to-end wait lasts, in seconds: the one limit of every wait
# of these scripts, generous for a small, busy machine.
WAIT_S=90
# Runs the command until it succeeds, for at most WAIT_S seconds; fails
# (returns 1) when the time is up.
wait_until() {
  local until=$((SECONDS + WAIT_S))
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.2
  done
}
# Waits for the first page report after the last one taken that satisfies
# the Python condition on `r` (for at most SECONDS, default WAIT_S); prints
# it.
LAST=0
wait_report() {
  local found="" until=$((SECONDS + ${2:-$WAIT_S}))
  while [ "$SECONDS" -lt "$until" ]; do
    found="$(ctl "/page/reports?since=$LAST" | python3 -c '
import json, sys
for r in json.load(sys.stdin)["reports"]:
    if eval(sys.argv[1], {}, {"r": r}):
        print(r["seq"]); print(json.dumps(r)); break
' "$1")" || true
    if [ -n "$found" ]; then
      LAST="$(echo "$found" | sed -n 1p)"
      echo "$found" | sed -n 2p
      return 0
    fi
    app_running || fail "the application ended early"
    sleep 0.2
  done
  return 1
}


# Removes $WORK; the webviews' helper processes may still be writing their
# caches for a moment after the application was killed.
remove_work() {
  wait_until rm -rf "$WORK" 2>/dev/null || rm -rf "$WORK"
}

# The usual end of a test: the application, its core, the cloud, the private
# bus when there is one, then $WORK.
end_test() {
  [ -n "${APP_PID:-}" ] && kill -9 "$APP_PID" 2>/dev/null || true
  if [ -f "$WORK/core.pid" ]; then kill -9 "$(cat "$WORK/core.pid")" 2>/dev/null || true; fi
  [ -n "${CLOUD_PID:-}" ] && kill "$CLOUD_PID" 2>/dev/null || true
  if declare -F private_session_end >/dev/null; then private_session_end; fi
  remove_work
}

visible_main() { xdotool search --onlyvisible --name '^溪石舟$' 2>/dev/null | head -1; }

# A picture of window $2 (default: the whole screen) in file $1 that shows a
# rendered page: text and pictures, not one colour (COLOURS: how many).
picture_rendered() {
  import -window "${2:-root}" "$1" 2>/dev/null || true
  COLOURS="$(identify -format '%k' "$1" 2>/dev/null || echo 0)"
  [ "${COLOURS:-0}" -gt 40 ]
}

# Prints the id of window "main" once it is mapped; fails when the
# application ends first.
main_mapped() {
  MAIN_ID="$(visible_main || true)"
  [ -n "$MAIN_ID" ] && return 0
  app_running || fail "the application ended early"
  return 1
}
wait_main() {
  wait_until main_mapped || return 1
  echo "$MAIN_ID"
}

# The stand-in core writes its pid (QLM_STANDIN_PID_FILE=$WORK/core.pid).
core_running() { [ -s "$WORK/core.pid" ] && kill -0 "$(cat "$WORK/core.pid")" 2>/dev/null; }
wait_core() {
  wait_until core_running || fail "the stand-in core did not start"
}
