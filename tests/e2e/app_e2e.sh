#!/usr/bin/env bash
# Starts the real application under a virtual display with its own HOME and
# XDG directories: window "main" comes up on the rendered sign-in page, a
# hidden start maps no window, the stand-in core starts and stops with the
# application, and the window's geometry survives a restart via shell.json.
set -euo pipefail
BIN="$1"
WORK="$(mktemp -d)"
APP_PID=""
CLOUD_PID=""
trap end_test EXIT
fail() { echo "FAIL: $*"; echo "--- application output:"; cat "$WORK/app.log" 2>/dev/null || true; exit 1; }

# private_home, start_cloud, start_app, stop_app, visible_main, wait_main, wait_core
. "$(dirname "$0")/lib.sh"
private_home
unset QLM_CORE_URL QLM_CORE_TOKEN QLM_CORE_BIN
export QLM_STANDIN_PID_FILE="$WORK/core.pid"
# A console that answers: without one, window "local" stands in for "main".
start_cloud
SETTINGS="$XDG_CONFIG_HOME/com.quillmarsh.helper/shell.json"

# A rendered page has the logo and text; an unrendered webview is one colour.
wait_rendered() {
  local id="$1" colours=0
  for _ in $(seq 1 100); do
    import -window "$id" "$WORK/shot.png" 2>/dev/null || true
    colours="$(identify -format '%k' "$WORK/shot.png" 2>/dev/null || echo 0)"
    [ "${colours:-0}" -gt 40 ] && return 0
    sleep 0.3
  done
  fail "window main never showed the rendered sign-in page ($colours colours)"
}

echo "== first start, shown"
start_app
MAIN="$(wait_main)" || fail "window main was not mapped"
wait_rendered "$MAIN"
[ -n "${QLM_E2E_SHOT:-}" ] && cp "$WORK/shot.png" "$QLM_E2E_SHOT"
wait_core
CORE_PID="$(cat "$WORK/core.pid")"
xdotool windowmove "$MAIN" 170 120
xdotool windowsize "$MAIN" 1100 700
sleep 1
stop_app
kill -0 "$CORE_PID" 2>/dev/null && fail "the core outlived the application"
[ -f "$SETTINGS" ] || fail "shell.json was not written at exit"
[ "$(stat -c %a "$SETTINGS")" = "600" ] || fail "shell.json is not private"
grep -q '"x": 170.0' "$SETTINGS" || fail "x not saved: $(cat "$SETTINGS")"
grep -q '"width": 1100.0' "$SETTINGS" || fail "width not saved: $(cat "$SETTINGS")"

echo "== second start, --hidden"
start_app --hidden
wait_core
sleep 2
[ -z "$(visible_main || true)" ] || fail "a window was mapped despite --hidden"
stop_app

echo "== third start restores the geometry"
start_app
MAIN="$(wait_main)" || fail "window main was not mapped on the third start"
sleep 1
GEOM="$(xdotool getwindowgeometry "$MAIN")"
echo "$GEOM" | grep -q "Position: 170,120" || fail "position not restored: $GEOM"
echo "$GEOM" | grep -q "Geometry: 1100x700" || fail "size not restored: $GEOM"
stop_app
echo "PASS"
