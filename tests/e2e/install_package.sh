#!/usr/bin/env bash
# What `cmake --install` puts where, without running the application:
#  - a package (a system prefix, into DESTDIR): the shipped executable and
#    the core in <prefix>/lib/quillmarsh-helper, with no version directory
#    or `current` (the updater leaves such a copy alone), the command's link,
#    the menu entry naming that executable and the icons; nothing outside
#    DESTDIR, and nothing of DESTDIR in what it wrote;
#  - a user's (~/.local): the shipped executable in the per-user layout;
#    while the application runs (its instance lock held) neither the install
#    nor scripts/uninstall.sh changes anything.
# Usage: install_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD="$1"
SRC="$2"
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
fail() { echo "FAIL: $*"; echo "--- install output:"; cat "$WORK/install.log" 2>/dev/null; exit 1; }
trap 'rm -rf "$WORK"' EXIT
. "$(dirname "$0")/install_checks.sh"

export HOME="$WORK/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
VERSION="$(build_version "$SRC")"

echo "== a package"
PKG="$WORK/pkg"
DESTDIR="$PKG" cmake --install "$BUILD" --prefix /usr/local >"$WORK/install.log" 2>&1 || fail "cmake --install failed"
LIB="$PKG/usr/local/lib/quillmarsh-helper"
cmp -s "$LIB/quillmarsh-helper" "$BIN/quillmarsh-helper" || fail "the package's executable is not the shipped one"
cmp -s "$LIB/qlm-core" "$BIN/qlm-core" || fail "the package's core is not the build's"
[ "$(cd "$PKG" && find . ! -type d | sort | tr '\n' ' ')" = "$(printf '%s ' \
  ./usr/local/bin/quillmarsh-helper \
  ./usr/local/lib/quillmarsh-helper/qlm-core \
  ./usr/local/lib/quillmarsh-helper/quillmarsh-helper \
  ./usr/local/share/applications/com.quillmarsh.helper.desktop \
  ./usr/local/share/icons/hicolor/128x128/apps/com.quillmarsh.helper.png \
  ./usr/local/share/icons/hicolor/256x256/apps/com.quillmarsh.helper.png \
  ./usr/local/share/icons/hicolor/32x32/apps/com.quillmarsh.helper.png)" ] ||
  fail "the package holds: $(cd "$PKG" && find . ! -type d | sort | tr '\n' ' ')"
[ "$(readlink "$PKG/usr/local/bin/quillmarsh-helper")" = ../lib/quillmarsh-helper/quillmarsh-helper ] ||
  fail "the command's link leads to $(readlink "$PKG/usr/local/bin/quillmarsh-helper")"
check_launcher "$PKG/usr/local/share/applications/com.quillmarsh.helper.desktop" \
  /usr/local/lib/quillmarsh-helper/quillmarsh-helper
check_icons "$PKG/usr/local/share"
[ -z "$(grep -rlF "$WORK" "$PKG")" ] || fail "the package names DESTDIR in $(grep -rlF "$WORK" "$PKG")"
[ -z "$(ls -A "$HOME")" ] || fail "the package's install wrote into the home: $(ls -A "$HOME")"

echo "== a user's, not while the application runs"
LOCK="$XDG_RUNTIME_DIR/com.quillmarsh.helper/instance.lock"
mkdir -p "$(dirname "$LOCK")"
# As the running application holds it.
exec 8>"$LOCK"
flock -n 8 || fail "cannot take the lock"
cmake --install "$BUILD" --prefix "$HOME/.local" >"$WORK/install.log" 2>&1 && fail "installed while the application runs"
grep -q "溪石舟 is running" "$WORK/install.log" || fail "the install did not say why it stopped"
[ ! -e "$HOME/.local/lib" ] || fail "the refused install left $(find "$HOME/.local/lib")"
exec 8>&-
cmake --install "$BUILD" --prefix "$HOME/.local" >"$WORK/install.log" 2>&1 || fail "cmake --install failed"
ROOT="$HOME/.local/lib/quillmarsh-helper"
[ "$(readlink "$ROOT/current")" = "$VERSION" ] || fail "current leads to $(readlink "$ROOT/current")"
cmp -s "$ROOT/$VERSION/quillmarsh-helper" "$BIN/quillmarsh-helper" || fail "the user's executable is not the shipped one"
cmp -s "$HOME/.local/bin/quillmarsh-helper" "$BIN/quillmarsh-helper" || fail "~/.local/bin/quillmarsh-helper is not it"
check_launcher "$HOME/.local/share/applications/com.quillmarsh.helper.desktop" \
  "$(realpath "$ROOT")/current/quillmarsh-helper"
exec 8>"$LOCK"
flock -n 8 || fail "cannot take the lock again"
bash "$SRC/scripts/uninstall.sh" >"$WORK/install.log" 2>&1 && fail "uninstalled while the application runs"
[ -x "$ROOT/current/quillmarsh-helper" ] || fail "the refused uninstall removed the install"
exec 8>&-
bash "$SRC/scripts/uninstall.sh" >"$WORK/install.log" 2>&1 || fail "uninstall failed"
[ -z "$(ours_in_home)" ] || fail "uninstall left $(ours_in_home | tr '\n' ' ')"
echo "PASS"
