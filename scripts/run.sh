#!/usr/bin/env bash
# Installs, builds and starts the development executable against the
# stand-in cloud (tools/qlm-cloud) and the bundled stand-in core, so the whole
# sign-in can be seen on one machine: the code, the approval (by itself a
# few seconds after "在浏览器中登录"), then the session stored in a keyring.
# Everything it starts runs in a private session: its own bus, a keyring
# daemon with a throw-away keyring (yours is never touched), its own runtime
# directory (an installed application running beside it is not asked to take
# over), its own settings, logs and login item under $BUILD_DIR/run-home,
# and, without a display, a virtual one (Xvfb). It ends all of them when the
# application ends or on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
BUILD_DIR="${QLM_BUILD_DIR:-build}"
BIN="$(cd "$BUILD_DIR/bin" && pwd)"
APPROVE_AFTER_MS="${QLM_RUN_APPROVE_AFTER_MS:-6000}"

WORK="$(mktemp -d)"
# The development executable keeps its settings, logs and login item apart
# from an installed application's.
RUN_HOME="$(cd "$BUILD_DIR" && pwd)/run-home"
export XDG_CONFIG_HOME="$RUN_HOME/config" XDG_STATE_HOME="$RUN_HOME/state"
export XDG_DATA_HOME="$RUN_HOME/data" XDG_CACHE_HOME="$RUN_HOME/cache"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
# A runtime directory of its own: the single-instance lock of an installed
# application (and a real keyring's control socket) live in the user's.
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
source tests/keyring/private_session.sh
XVFB_PID=""
APP_PID=""
CLOUD_PID=""
cleanup() {
  if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then
    kill -TERM "$APP_PID" 2>/dev/null || true
    wait "$APP_PID" 2>/dev/null || true
  fi
  if [ -n "$CLOUD_PID" ]; then
    kill "$CLOUD_PID" 2>/dev/null || true
    wait "$CLOUD_PID" 2>/dev/null || true
  fi
  private_session_end
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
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
  Xvfb "$DISPLAY" -screen 0 1440x900x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 50); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
fi

echo "==> Private session bus and keyring (test password qlm-test-password)"
private_session_begin "$WORK/bus"
private_keyring_start "$WORK/keyrings"

echo "==> Stand-in cloud: sign-ins are allowed by themselves ${APPROVE_AFTER_MS} ms after they start"
mkfifo "$WORK/cloud.in"
"$BIN/qlm-cloud" --approve-after-ms "$APPROVE_AFTER_MS" --cert-dir "$WORK/cloud" \
  <"$WORK/cloud.in" >"$WORK/cloud.out" &
CLOUD_PID=$!
exec 9>"$WORK/cloud.in"  # the cloud also ends when this script does
for _ in $(seq 1 100); do grep -q '^QLM-CLOUD-READY ' "$WORK/cloud.out" && break; sleep 0.1; done
READY="$(sed -n 's/^QLM-CLOUD-READY //p' "$WORK/cloud.out")"
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$READY" "$1"; }
ORIGIN="$(field origin)"
export QLM_DEV_CONSOLE_ORIGIN="$ORIGIN" QLM_DEV_UPDATE_HOST="$ORIGIN" QLM_DEV_CA_FILE="$(field ca)"
echo "    console $ORIGIN, control $(field control) (token $(field control_token))"

echo "==> Starting $BUILD_DIR/bin/quillmarsh-helper-dev (core: $BUILD_DIR/bin/qlm-core)"
"$BIN/quillmarsh-helper-dev" "$@" &
APP_PID=$!
wait "$APP_PID"
