# Sourced by tests that need the desktop's Secret Service: a private session
# bus that starts nothing by itself, and a keyring daemon unlocked with a test
# password. Both are ended by pid in `private_session_end`.
#   private_session_begin DIR      bus only (DBUS_SESSION_BUS_ADDRESS set)
#   private_keyring_start [DATA]   the keyring daemon on that bus, its
#                                  keyrings in DATA (default $XDG_DATA_HOME)
PRIVATE_BUS_PID=""
PRIVATE_KEYRING_PID=""

private_session_begin() {
  local dir="$1"
  mkdir -p "$dir"
  # No service directories: nothing is started on demand, so a test decides
  # when the Secret Service appears.
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  local out
  out="$(dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=1 --print-pid=1 2>/dev/null)"
  export DBUS_SESSION_BUS_ADDRESS="$(echo "$out" | sed -n 1p)"
  PRIVATE_BUS_PID="$(echo "$out" | sed -n 2p)"
  [ -n "$DBUS_SESSION_BUS_ADDRESS" ] && [ -n "$PRIVATE_BUS_PID" ]
}

private_keyring_start() {
  local data="${1:-${XDG_DATA_HOME:-$HOME/.local/share}}"
  mkdir -p "$data"
  # A fresh login keyring, created and unlocked with the test password.
  printf '%s' "qlm-test-password" | XDG_DATA_HOME="$data" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  PRIVATE_KEYRING_PID=$!
  # Within the tests' one limit (tests/e2e/lib.sh) when a test set it.
  local until=$((SECONDS + ${WAIT_S:-90}))
  until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

private_keyring_lock() {
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >/dev/null
}

private_session_end() {
  [ -n "$PRIVATE_KEYRING_PID" ] && kill "$PRIVATE_KEYRING_PID" 2>/dev/null
  [ -n "$PRIVATE_BUS_PID" ] && kill "$PRIVATE_BUS_PID" 2>/dev/null
  PRIVATE_KEYRING_PID=""
  PRIVATE_BUS_PID=""
  return 0
}
