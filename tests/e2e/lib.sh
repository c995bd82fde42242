# Shared by the end-to-end scripts, which set WORK, BIN and APP_PID and define
# fail before they source this.

# A home, XDG directories and a runtime directory of the test's own, under
# $WORK: the user's settings, keyring and single-instance lock stay apart.
private_home() {
  export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state"
  export XDG_DATA_HOME="$WORK/data" XDG_CACHE_HOME="$WORK/cache" XDG_RUNTIME_DIR="$WORK/run"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

start_app() {
  rm -f "$WORK/core.pid"
  "$BIN/quillmarsh-helper" "$@" >>"$WORK/app.log" 2>&1 &
  APP_PID=$!
}

visible_main() { xdotool search --onlyvisible --name '^溪石舟$' 2>/dev/null | head -1; }

# Prints the id of window "main" once it is mapped; fails when the
# application ends first.
wait_main() {
  for _ in $(seq 1 150); do
    id="$(visible_main || true)"
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    kill -0 "$APP_PID" 2>/dev/null || fail "the application ended early"
    sleep 0.2
  done
  return 1
}

# The stand-in core writes its pid (QLM_STANDIN_PID_FILE=$WORK/core.pid).
wait_core() {
  for _ in $(seq 1 150); do
    [ -s "$WORK/core.pid" ] && kill -0 "$(cat "$WORK/core.pid")" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "the stand-in core did not start"
}
