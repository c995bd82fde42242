#!/usr/bin/env bash
# The install for daily use, end to end, in a home of the test's own:
#  - `cmake --install` into ~/.local over an older install lays out
#    <root>/<version> with `current`, the command's link, the menu entry and
#    the icons, and leaves the settings and the login item as they were;
#  - started through the menu entry's Exec line, the application (the
#    driver: the development overrides and this test's update key) finds a
#    newer version on the stand-in update host, signed with the test's own
#    key, installs it into the layout and runs it from `current`; its windows
#    carry the entry's StartupWMClass, and the entry stays as installed;
#  - scripts/uninstall.sh leaves nothing of ours but the settings and the
#    keyring item, and with --purge not those either.
# Usage: install_e2e.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD="$1"
SRC="$2"
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
APP_PID=""
CLOUD_PID=""
FAIL_LOGS="install.log app.log cloud.log"
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_checks.sh"
. "$(dirname "$0")/../keyring/private_session.sh"
trap end_test EXIT

# A fresh user: the XDG directories where they are by default, a runtime
# directory and a session bus with a keyring of the test's own (its
# keyrings outside the home, which must end up clean).
export HOME="$WORK/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME QLM_CORE_BIN QLM_CORE_URL QLM_CORE_TOKEN
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
export QLM_STANDIN_PID_FILE="$WORK/core.pid" QLM_STANDIN_PAIRED=1
private_session_begin "$WORK/bus" || fail "no private bus"
private_keyring_start "$WORK/keyrings" || fail "the keyring daemon did not come up"
mkdir -p "$WORK/updates/stable"
start_cloud --update-dir "$WORK/updates"

ROOT="$HOME/.local/lib/quillmarsh-helper"
ENTRY="$HOME/.local/share/applications/com.quillmarsh.helper.desktop"
SETTINGS="$HOME/.config/com.quillmarsh.helper/shell.json"
AUTOSTART="$HOME/.config/autostart/com.quillmarsh.helper.desktop"
VERSION="$(build_version "$SRC")"
[ -n "$VERSION" ] || fail "no version in CMakeLists.txt"
# An older install to install over, and the update the host offers.
OLDER=0.0.1
NEWER="$(newer_version "$VERSION")"

echo "== an older install, its settings and its login item"
mkdir -p "$ROOT/$OLDER" "$HOME/.local/bin" "$(dirname "$SETTINGS")" "$(dirname "$AUTOSTART")"
printf '#!/bin/sh\nexit 3\n' >"$ROOT/$OLDER/quillmarsh-helper"
chmod 755 "$ROOT/$OLDER/quillmarsh-helper"
ln -s "$OLDER" "$ROOT/current"
ln -s ../lib/quillmarsh-helper/current/quillmarsh-helper "$HOME/.local/bin/quillmarsh-helper"
REAL_ROOT="$(realpath "$ROOT")"
printf '{"autostart": true, "update_channel": "stable"}\n' >"$SETTINGS"
printf '[Desktop Entry]\nType=Application\nName=溪石舟\nExec="%s/current/quillmarsh-helper" --hidden\nX-GNOME-Autostart-enabled=true\nTerminal=false\n' \
  "$REAL_ROOT" >"$AUTOSTART"
cp "$SETTINGS" "$WORK/settings.before"
cp "$AUTOSTART" "$WORK/autostart.before"

echo "== install"
cmake --install "$BUILD" --component e2e-driver --prefix "$HOME/.local" >"$WORK/install.log" 2>&1 ||
  fail "cmake --install failed"
[ "$(readlink "$ROOT/current")" = "$VERSION" ] || fail "current leads to $(readlink "$ROOT/current"), not $VERSION"
cmp -s "$ROOT/$VERSION/quillmarsh-helper" "$BIN/qlm_app_install_driver" || fail "the installed executable is not the build's"
cmp -s "$ROOT/$VERSION/qlm-core" "$BIN/qlm-core" || fail "the installed core is not the build's"
[ "$(realpath "$HOME/.local/bin/quillmarsh-helper")" = "$REAL_ROOT/$VERSION/quillmarsh-helper" ] ||
  fail "~/.local/bin/quillmarsh-helper does not lead to the new version"
check_launcher "$ENTRY" "$REAL_ROOT/current/quillmarsh-helper"
check_icons "$HOME/.local/share"
cmp -s "$SETTINGS" "$WORK/settings.before" || fail "the install changed the settings"
cmp -s "$AUTOSTART" "$WORK/autostart.before" || fail "the install changed the login item"
cp "$ENTRY" "$WORK/entry.installed"

echo "== a newer version on the update host, signed with the test's key"
# The installed version's files, published as a newer version.
ARCH="$(uname -m)"
PACKAGE="quillmarsh-helper-$NEWER-$ARCH.tar.gz"
"$BIN/qlm-update-sign" pack "$ROOT/$VERSION" "$WORK/updates/stable/$PACKAGE" >/dev/null || fail "pack failed"
export QLM_E2E_UPDATE_KEY="$("$BIN/qlm-update-sign" keygen "$WORK/update.key" "$WORK/update.pub")"
"$BIN/qlm-update-sign" sign "$WORK/update.key" "$WORK/updates/stable/$PACKAGE" "$NEWER" "$ARCH" stable >/dev/null ||
  fail "sign failed"
python3 - "$WORK/updates/stable" "$PACKAGE" "$ORIGIN" "$ARCH" "$NEWER" <<'PY'
import json, sys
folder, package, origin, arch, version = sys.argv[1:]
with open(f"{folder}/{package}.minisig") as f:
    signature = f.read()
