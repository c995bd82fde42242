#!/usr/bin/env bash
# The application installs a signed update from the stand-in update host and
# restarts into it (tests/gtk/app_update_test.cpp does the application's
# part): the new version runs in the same process, from <root>/0.4.0, with
# the arguments of the first start; `current` leads there; the old version
# and its core are gone; the login item names `current`, not a version.
set -euo pipefail
BIN="$1"
WORK="$(mktemp -d)"
CLOUD_PID=""
APP_PID=""
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null || true
  [ -n "$CLOUD_PID" ] && kill -TERM "$CLOUD_PID" 2>/dev/null || true
  if [ -f "$WORK/core.pid" ]; then kill -9 "$(cat "$WORK/core.pid")" 2>/dev/null || true; fi
  [ -n "${QLM_KEEP:-}" ] && echo "kept $WORK" && return 0
  remove_work
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- report:"; cat "$WORK/result" 2>/dev/null || true
  echo "--- application output:"; cat "$WORK/app.log" 2>/dev/null || true
  exit 1
}

. "$(dirname "$0")/lib.sh"
private_home
mkdir -p "$WORK/updates"
unset QLM_CORE_URL QLM_CORE_TOKEN
export QLM_CORE_BIN="$BIN/qlm-core" QLM_STANDIN_PAIRED=1 QLM_STANDIN_PID_FILE="$WORK/core.pid"

"$BIN/qlm-cloud" --cert-dir "$WORK/certs" --update-dir "$WORK/updates" </dev/null >"$WORK/cloud.out" 2>"$WORK/cloud.log" &
CLOUD_PID=$!
wait_until grep -q '^QLM-CLOUD-READY ' "$WORK/cloud.out" 2>/dev/null || true
READY="$(grep '^QLM-CLOUD-READY ' "$WORK/cloud.out")" || fail "the stand-in cloud did not start"
field() { echo "$READY" | grep -o "\"$1\":\"[^\"]*\"" | cut -d'"' -f4; }

ROOT="$WORK/lib/quillmarsh-helper"
mkdir -p "$ROOT/0.3.6"
cp "$BIN/qlm_app_update_test" "$ROOT/0.3.6/quillmarsh-helper"
ln -s 0.3.6 "$ROOT/current"

QLM_TEST_ORIGIN="$(field origin)" QLM_TEST_CA="$(field ca)" QLM_TEST_UPDATE_DIR="$WORK/updates" \
QLM_TEST_RESULT="$WORK/result" QLM_TEST_SHOT="${QLM_E2E_UPDATE_SHOT:-}" \
  "$ROOT/current/quillmarsh-helper" --hidden >"$WORK/app.log" 2>&1 &
APP_PID=$!
# Each step within the one limit: the check, the restart into the new
# version, and its end. A step the application ended before is left to the
# checks below.
reported() { grep -q "$1" "$WORK/result" 2>/dev/null || app_ended; }
for step in '^checked ' '^restarting pid ' '^started pid '; do
  wait_until reported "$step" || fail "no '$step' in time"
done
wait_until app_ended || fail "the application did not finish"
CODE=0
wait "$APP_PID" || CODE=$?
APP_PID=""
[ "$CODE" = 0 ] || fail "exit code $CODE"

R="$(cat "$WORK/result")"
PID="$(echo "$R" | sed -n 's/^restarting pid //p')"
[ -n "$PID" ] || fail "no restart"
echo "$R" | grep -qx 'checked ok:{"version":"0.4.0","notes":null}' || fail "the check did not find 0.4.0"
echo "$R" | grep -qx "started pid $PID exe $(realpath "$ROOT")/0.4.0/quillmarsh-helper args --hidden" \
  || fail "the new version did not take over the process"
echo "$R" | grep -qx "old core stopped" || fail "the old core outlived its version"
echo "$R" | grep -qx "old version removed" || fail "the old version was not cleared away"
echo "$R" | grep -qx "PASS" || fail "the new version did not finish"
[ "$(readlink "$ROOT/current")" = "0.4.0" ] || fail "current does not lead to 0.4.0"
[ ! -e "$ROOT/0.3.6" ] || fail "0.3.6 is still there"
[ "$(ls -A "$ROOT")" = "$(printf '0.4.0\ncurrent')" ] || fail "left behind: $(ls -A "$ROOT")"
# Launch at login goes on starting whatever version `current` leads to.
grep -qxF "Exec=\"$(realpath "$ROOT")/current/quillmarsh-helper\" --hidden" "$XDG_CONFIG_HOME/autostart/com.quillmarsh.helper.desktop" \
  || fail "the login item names a version: $(cat "$XDG_CONFIG_HOME/autostart/com.quillmarsh.helper.desktop")"
echo "PASS"
