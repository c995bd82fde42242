#!/usr/bin/env bash
# Removes this user's install (scripts/install.sh, or `cmake --install build
# --prefix ~/.local`) with every version an update left, the menu entry, the
# icons, the login item, the link handler and the logs, caches and web data.
# The settings and the session in the keyring stay for a later install,
# unless --purge is given. An install under another prefix is removed the way
# it was made (a package by its package manager).
set -euo pipefail
usage() { echo "usage: $0 [--purge]" >&2; exit 2; }
PURGE=0
case "$#:${1:-}" in
  0:) ;;
  1:--purge) PURGE=1 ;;
  *) usage ;;
esac
[ -n "${HOME:-}" ] && [ "$HOME" != "/" ] || { echo "HOME is not set" >&2; exit 1; }

ID=com.quillmarsh.helper
NAME=quillmarsh-helper
PREFIX="$HOME/.local"
# An XDG base directory: the variable when it is an absolute path, else the
# default under the home.
base_dir() { case "${1:-}" in /*) echo "$1" ;; *) echo "$HOME/$2" ;; esac; }
CONFIG="$(base_dir "${XDG_CONFIG_HOME:-}" .config)"
DATA="$(base_dir "${XDG_DATA_HOME:-}" .local/share)"
STATE="$(base_dir "${XDG_STATE_HOME:-}" .local/state)"
CACHE="$(base_dir "${XDG_CACHE_HOME:-}" .cache)"
case "${XDG_RUNTIME_DIR:-}" in
  /*) RUN="$XDG_RUNTIME_DIR/$ID" ;;
  *) RUN="$CACHE/$ID/run" ;;
esac

# The running application holds this lock; its files must not go under it.
if [ -e "$RUN/instance.lock" ] && ! flock -n "$RUN/instance.lock" true; then
  echo "溪石舟 is running: quit it (its tray menu, 退出溪石舟), then uninstall again." >&2
  exit 1
fi

rm -rf "$PREFIX/lib/$NAME"
[ -L "$PREFIX/bin/$NAME" ] && rm -f "$PREFIX/bin/$NAME"
for share in "$PREFIX/share" "$DATA"; do
  rm -f "$share/applications/$ID.desktop"
  for size in 32x32 128x128 256x256; do rm -f "$share/icons/hicolor/$size/apps/$ID.png"; done
done
rm -f "$CONFIG/autostart/$ID.desktop"
# The default handler of the links, as GIO wrote it; other lines stay.
if [ -f "$CONFIG/mimeapps.list" ]; then
  KEPT="$(grep -vxE "x-scheme-handler/quillmarsh=$ID\.desktop;?" "$CONFIG/mimeapps.list" || true)"
  printf '%s\n' "$KEPT" >"$CONFIG/mimeapps.list"
fi
# Also WebKit's own directories, named after the program, which its default
# context may make before the application's own are in use.
rm -rf "$DATA/$ID" "$STATE/$ID" "$CACHE/$ID" "$RUN" "$DATA/$NAME" "$CACHE/$NAME"

if [ "$PURGE" = 1 ]; then
  rm -rf "$CONFIG/$ID"
  if command -v secret-tool >/dev/null; then
    secret-tool clear service quillmarsh-desktop-shell account desktop-session || true
  else
    echo "secret-tool is not installed: remove the keyring item quillmarsh-desktop-shell / desktop-session yourself" \
         "(Debian: apt-get install libsecret-tools)." >&2
  fi
  echo "==> 溪石舟 removed, with its settings and stored session"
else
  echo "==> 溪石舟 removed; its settings ($CONFIG/$ID) and stored session stay (--purge removes them)"
fi
