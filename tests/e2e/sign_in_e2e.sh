#!/usr/bin/env bash
# Signs the real application in against the stand-in cloud and the stand-in
# core, with a real keyring daemon on a private bus, then starts the
# development executable again and checks it finds the session in the
# keyring and renews it with the cloud.
# Usage: sign_in_e2e.sh BIN_DIR [SCREENSHOT_OF_THE_WAITING_PHASE.png]
set -euo pipefail
BIN="$1"
SHOT="${2:-}"
. "$(dirname "$0")/lib.sh"
# The stand-in cloud; approvals only when the test says so.
begin_keyring_test "driver.log app.log cloud.log" --manual-approve
stored_token() {
  stored_session | python3 -c 'import json,sys; print(json.load(sys.stdin)["refresh_token"])' 2>/dev/null || true
}

echo "== sign in"
[ -z "$SHOT" ] || rm -f "$SHOT"
"$BIN/qlm_app_sign_in_driver" "$SHOT" >"$WORK/driver.log" 2>&1 || fail "the sign-in did not complete"
grep -q '^views:.* signed_out starting waiting finishing' "$WORK/driver.log" || fail "phases: $(grep views "$WORK/driver.log")"
grep -q '^page code: \["[A-Z0-9]\{4\}","[A-Z0-9]\{4\}"\]$' "$WORK/driver.log" || fail "the page did not show the grouped code"
[ -z "$SHOT" ] || [ -s "$SHOT" ] || fail "no screenshot of the waiting phase"
STATE="$(ctl /state)"
CURRENT="$(echo "$STATE" | json 'd["sessions"][0]["refresh_token"]')"
FIRST="$(stored_token)"
[ -n "$FIRST" ] && [ "$FIRST" = "$CURRENT" ] || fail "the keyring does not hold the session's refresh token"
# The start carried the stand-in core's pairing code and described this computer.
echo "$STATE" | json 'd["requests"][0]["pairing_code"]' | grep -q . || fail "no pairing code in the start request"
[ "$(echo "$STATE" | json 'd["requests"][0]["client"]["os"]')" = linux ] || fail "client: $STATE"
[ -f "$WORK/core.pid" ] && kill -0 "$(cat "$WORK/core.pid")" 2>/dev/null && fail "the core outlived the application"

echo "== restart: the session is found in the keyring"
ctl /log/clear -X POST >/dev/null
"$BIN/quillmarsh-helper-dev" >"$WORK/app.log" 2>&1 &
APP_PID=$!
renewed() {
  app_running || fail "the application ended early"
  RENEWED="$(ctl "/log?prefix=/api/v1/desktop-auth/refresh" |
    json '[e["body"] for e in d["entries"] if e["status"] == 200][:1]')"
  [ "$RENEWED" != "[]" ]
}
wait_until renewed || fail "the restarted application did not use the stored session"
echo "$RENEWED" | grep -q "$FIRST" || fail "the refresh did not carry the stored token"
NEW="$(ctl /state | json 'd["sessions"][0]["refresh_token"]')"
stored_is() { [ "$(stored_token)" = "$1" ]; }
wait_until stored_is "$NEW" || fail "the rotated refresh token was not stored"
stop_app
grep -qE "$FIRST|$NEW" "$WORK/app.log" "$WORK/driver.log" && fail "a token reached the log"
echo PASS
