#!/usr/bin/env bash
# The application installs a signed update from the stand-in update host and
# restarts (tests/gtk/app_update_test.cpp does the application's part), once
# for each kind of package:
#  - good: the old process becomes the watcher of the new version's start;
#    the new version runs from <root>/<newer> with the arguments of the first
#    start, makes itself `current` once set up and clears the old version
#    away; the watcher ends; the old core is gone.
#  - broken (its executable cut short, though signed): the watcher puts the
#    old version back in the same process, `current` stays on it, the
#    broken version is cleared away and marked as rolled back.
# Either way the login item names `current`, not a version.
set -euo pipefail
BIN="$1"
SRC="$2"
WORK="$(mktemp -d)"
CLOUD_PID=""
APP_PID=""
NEW_PID=""
RUN=""
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null || true
  [ -n "$NEW_PID" ] && kill -9 "$NEW_PID" 2>/dev/null || true
  [ -n "$CLOUD_PID" ] && kill -TERM "$CLOUD_PID" 2>/dev/null || true
  for f in "$WORK"/*/core.pid; do [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null || true; done
  [ -n "${QLM_KEEP:-}" ] && echo "kept $WORK" && return 0
  remove_work
}
trap cleanup EXIT
fail() {
  echo "FAIL ($RUN): $*"
  echo "--- report:"; cat "$WORK/$RUN/result" 2>/dev/null || true
  echo "--- application output:"; cat "$WORK/$RUN/app.log" 2>/dev/null || true
  exit 1
}

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_checks.sh"
# This build's version, and the newer one the update host offers.
OLD="$(build_version "$SRC")"
[ -n "$OLD" ] || fail "no version in CMakeLists.txt"
NEW="$(newer_version "$OLD")"
export QLM_TEST_NEW_VERSION="$NEW"
mkdir -p "$WORK/updates"
unset QLM_CORE_URL QLM_CORE_TOKEN
export QLM_CORE_BIN="$BIN/qlm-core" QLM_STANDIN_PAIRED=1

"$BIN/qlm-cloud" --cert-dir "$WORK/certs" --update-dir "$WORK/updates" </dev/null >"$WORK/cloud.out" 2>"$WORK/cloud.log" &
CLOUD_PID=$!
wait_until grep -q '^QLM-CLOUD-READY ' "$WORK/cloud.out" 2>/dev/null || true
READY="$(grep '^QLM-CLOUD-READY ' "$WORK/cloud.out")" || fail "the stand-in cloud did not start"
field() { echo "$READY" | grep -o "\"$1\":\"[^\"]*\"" | cut -d'"' -f4; }

# How long each run may take, in seconds: the application's part waits up
# to WAIT_S for each of the old version's check and restart request and the
# old version's removal, and up to 150 s (its trial bound) for the new start.
RUN_S=$((3 * WAIT_S + 150))
# True while the process runs (a zombie has ended).
running() { [ -n "$(awk '$3 != "Z"' "/proc/$1/stat" 2>/dev/null)" ]; }
# The run's final report, PASS or FAIL.
finished() { grep -qE '^(PASS|FAIL)' "$WORK/$RUN/result" 2>/dev/null; }
# The shared wait, with the run's longer limit.
waited() { WAIT_S="$RUN_S" wait_until "$@"; }

# Installs $NEW over $OLD in a home of its own; QLM_TEST_BROKEN as given.
install_update() {
  RUN="$1"
  private_home "$WORK/$RUN"
  export QLM_STANDIN_PID_FILE="$WORK/$RUN/core.pid"
  ROOT="$WORK/$RUN/lib/quillmarsh-helper"
  mkdir -p "$ROOT/$OLD"
  cp "$BIN/qlm_app_update_test" "$ROOT/$OLD/quillmarsh-helper"
  ln -s "$OLD" "$ROOT/current"
  QLM_TEST_ORIGIN="$(field origin)" QLM_TEST_CA="$(field ca)" QLM_TEST_UPDATE_DIR="$WORK/updates" \
  QLM_TEST_RESULT="$WORK/$RUN/result" QLM_TEST_SHOT="${QLM_E2E_UPDATE_SHOT:-}" \
    "$ROOT/current/quillmarsh-helper" --hidden >"$WORK/$RUN/app.log" 2>&1 &
  APP_PID=$!
  FIRST_PID=$APP_PID
  waited finished || fail "the run did not finish"
  # The watcher ends once the new version runs; the old version started
  # again in its place ends with the run.
  waited eval '! running "$APP_PID"' || fail "the watcher did not end"
  CODE=0
  wait "$APP_PID" || CODE=$?
  APP_PID=""
  [ "$CODE" = 0 ] || fail "the watcher's process ended with $CODE"
  R="$(cat "$WORK/$RUN/result")"
  echo "$R" | grep -qxF "checked ok:{\"version\":\"$NEW\",\"notes\":null}" || fail "the check did not find $NEW"
  echo "$R" | grep -q '^FAIL' && fail "the application failed"
  # The process that installed the update is the one that restarts and
  # watches, whatever runs after it.
  echo "$R" | grep -qx "restarting pid $FIRST_PID" || fail "no restart"
  echo "$R" | grep -qx "watching pid $FIRST_PID" || fail "the old process did not become the watcher"
  echo "$R" | grep -qx "old core stopped" || fail "the old core outlived its version"
  echo "$R" | grep -qx "PASS" || fail "the run did not pass"
  REAL_ROOT="$(realpath "$ROOT")"
}

# Launch at login goes on starting whatever version `current` leads to.
login_item_names_current() {
  grep -qxF "Exec=\"$REAL_ROOT/current/quillmarsh-helper\" --hidden" "$XDG_CONFIG_HOME/autostart/com.quillmarsh.helper.desktop" \
    || fail "the login item names a version: $(cat "$XDG_CONFIG_HOME/autostart/com.quillmarsh.helper.desktop")"
}

# ---- A good update: the new version takes over ----
QLM_TEST_BROKEN=0 install_update good
NEW_PID="$(echo "$R" | sed -n 's/^started pid \([0-9]*\) .*/\1/p')"
[ -n "$NEW_PID" ] || fail "the new version did not start"
echo "$R" | grep -qx "started pid $NEW_PID parent $FIRST_PID exe $REAL_ROOT/$NEW/quillmarsh-helper args --hidden" \
  || fail "the new version did not start under the watcher, with the first start's arguments"
