#!/usr/bin/env bash
# Installs, builds and starts the application with the bundled stand-in core.
# Without a display it starts a virtual one (Xvfb) and says so; that display
# ends with the application.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
BUILD_DIR="${QLM_BUILD_DIR:-build}"

XVFB_PID=""
APP_PID=""
cleanup() {
  if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then
    # dbus-run-session passes no signal on: ask the application itself to end.
    for child in $(cat "/proc/$APP_PID/task/$APP_PID/children" 2>/dev/null); do
      kill -TERM "$child" 2>/dev/null || true
    done
    wait "$APP_PID" 2>/dev/null || true
  fi
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${DISPLAY:-}" ]; then
  n=99
  while [ -e "/tmp/.X${n}-lock" ]; do n=$((n + 1)); done
  export DISPLAY=":$n"
  echo "==> No display: starting a virtual one (Xvfb $DISPLAY, 1440x900). Take a look with:"
  echo "    DISPLAY=$DISPLAY import -window root shot.png"
  Xvfb "$DISPLAY" -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 50); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
fi

echo "==> Starting $BUILD_DIR/bin/quillmarsh-helper (core: $BUILD_DIR/bin/qlm-core)"
dbus-run-session -- "$BUILD_DIR/bin/quillmarsh-helper" "$@" &
APP_PID=$!
wait "$APP_PID"
