#!/usr/bin/env bash
# The Secret Service backend against gnome-keyring on a private bus: before
# the service is there, once it is, and once its keyring is locked.
set -euo pipefail
BIN="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
WORK="$(mktemp -d)"
# wait_until and its limit
source "$HERE/../e2e/lib.sh"
source "$HERE/private_session.sh"
trap 'private_session_end; rm -rf "$WORK"' EXIT
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/run" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus" "$BIN" nobus
private_session_begin "$WORK/bus" || { echo "FAIL: no private bus"; exit 1; }
"$BIN" appear "$WORK" &
APPEAR_PID=$!
wait_until [ -e "$WORK/waiting" ] || { echo "FAIL: the test did not start waiting for the service"; exit 1; }
private_keyring_start || { echo "FAIL: the keyring daemon did not come up"; exit 1; }
touch "$WORK/ready"
wait "$APPEAR_PID"
"$BIN" present
# What was written is where the desktop's own tools look for it.
stored="$(secret-tool lookup service quillmarsh-desktop-shell account desktop-session)"
[ "$stored" = '{"refresh_token":"rt-1","session_id":null}' ] || { echo "FAIL: secret-tool sees '$stored'"; exit 1; }
# An item of another tool under the same attributes, with none of ours: a
# write of ours does not replace it, yet must leave one item.
secret-tool clear service quillmarsh-desktop-shell account desktop-session
printf foreign | secret-tool store --label=other service quillmarsh-desktop-shell account desktop-session
"$BIN" foreign
items="$(secret-tool search --all service quillmarsh-desktop-shell account desktop-session 2>&1 | grep -c '^secret = ')"
[ "$items" = 1 ] || { echo "FAIL: $items items under the session's attributes"; exit 1; }
private_keyring_lock
"$BIN" locked
echo PASS
