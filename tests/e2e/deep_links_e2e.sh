#!/usr/bin/env bash
# Links of the application's scheme, each launched as a second process while
# the application runs, on a private bus with a real keyring:
#  1. a device sign-in that the stand-in cloud approves for the browser only
#     is completed by its callback link, quillmarsh://auth/callback?…;
#  2. the desktop (gio open, through the entry and default the application
#     registered) sends quillmarsh://open?path=%2Fdashboard to the
#     development executable, which hands it to the running application, and
#     its console goes to /dashboard.
# Usage: deep_links_e2e.sh BIN_DIR [SCREENSHOT.png]
set -euo pipefail
BIN="$1"
SHOT="${2:-}"
. "$(dirname "$0")/lib.sh"
# The stand-in cloud; approvals only when the test says so.
begin_keyring_test "driver.log app.log gio.log cloud.log" --manual-approve

echo "== a sign-in completed by its callback link"
"$BIN/qlm_app_deep_link_driver" "$BIN/quillmarsh-helper-dev" "$WORK/callback.txt" >"$WORK/driver.log" 2>&1 ||
  fail "the sign-in did not complete through the callback link"
grep -q '^views:.* signed_out starting waiting finishing' "$WORK/driver.log" || fail "phases: $(grep views "$WORK/driver.log")"
# The cloud approved for the browser only: the callback's code went to the
# one token request.
STATE="$(ctl /state)"
[ "$(echo "$STATE" | json 'd["sessions"][0]["refresh_token"] != ""')" = True ] || fail "no session: $STATE"
TOKEN_OK="$(ctl "/log?prefix=/api/v1/desktop-auth/token" | json 'len([e for e in d["entries"] if e["status"] == 200])')"
[ "$TOKEN_OK" = 1 ] || fail "the code was not exchanged once ($TOKEN_OK)"
CODE="$(python3 -c 'import sys,urllib.parse as u; print(u.parse_qs(u.urlsplit(open(sys.argv[1]).read()).query)["code"][0])' "$WORK/callback.txt")"
[ -n "$CODE" ] || fail "no code in the callback link"
grep -qF "$CODE" "$WORK/driver.log" && fail "the callback's code reached the log"
[ -f "$WORK/core.pid" ] && kill -0 "$(cat "$WORK/core.pid")" 2>/dev/null && fail "the core outlived the application"

echo "== a console route opened by a link the desktop hands over"
REPORTS_FROM="$(ctl "/page/reports" | json 'd["last"]')"
start_app
# Pages of the console that loaded after report number $1, signed in.
loaded_pages() {
  ctl "/page/reports?since=$1" |
    json '" ".join(r["page"] for r in d["reports"] if r["kind"] == "loaded" and r.get("signed_in") and r.get("top"))'
}
shows() {
  app_running || fail "the application ended early"
  case " $(loaded_pages "$1") " in *" $2 "*) return 0 ;; esac
  return 1
}
wait_loaded() {
  wait_until shows "$1" "$2" || fail "the console never showed $2 (pages since $1: $(loaded_pages "$1"))"
}
wait_loaded "$REPORTS_FROM" /dashboard
# The desktop names the development executable for the scheme once the
# application has registered it.
ENTRY="$XDG_DATA_HOME/applications/com.quillmarsh.helper.desktop"
registered() {
  grep -qF "Exec=\"$BIN/quillmarsh-helper-dev\" %u" "$ENTRY" 2>/dev/null &&
    LC_ALL=C gio mime x-scheme-handler/quillmarsh 2>/dev/null | head -1 | grep -q 'com\.quillmarsh\.helper\.desktop$'
}
wait_until registered || fail "the scheme was not registered: $(cat "$ENTRY" 2>&1; LC_ALL=C gio mime x-scheme-handler/quillmarsh 2>&1)"

# Somewhere else first, so the link's navigation is seen as its own.
BEFORE="$(ctl "/page/reports" | json 'd["last"]')"
ctl /page/actions -X POST -d '{"channel":"top","actions":[{"do":"navigate","url":"/tasks"}]}' >/dev/null ||
  fail "the page action was not queued"
wait_loaded "$BEFORE" /tasks
BEFORE="$(ctl "/page/reports" | json 'd["last"]')"
gio open 'quillmarsh://open?path=%2Fdashboard' >"$WORK/gio.log" 2>&1 || fail "gio open failed"
wait_loaded "$BEFORE" /dashboard
if [ -n "$SHOT" ]; then
  wait_until picture_rendered "$SHOT" || echo "screenshot failed"
fi
kill -0 "$APP_PID" 2>/dev/null || fail "the application ended"

stop_app
grep -qF "$CODE" "$WORK/app.log" && fail "the callback's code reached the log"
echo PASS
