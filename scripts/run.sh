#!/usr/bin/env bash
# Installs, builds and starts the application with the bundled stand-in core.
# Without a display it starts a virtual one (Xvfb :99) and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
BUILD_DIR="${QLM_BUILD_DIR:-build}"

if [ -z "${DISPLAY:-}" ]; then
  n=99
  while [ -e "/tmp/.X${n}-lock" ]; do n=$((n + 1)); done
  export DISPLAY=":$n"
  echo "==> No display: starting a virtual one (Xvfb $DISPLAY, 1440x900). Take a look with:"
  echo "    DISPLAY=$DISPLAY import -window root shot.png"
  Xvfb "$DISPLAY" -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
  for _ in $(seq 1 50); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
fi

echo "==> Starting $BUILD_DIR/bin/quillmarsh-helper (core: $BUILD_DIR/bin/qlm-core)"
exec dbus-run-session -- "$BUILD_DIR/bin/quillmarsh-helper" "$@"
