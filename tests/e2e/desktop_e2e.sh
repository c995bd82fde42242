#!/usr/bin/env bash
# The real application on the desktop, under a virtual display and a private
# session bus of its own: the stand-in status-notifier watcher sees the item
# with its tooltip and menu, a later launch hands over and brings window
# "main" forward, the menu's quit item and Ctrl+Q end the application with
# code 0, Ctrl+Alt+N reaches it from anywhere, and a core that stops
# answering is killed and started again by the status poller.
set -euo pipefail
BIN="$1"
WORK="$(mktemp -d)"
APP_PID="" BUS_PID="" WATCH_PID=""
CLOUD_PID=""
cleanup() {
  for pid in "$WATCH_PID" "$BUS_PID"; do
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  done
  end_test
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- application output:"; grep -v '^qlm-core: ' "$WORK/app.log" 2>/dev/null || true
  echo "--- watcher:"; cat "$WORK"/watch*.out "$WORK"/watch*.err 2>/dev/null || true
  exit 1
}

# private_home, start_cloud, start_app, visible_main, wait_main, wait_core
. "$(dirname "$0")/lib.sh"
private_home
unset QLM_CORE_URL QLM_CORE_TOKEN QLM_STANDIN_MODE
# No accessibility bus: nothing is started on our bus that would outlive it.
export NO_AT_BRIDGE=1
export QLM_CORE_BIN="$BIN/qlm-core" QLM_STANDIN_PAIRED=1 QLM_STANDIN_SCENARIO=empty
export QLM_STANDIN_PID_FILE="$WORK/core.pid"

# A session bus of our own, ended by its pid.
dbus-daemon --session --nofork --print-address=1 >"$WORK/bus.addr" 2>/dev/null &
BUS_PID=$!
wait_until [ -s "$WORK/bus.addr" ] || fail "no session bus"
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$WORK/bus.addr")"
# A console that answers: without one, window "local" stands in for "main".
start_cloud

# Waits for the application to end by itself; its exit code must be 0.
expect_exit_zero() {
  wait_until app_ended || fail "$1: the application did not end"
  local rc=0
  wait "$APP_PID" || rc=$?
  APP_PID=""
  [ "$rc" -eq 0 ] || fail "$1: exit code $rc"
}

stop_app() {
  kill -TERM "$APP_PID"
  expect_exit_zero "SIGTERM"
}

# Starts the stand-in watcher and waits until it owns the watcher's name.
start_watcher() {
  local name="$1"; shift
  "$BIN/qlm-sni-watcher" --timeout "$WAIT_S" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  WATCH_PID=$!
  wait_until grep -q '^watching$' "$WORK/$name.out" 2>/dev/null || fail "the watcher did not start"
}

wait_watcher() {
  local rc=0
  wait "$WATCH_PID" || rc=$?
  WATCH_PID=""
  [ "$rc" -eq 0 ] || fail "watcher: exit code $rc"
}

echo "== the item as a host sees it"
start_watcher watch1 --wait-tooltip "溪石舟 · 这台电脑在线"
start_app --hidden
wait_core
wait_watcher
ITEM="$(grep '^{' "$WORK/watch1.out")"
for part in '"Id":"main"' '"Title":"溪石舟"' '"ToolTip":"溪石舟 · 这台电脑在线"' '"width":64,"height":64' \
            '"label":"暂停接收任务","enabled":true,"toggle_type":"checkmark","toggle_state":0' \
            '"label":"退出登录","enabled":false'; do
  case "$ITEM" in *"$part"*) ;; *) fail "the item lacks $part: $ITEM" ;; esac
done
LABELS="$(echo "$ITEM" | grep -o '"type":"[a-z]*","label":"[^"]*"' | sed 's/"type":"\([a-z]*\)","label":"\([^"]*\)"/\1:\2/' | tr '\n' '|')"
[ "$LABELS" = "standard:新建内容|standard:打开溪石舟|standard:刷新控制台|standard:打开这台电脑|separator:|standard:暂停接收任务|separator:|standard:退出登录|standard:退出溪石舟|" ] \
  || fail "menu: $LABELS"
[ -z "$(visible_main)" ] || fail "a hidden start showed window main"

echo "== a later launch hands over and ends with 0"
rc=0
timeout "$WAIT_S" "$BIN/$APP_EXE" --hidden >>"$WORK/app.log" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the later launch ended with $rc"
wait_main >/dev/null || fail "the later launch did not bring window main forward"
kill -0 "$APP_PID" 2>/dev/null || fail "the first instance ended"

echo "== the menu's quit item"
CORE_PID="$(cat "$WORK/core.pid")"
start_watcher watch2 --click "退出溪石舟"
wait_watcher
expect_exit_zero "quit from the tray menu"
kill -0 "$CORE_PID" 2>/dev/null && fail "the core outlived the application"

echo "== Ctrl+Alt+N from anywhere, then Ctrl+Q in the window"
start_app --hidden
# Setup registers the shortcut before it starts the core.
wait_core
xdotool key ctrl+alt+n
MAIN="$(wait_main)" || fail "Ctrl+Alt+N did not reach the application"
xdotool windowfocus --sync "$MAIN"
xdotool key ctrl+q
expect_exit_zero "Ctrl+Q"

echo "== a core that stops answering is restarted by the poller"
export QLM_STANDIN_MODE=drop-after-ms QLM_STANDIN_DELAY_MS=2000
start_app --hidden
wait_core
FIRST="$(cat "$WORK/core.pid")"
restarted() {
  grep -q '^\[core\] 没有响应，强制重启$' "$WORK/app.log" && [ -s "$WORK/core.pid" ] &&
    [ "$(cat "$WORK/core.pid")" != "$FIRST" ] && kill -0 "$(cat "$WORK/core.pid")" 2>/dev/null
}
wait_until restarted || fail "the core was not restarted"
kill -0 "$FIRST" 2>/dev/null && fail "the unanswering core was not killed"
stop_app
echo "PASS"
