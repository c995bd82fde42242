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

# private_home, start_cloud, start_app, stop_app, visible_main, wait_main, wait_core,
# picture_rendered, wait_until
. "$(dirname "$0")/lib.sh"
private_home
unset QLM_CORE_URL QLM_CORE_TOKEN QLM_CORE_BIN
export QLM_STANDIN_PID_FILE="$WORK/core.pid"
# A console that answers: without one, window "local" stands in for "main".
start_cloud
SETTINGS="$XDG_CONFIG_HOME/com.quillmarsh.helper/shell.json"

# A rendered page has the logo and text; an unrendered webview is one colour.
wait_rendered() {
  wait_until picture_rendered "$WORK/shot.png" "$1" ||
    fail "window main never showed the rendered sign-in page (${COLOURS:-0} colours)"
}
# GTK marks a window's new size on it once it has laid the window out again,
# which comes after the application has read the configure events (their
# reading is queued ahead of the layout).
laid_out_at() { xprop -id "$1" _NET_WM_OPAQUE_REGION 2>/dev/null | grep -q "= 0, 0, $2, $3\$"; }
at_geometry() {
  local geom
  geom="$(xdotool getwindowgeometry "$1")"
  echo "$geom" | grep -q "Position: $2 (" && echo "$geom" | grep -q "Geometry: $3\$"
}
hex() { printf '0x%x' "$1"; }

# Top-level windows mapped on the display, one id a line (override-redirect
# helpers aside), as a watcher of the root window hears of them.
stdbuf -oL xev -root -event substructure >"$WORK/maps.log" 2>&1 &
MAPS_PID=$!
mapped() { grep -A1 '^MapNotify' "$WORK/maps.log" | sed -n 's/.* window \(0x[0-9a-f]*\), override NO.*/\1/p'; }
# It listens once it has heard of a window of the test's own being mapped
# (mapped again for as long as it has not).
stdbuf -oL xev -name qlm-e2e-mark -event structure >"$WORK/mark.log" 2>&1 &
MARK_PID=$!
mark_heard() {
  local id
  id="$(sed -n 's/^Outer window is \(0x[0-9a-f]*\),.*/\1/p' "$WORK/mark.log")"
  [ -n "$id" ] || return 1
  mapped | grep -qx "$id" && return 0
  xdotool windowunmap "$id" windowmap "$id" 2>/dev/null || true
  return 1
}
wait_until mark_heard || fail "the watcher of the display heard of no window"
kill "$MARK_PID"

echo "== first start, shown"
start_app
MAIN="$(wait_main)" || fail "window main was not mapped"
wait_rendered "$MAIN"
[ -n "${QLM_E2E_SHOT:-}" ] && cp "$WORK/shot.png" "$QLM_E2E_SHOT"
wait_core
CORE_PID="$(cat "$WORK/core.pid")"
xdotool windowmove "$MAIN" 170 120
xdotool windowsize "$MAIN" 1100 700
wait_until laid_out_at "$MAIN" 1100 700 || fail "window main was not laid out at its new size"
stop_app
kill -0 "$CORE_PID" 2>/dev/null && fail "the core outlived the application"
[ -f "$SETTINGS" ] || fail "shell.json was not written at exit"
[ "$(stat -c %a "$SETTINGS")" = "600" ] || fail "shell.json is not private"
grep -q '"x": 170.0' "$SETTINGS" || fail "x not saved: $(cat "$SETTINGS")"
grep -q '"width": 1100.0' "$SETTINGS" || fail "width not saved: $(cat "$SETTINGS")"

echo "== second start, --hidden"
BEFORE="$(mapped | wc -l)"
start_app --hidden
wait_core
# A later launch asks for window main, which is mapped then, and only then:
# before its map, the watcher has heard of every earlier one.
"$BIN/$APP_EXE" >>"$WORK/app.log" 2>&1 || fail "the later launch was not handed over"
MAIN="$(wait_main)" || fail "window main was not mapped for the later launch"
main_heard() { mapped | tail -n +"$((BEFORE + 1))" | grep -qx "$(hex "$MAIN")"; }
wait_until main_heard || fail "the watcher of the display did not hear of window main"
[ "$(mapped | tail -n +"$((BEFORE + 1))")" = "$(hex "$MAIN")" ] ||
  fail "a window was mapped despite --hidden: $(mapped | tail -n +"$((BEFORE + 1))" | tr '\n' ' ')"
stop_app

echo "== third start restores the geometry"
start_app
MAIN="$(wait_main)" || fail "window main was not mapped on the third start"
wait_until at_geometry "$MAIN" 170,120 1100x700 ||
  fail "geometry not restored: $(xdotool getwindowgeometry "$MAIN")"
stop_app
kill "$MAPS_PID"
echo "PASS"