feed = {"version": version, "platforms": {arch: {"url": f"{origin}/desktop/stable/{package}", "signature": signature}}}
with open(f"{folder}/latest.json", "w") as f:
    json.dump(feed, f)
PY

echo "== start from the menu entry"
mapfile -d '' -t LAUNCH < <(exec_argv "$ENTRY") || true
[ "${#LAUNCH[@]}" = 1 ] && [ "${LAUNCH[0]}" = "$REAL_ROOT/current/quillmarsh-helper" ] ||
  fail "the entry's Exec line reads as: ${LAUNCH[*]:-nothing}"
"${LAUNCH[@]}" >>"$WORK/app.log" 2>&1 &
APP_PID=$!
FIRST_PID=$APP_PID

echo "== the application updates itself"
# The first process installs, then becomes the watcher of the new version's
# start, which ends once that version has made itself `current`.
running() { [ -n "$(awk '$3 != "Z"' "/proc/$1/stat" 2>/dev/null)" ]; }
# Whether the single-instance lock is free: the main thread shows as a
# zombie while the process's other threads may still be ending, lock held.
LOCK="$XDG_RUNTIME_DIR/com.quillmarsh.helper/instance.lock"
lock_free() { [ ! -e "$LOCK" ] || flock -n "$LOCK" true; }
# The driver says so when its check or install gave up.
stuck() { grep -qE '^\[e2e\] (checked ([^o]|ok:[^{])|install answered error)' "$WORK/app.log"; }
UPDATE_S=$((3 * WAIT_S + 150))
WAIT_S="$UPDATE_S" wait_until eval '! running "$FIRST_PID" || stuck' || fail "the first process did not end"
stuck && fail "the update did not go through: $(grep '^\[e2e\]' "$WORK/app.log" | tr '\n' ' ')"
CODE=0
wait "$FIRST_PID" || CODE=$?
APP_PID=""
grep -qxF "[e2e] checked ok:{\"version\":\"$NEWER\",\"notes\":null}" "$WORK/app.log" || fail "the check did not find $NEWER"
[ "$CODE" = 0 ] || fail "the watcher ended with $CODE"
[ "$(readlink "$ROOT/current")" = "$NEWER" ] || fail "current leads to $(readlink "$ROOT/current")"
# The new version's core, and the new version, run from the new directory.
new_core() {
  local core
  core="$(cat "$WORK/core.pid" 2>/dev/null)" || return 1
  [ "$(readlink "/proc/$core/exe" 2>/dev/null)" = "$REAL_ROOT/$NEWER/qlm-core" ] || return 1
  NEW_PID="$(awk '/^PPid:/ {print $2}' "/proc/$core/status")"
}
wait_until new_core || fail "no core runs from $NEWER"
APP_PID="$NEW_PID"
[ "$(readlink "/proc/$APP_PID/exe")" = "$REAL_ROOT/$NEWER/quillmarsh-helper" ] ||
  fail "the application runs from $(readlink "/proc/$APP_PID/exe")"
only_new() { [ "$(ls -A "$ROOT")" = "$(printf '%s\ncurrent' "$NEWER")" ]; }
wait_until only_new || fail "left in the layout: $(ls -A "$ROOT" | tr '\n' ' ')"
[ "$(realpath "$HOME/.local/bin/quillmarsh-helper")" = "$REAL_ROOT/$NEWER/quillmarsh-helper" ] ||
  fail "~/.local/bin/quillmarsh-helper does not follow current"
cmp -s "$AUTOSTART" "$WORK/autostart.before" || fail "the login item changed: $(cat "$AUTOSTART")"

echo "== the desktop's view of it"
MAIN="$(wait_main)" || fail "window main of the new version was not mapped"
CLASS="$(sed -n 's/^StartupWMClass=//p' "$ENTRY")"
xprop -id "$MAIN" WM_CLASS | grep -qF "\"$CLASS\"" ||
  fail "the window's class ($(xprop -id "$MAIN" WM_CLASS)) is not the entry's StartupWMClass $CLASS"
cmp -s "$ENTRY" "$WORK/entry.installed" || fail "the application changed the menu entry: $(cat "$ENTRY")"
[ "$(gio mime x-scheme-handler/quillmarsh 2>/dev/null | sed -n 's/^Default application for .*: //p')" = \
  com.quillmarsh.helper.desktop ] || fail "links of the scheme do not go to the entry: $(gio mime x-scheme-handler/quillmarsh 2>&1)"

# Not a child of this shell: its parent, the watcher, has ended.
kill -TERM "$APP_PID"
wait_until eval '! running "$APP_PID" && lock_free' || fail "the new version did not end"
APP_PID=""
secret-tool store --label=session service quillmarsh-desktop-shell account desktop-session <<<"kept" ||
  fail "no keyring item"

echo "== uninstall"
bash "$SRC/scripts/uninstall.sh" >>"$WORK/install.log" 2>&1 || fail "uninstall failed"
[ "$(ours_in_home)" = "$(dirname "$SETTINGS")" ] || fail "uninstall left (or took) these: $(ours_in_home | tr '\n' ' ')"
[ -s "$SETTINGS" ] || fail "uninstall removed the settings"
[ "$(stored_session)" = kept ] || fail "uninstall removed the keyring item"
bash "$SRC/scripts/uninstall.sh" --purge >>"$WORK/install.log" 2>&1 || fail "uninstall --purge failed"
[ -z "$(ours_in_home)" ] || fail "uninstall --purge left $(ours_in_home | tr '\n' ' ')"
[ -z "$(stored_session)" ] || fail "uninstall --purge left the keyring item"
[ ! -e "$XDG_RUNTIME_DIR/com.quillmarsh.helper" ] || fail "uninstall left the runtime directory"
echo "PASS"
