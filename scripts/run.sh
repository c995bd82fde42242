#!/usr/bin/env bash
# Installs, builds and starts the application with the bundled stand-in core.
# Without a display it starts a virtual one (Xvfb :99) and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
BUILD_DIR="${QLM_BUILD_DIR:-build}"

if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=:99
  if ! xdpyinfo -display "$DISPLAY" >/dev/null 2>&1; then
    echo "==> No display: starting a virtual one (Xvfb $DISPLAY, 1440x900). Take a look with:"
    echo "    DISPLAY=$DISPLAY import -window root shot.png"
    Xvfb "$DISPLAY" -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
    sleep 1
  fi
fi

echo "==> Starting $BUILD_DIR/bin/quillmarsh-helper (core: $BUILD_DIR/bin/qlm-core)"
exec dbus-run-session -- "$BUILD_DIR/bin/quillmarsh-helper" "$@"