echo "$R" | grep -qx "watcher ended" || fail "the watcher did not end once the new version ran"
echo "$R" | grep -qxF "$OLD removed" || fail "the old version was not cleared away"
waited eval '! running "$NEW_PID"' || fail "the new version did not end"
NEW_PID=""
[ "$(readlink "$ROOT/current")" = "$NEW" ] || fail "current does not lead to $NEW"
[ "$(ls -A "$ROOT")" = "$(printf '%s\ncurrent' "$NEW")" ] || fail "left behind: $(ls -A "$ROOT")"
login_item_names_current

# ---- A broken update: the old version comes back and stays ----
QLM_TEST_BROKEN=1 install_update broken
echo "$R" | grep -qx "rolled back" || fail "the watcher did not roll back"
echo "$R" | grep -q "^started pid" && fail "the broken version started"
echo "$R" | grep -qx "started again pid $FIRST_PID parent $$ exe $REAL_ROOT/$OLD/quillmarsh-helper args --hidden" \
  || fail "the old version did not start again in the same process, with the first start's arguments"
echo "$R" | grep -qxF "$NEW removed" || fail "the broken version was not cleared away"
[ "$(readlink "$ROOT/current")" = "$OLD" ] || fail "current does not lead to $OLD"
[ "$(cat "$ROOT/.rolled-back" 2>/dev/null)" = "$NEW" ] || fail "the broken version was not marked as rolled back"
[ "$(ls -A "$ROOT" | grep -vxF .rolled-back)" = "$(printf '%s\ncurrent' "$OLD")" ] || fail "left behind: $(ls -A "$ROOT")"
login_item_names_current
echo "PASS"
