#!/usr/bin/env bash
# Start-ups with a stored session while the processors are busy: the console
# entry may reach window "main" before its sign-in page has begun to load.
# Every start must end on the console's dashboard, signed in, and the
# console page must not be able to open the application's sign-in page.
# The development executable against the stand-in cloud, with a real
# keyring on a private bus; `yes` processes keep the processors busy.
# Usage: start_race_e2e.sh BIN_DIR [RESTARTS] (QLM_E2E_BURNERS: how many
# busy processes, at most 4 unless set)
set -euo pipefail
BIN="$1"
RESTARTS="${2:-15}"
BURNERS=()
stop_burners() {
  for pid in "${BURNERS[@]}"; do kill "$pid" 2>/dev/null || true; done
  BURNERS=()
}

. "$(dirname "$0")/lib.sh"
export QLM_STANDIN_PAIRED=1
begin_keyring_test "app.log cloud.log"
trap 'stop_burners; end_test' EXIT

refusals() { grep -c '^\[shell\] 拦下了一次跳转：qlm$' "$WORK/app.log" || true; }
refused_since() { [ "$(refusals)" -gt "$1" ]; }

# A signed-in session in the keyring; each start refreshes it and stores the
# new one.
ctl /sessions -X POST | json 'json.dumps({"refresh_token": d["refresh_token"], "session_id": d["session_id"]})' |
  tr -d '\n' | secret-tool store --label="溪石舟" service quillmarsh-desktop-shell account desktop-session

N="${QLM_E2E_BURNERS:-$(nproc)}"
[ -n "${QLM_E2E_BURNERS:-}" ] || [ "$N" -le 4 ] || N=4
for _ in $(seq 1 "$N"); do
  yes >/dev/null &
  BURNERS+=("$!")
done
echo "== $RESTARTS starts with a stored session, $N busy processes"

for i in $(seq 1 "$RESTARTS"); do
  start_app
  wait_report 'r["kind"] == "loaded" and r["page"] == "/dashboard" and r["signed_in"] and r["top"]' >/dev/null ||
    fail "start $i: the console did not open signed in"
  # Nothing cut the console off after it loaded.
  act '[{"do":"state"}]'
  R="$(wait_report 'r["kind"] == "state"')" || fail "start $i: the console page stopped answering"
  [ "$(echo "$R" | json 'd["page"]')" = /dashboard ] || fail "start $i: window main left the dashboard: $R"
  # The sign-in page is out of the console page's reach.
  BEFORE="$(refusals)"
  act '[{"do":"navigate","url":"qlm://localhost/shell.html"}]'
  wait_until refused_since "$BEFORE" || fail "start $i: the console page's way to the sign-in page was not refused"
  act '[{"do":"state"}]'
  R="$(wait_report 'r["kind"] == "state"')" || fail "start $i: the console page went away"
  [ "$(echo "$R" | json 'd["page"]')" = /dashboard ] || fail "start $i: window main left the dashboard: $R"
  stop_app
  echo "start $i: on the console"
done
stop_burners
echo PASS
