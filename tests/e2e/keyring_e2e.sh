#!/usr/bin/env bash
# The session where the keyring is not there or goes away, against the
# stand-in cloud, which ends a session whose rotated-away refresh token comes
# back (so a token sent twice, or a rotated one never stored, signs out):
#   no Secret Service at start: the sign-in page says so, a sign-in enters
#     the console, and the session is stored once a keyring daemon appears;
#   the keyring stops while signed in and a refresh rotates the token: the
#     new one is stored when the keyring is back;
#   SIGTERM while a refresh is under way: its answer is stored first;
#   a refresh answered after the caller's 20 s: awaited, never sent again.
#   a locked keyring whose unlock prompt comes to nothing: the sign-in page
#     after the short wait, and the stored session is left alone.
# Every restart proves the one before left the right token behind.
# Usage: keyring_e2e.sh BIN_DIR
set -euo pipefail
BIN="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
WORK="$(mktemp -d)"
CLOUD_PID=""
APP_PID=""
DRIVER_PID=""
FAIL_LOGS="driver.log app.log cloud.log"
end_keyring_test() {
  [ -n "$DRIVER_PID" ] && kill -9 "$DRIVER_PID" 2>/dev/null || true
  end_test
}
trap end_keyring_test EXIT
. "$HERE/lib.sh"
. "$HERE/../keyring/private_session.sh"
private_home
unset QLM_CORE_URL QLM_CORE_TOKEN QLM_CORE_BIN
export QLM_STANDIN_PID_FILE="$WORK/core.pid" QLM_STANDIN_PAIRED=1
private_session_begin "$WORK/bus" || fail "no private bus"
start_cloud --manual-approve
A=/api/v1/desktop-auth

live_tokens() { ctl /state | json 'json.dumps([s["refresh_token"] for s in d["sessions"] if not s["revoked"]])'; }
live_token() { ctl /state | json '[s["refresh_token"] for s in d["sessions"] if not s["revoked"]][0]'; }
stored_token() {
  stored_session | python3 -c 'import json,sys; print(json.load(sys.stdin)["refresh_token"])' 2>/dev/null || true
}
# The stored token becomes the cloud's live one (the keyring got the rotation).
stored_is_live() { [ -n "$(stored_token)" ] && [ "$(stored_token)" = "$(live_token)" ]; }
wait_stored_live() { wait_until stored_is_live || fail "$1: stored '$(stored_token)', live $(live_tokens)"; }
refreshes() { ctl "/log?prefix=$A/refresh" | json '[(e["body"], e["status"]) for e in d["entries"]]'; }
console_entered() {
  wait_report 'r["kind"] == "loaded" and r["page"] == "/dashboard" and r["signed_in"]' "${1:-$WAIT_S}" >/dev/null
}
# Reports of earlier runs' pages are not this run's.
skip_reports() { LAST="$(ctl "/page/reports?since=$LAST" | json 'd["last"]')"; }
keyring_stop() {
  kill "$PRIVATE_KEYRING_PID"
  wait "$PRIVATE_KEYRING_PID" 2>/dev/null || true
  PRIVATE_KEYRING_PID=""
}

echo "== no Secret Service: the sign-in page, the console for this run, stored once a keyring comes"
QLM_E2E_NO_KEYRING=1 "$BIN/qlm_app_sign_in_driver" >"$WORK/driver.log" 2>&1 &
DRIVER_PID=$!
entered() {
  grep -q '^entered the console$' "$WORK/driver.log" && return 0
  kill -0 "$DRIVER_PID" 2>/dev/null || fail "the sign-in without a keyring failed"
  return 1
}
# The driver bounds each of its five steps by the shared limit and fails by
# itself; this only catches a driver that hangs.
WAIT_S=$((6 * WAIT_S)) wait_until entered || fail "the console was not entered without a keyring"
grep -q '^\[auth\] 钥匙串写入失败：' "$WORK/driver.log" || fail "the failed write was not logged"
grep -q '钥匙串暂时读不了' "$WORK/driver.log" && fail "a missing Secret Service was waited for"
private_keyring_start || fail "the keyring daemon did not come up"
wait "$DRIVER_PID" || fail "the session did not reach the keyring that came"
DRIVER_PID=""
wait_stored_live "the keyring that came"
[ "$(live_tokens | json 'len(d)')" = 1 ] || fail "live sessions: $(live_tokens)"

