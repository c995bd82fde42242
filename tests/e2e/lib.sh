# Shared by the end-to-end scripts, which set WORK, BIN and APP_PID and define
# fail before they source this.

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