echo "== the keyring stops while signed in, a refresh rotates the token, the keyring comes back"
ctl /log/clear -X POST >/dev/null
skip_reports
start_app
console_entered || fail "the stored session did not enter the console"
refreshes | grep -q "200" || fail "the restart did not renew the stored session: $(refreshes)"
keyring_stop
ctl /tokens/expire -X POST >/dev/null
act '[{"do":"invoke","cmd":"reauth","args":{}}]'
wait_report 'r["kind"] == "invoke" and r["cmd"] == "reauth" and r["ok"] and r["value"] is None' >/dev/null ||
  fail "the silent re-authentication did not succeed without a keyring"
grep -q '^\[auth\] 钥匙串写入失败$' "$WORK/app.log" || fail "the failed write after the refresh was not logged"
private_keyring_start || fail "the keyring daemon did not come back"
wait_stored_live "the keyring that came back"
stop_app

echo "== SIGTERM while a refresh is under way: its answer is stored before the end"
ctl /log/clear -X POST >/dev/null
skip_reports
start_app
console_entered || fail "the stored session did not enter the console"
# Held by the cloud until the quit is seen waiting for it.
post /queue "{\"path\":\"$A/refresh\",\"hold\":true}"
ctl /tokens/expire -X POST >/dev/null
ctl /log/clear -X POST >/dev/null
act '[{"do":"invoke","cmd":"reauth","args":{}}]'
statuses_are() { [ "$(ctl "/log?prefix=$A/refresh" | json '[e["status"] for e in d["entries"]]')" = "$1" ]; }
wait_until statuses_are "[None]" || fail "no refresh under way: $(refreshes)"
kill -TERM "$APP_PID"
wait_until grep -q '^\[auth\] 退出前等换发登录凭据的回音$' "$WORK/app.log" ||
  fail "the quit did not wait for the refresh"
post /release '{}'
stop_app
grep -q '^\[auth\] 退出时换发登录凭据还没有回音' "$WORK/app.log" && fail "the quit gave up on the refresh"
# The cloud rotates the token when its answer goes out, whether or not
# anyone still waits for it.
wait_until statuses_are "[200]" || fail "the refresh was not answered: $(refreshes)"
wait_stored_live "the refresh under way at SIGTERM"

echo "== a refresh answered after the caller's 20 s: awaited, kept, never sent twice"
post /queue "{\"path\":\"$A/refresh\",\"delay_ms\":30000}"
ctl /log/clear -X POST >/dev/null
BEFORE="$(stored_token)"
skip_reports
start_app
# The held answer's 30 s on top of the usual wait.
console_entered "$((30 + WAIT_S))" || fail "the console was not entered after the late refresh"
[ "$(refreshes)" = "[('{\"refresh_token\":\"$BEFORE\"}', 200)]" ] || fail "refreshes: $(refreshes)"
wait_stored_live "the late refresh"
[ "$(live_tokens | json 'len(d)')" = 1 ] || fail "live sessions: $(live_tokens)"
stop_app

echo "== a locked keyring whose unlock prompt comes to nothing: the sign-in page after the short wait"
private_keyring_lock
ctl /log/clear -X POST >/dev/null
skip_reports
start_app
wait_until grep -q '^\[auth\] 钥匙串一直读不了（.*），这次运行按未登录处理$' "$WORK/app.log" ||
  fail "the start-up kept waiting for the locked keyring"
stop_app
[ "$(refreshes)" = "[]" ] || fail "a session was used although none could be read: $(refreshes)"
[ "$(live_tokens | json 'len(d)')" = 1 ] || fail "live sessions: $(live_tokens)"

grep -qE "$(live_tokens | json '"|".join(d)')" "$WORK/app.log" "$WORK/driver.log" && fail "a token reached the log"
echo PASS
