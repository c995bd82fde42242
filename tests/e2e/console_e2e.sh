#!/usr/bin/env bash
# The console in the real application (the development executable) against
# the stand-in cloud and core, with a real keyring on a private bus: a stored
# session enters the console with a cookie, and again when the console shows
# its login page; the console page asks for a new
# sign-in at /tasks/abc, the device sign-in completes and the console opens
# at that route; after a restart with entry tickets and the console down,
# window "local" stands in and "main" returns when the console answers
# again, also when it stops answering while online; a cookie the app refuses
# is replaced by one ticket, and no more; sign-out is cancelled and then
# confirmed in the dialog, with the box ticked (xdotool answers it).
# The console pages report what they see through the stand-in's page channel.
# Usage: console_e2e.sh BIN_DIR [SCREENSHOT_DIR]
set -euo pipefail
BIN="$1"
SHOTS="${2:-}"
shot() { [ -z "$SHOTS" ] || wait_until picture_rendered "$SHOTS/$1.png" || true; }

. "$(dirname "$0")/lib.sh"
export QLM_STANDIN_PAIRED=1
begin_keyring_test "app.log cloud.log" --manual-approve

# The desktop's browser: records what it is handed.
mkdir -p "$XDG_DATA_HOME/applications"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened"\n' "$WORK" >"$WORK/browser.sh"
chmod +x "$WORK/browser.sh"
cat >"$XDG_DATA_HOME/applications/qlm-e2e-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Recording browser
Exec=$WORK/browser.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
DESKTOP
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<LIST
[Default Applications]
x-scheme-handler/http=qlm-e2e-browser.desktop
x-scheme-handler/https=qlm-e2e-browser.desktop
LIST

CONSOLE_HOST="$(python3 -c 'import sys,urllib.parse; print(urllib.parse.urlsplit(sys.argv[1]).hostname)' "$ORIGIN")"
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
visible_is() {  # NAME yes|no
  app_running || fail "the application ended early"
  if [ -n "$(visible "$1")" ]; then [ "$2" = yes ]; else [ "$2" = no ]; fi
}
wait_visible() { wait_until visible_is "$1" "$2"; }
MAIN='^溪石舟$'
LOCAL='^溪石舟 · 这台电脑$'
jar_has() {  # cookie name: is it in the application's cookie file for the console?
  python3 - "$XDG_DATA_HOME/com.quillmarsh.helper/cookies.sqlite" "$CONSOLE_HOST" "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True)
rows = db.execute("select name from moz_cookies where host = ? or host = ?", (sys.argv[2], "." + sys.argv[2])).fetchall()
sys.exit(0 if (sys.argv[3],) in rows else 1)
PY
}
web_sessions() { ctl "/log?since=0&prefix=/api/v1/desktop-auth/web-session" | json '[e["body"] for e in d["entries"] if e["status"] is not None]'; }

echo "== a stored session: the console opens at /dashboard with a cookie"
TOKENS="$(ctl /sessions -X POST)"
FIRST_REFRESH="$(echo "$TOKENS" | json 'd["refresh_token"]')"
FIRST_SID="$(echo "$TOKENS" | json 'd["session_id"]')"
echo "$TOKENS" | json 'json.dumps({"refresh_token": d["refresh_token"], "session_id": d["session_id"]})' |
  tr -d '\n' | secret-tool store --label="溪石舟" service quillmarsh-desktop-shell account desktop-session
start_app
wait_core
R="$(wait_report 'r["kind"] == "loaded" and r["page"] == "/dashboard" and r["signed_in"]')" ||
  fail "the console did not open signed in"
echo "$R" | json '"qlm_session" in d["cookies"] and d["bridge"] and d["top"]' | grep -q True ||
  fail "the page did not get the session cookie or the bridge: $R"
[ -n "$(visible "$MAIN")" ] || fail "window main is not on screen"
web_sessions | grep -q '"delivery":"cookie"' || fail "no cookie was asked for: $(web_sessions)"
jar_has qlm_session || fail "the cookie is not kept in the data directory"
shot console-dashboard

echo "== the console shows its own login page: the application enters it again"
# The page may be left before its own report of it gets out: the stand-in's
# log says it was served.
ctl /log/clear -X POST >/dev/null
act '[{"do":"navigate","url":"/login"}]'
login_served() { ctl "/log?prefix=/login" | json '[e["status"] for e in d["entries"] if e["method"] == "GET"]' | grep -q 200; }
wait_until login_served || fail "the login page was not served"
wait_report 'r["kind"] == "loaded" and r["page"] == "/dashboard" and r["signed_in"]' >/dev/null ||
  fail "the application did not enter the console again"

echo "== the console asks for a new sign-in at /tasks/abc: the device sign-in, then that route"
act '[{"do":"navigate","url":"/tasks/abc"}]'
wait_report 'r["kind"] == "loaded" and r["page"] == "/tasks/abc"' >/dev/null || fail "the page did not move"
act '[{"do":"invoke","cmd":"reauth","args":{"interactive":true}}]'
wait_until [ -s "$WORK/opened" ] || true
grep -q "^$ORIGIN/device?code=" "$WORK/opened" || fail "the verification page was not opened: $(cat "$WORK/opened" 2>/dev/null)"
shot sign-in-waiting
post /device/approve '{}'
R="$(wait_report 'r["kind"] == "loaded" and r["page"] == "/tasks/abc" and r["signed_in"]')" ||
  fail "the console did not open at the pending route"
[ "$(ctl /state | json 'len(d["sessions"])')" = 2 ] || fail "no second session: $(ctl /state)"
other_session() { ctl /state | json "[s for s in d['sessions'] if s['session_id'] != '$FIRST_SID'][0]['$1']"; }
NEW_REFRESH="$(other_session refresh_token)"
stored_session | grep -q "$NEW_REFRESH" || fail "the new session is not in the keyring"

# The spacing itself is the unit tests' (on the sign-in's clock); here the
# attempt right after another is refused.
echo "== silent re-authentication: a second refused cookie ends it, and the next comes too soon"
post /web-session '{"mode":"cookie","cookie":{"domain":"evil.example"}}'
ctl /log/clear -X POST >/dev/null
act '[{"do":"invoke","cmd":"reauth","args":{}},{"do":"invoke","cmd":"reauth","args":{"interactive":false}}]'
wait_report 'r["kind"] == "invoke" and r["cmd"] == "reauth" and r["value"] == {"code": "unavailable"}' >/dev/null ||
  fail "a second refused cookie did not end the attempt"
wait_report 'r["kind"] == "invoke" and r["cmd"] == "reauth" and r["value"] == {"code": "rate_limited"}' >/dev/null ||
  fail "the next one was not rate limited"
[ "$(web_sessions)" = "['{\"delivery\":\"cookie\"}', '{\"delivery\":\"ticket\"}']" ] || fail "requests: $(web_sessions)"
post /web-session '{}'
stop_app

echo "== restart with entry tickets while the console is down: window local stands in"
post /web-session '{"mode":"ticket"}'
post /probe '{"status":503}'
ctl /log/clear -X POST >/dev/null
start_app
wait_visible "$LOCAL" yes || fail "window local did not open"
wait_visible "$MAIN" no || fail "window main stayed on screen"
shot offline-local
post /probe '{}'
wait_visible "$MAIN" yes || fail "window main did not come back"
wait_visible "$LOCAL" no || fail "window local stayed on screen"
wait_report 'r["kind"] == "loaded" and r["page"] == "/dashboard" and r["signed_in"]' >/dev/null ||
  fail "the console did not open after the outage"
ctl "/log?prefix=/enter" | json '[e["status"] for e in d["entries"]]' | grep -q 302 || fail "the ticket was not used"
grep -q '^\[shell\] 打不开溪石舟，切到「这台电脑」窗口，后台重试$' "$WORK/app.log" || fail "no fallback line"
grep -q '^\[shell\] 溪石舟恢复，回到主窗口$' "$WORK/app.log" || fail "no recovery line"

echo "== the console stops answering while online: two failed probes, then back"
post /probe '{"status":503}'
wait_visible "$LOCAL" yes || fail "window local did not open after two failed probes"
[ -z "$(visible "$MAIN")" ] || fail "window main stayed on screen"
post /probe '{}'
wait_visible "$MAIN" yes || fail "window main did not come back"

echo "== a cookie outside the console is refused: one ticket instead, and no more"
post /web-session '{"mode":"auto","cookie":{"domain":"evil.example"}}'
ctl /log/clear -X POST >/dev/null
LOGGED="$(wc -l <"$WORK/app.log")"
act '[{"do":"invoke","cmd":"reauth","args":{}}]'
wait_report 'r["kind"] == "loaded" and r["page"] == "/dashboard" and r["signed_in"]' >/dev/null ||
  fail "the ticket did not open the console"
[ "$(web_sessions)" = "['{\"delivery\":\"cookie\"}', '{\"delivery\":\"ticket\"}']" ] || fail "requests: $(web_sessions)"
tail -n +"$((LOGGED + 1))" "$WORK/app.log" | grep -q '^\[shell\] 写 Cookie 失败，改用进入票据：Cookie 的域不属于控制台$' ||
  fail "no refusal line"
post /web-session '{}'

echo "== sign-out: cancelled, then confirmed with the box ticked"
DIALOG='^退出登录$'
act '[{"do":"invoke","cmd":"sign_out"}]'
wait_visible "$DIALOG" yes || fail "no sign-out dialog"
shot sign-out-dialog
D="$(visible "$DIALOG")"
xdotool windowfocus --sync "$D" key Escape
wait_report 'r["kind"] == "invoke" and r["cmd"] == "sign_out" and r["ok"] and r["value"] is False' >/dev/null ||
  fail "cancelling did not answer false"
[ -n "$(stored_session)" ] || fail "cancelling signed out"
act '[{"do":"invoke","cmd":"sign_out"}]'
wait_visible "$DIALOG" yes || fail "no sign-out dialog the second time"
D="$(visible "$DIALOG")"
# From the default button back to the check box, tick it, then the default.
xdotool windowfocus --sync "$D" key shift+Tab shift+Tab space Tab Tab Return
wait_visible "$DIALOG" no || fail "the dialog stayed"
no_stored_session() { [ -z "$(stored_session)" ]; }
wait_until no_stored_session || fail "the session is still in the keyring"
ctl "/log?prefix=/api/v1/desktop-auth/revoke" | json '[e["status"] for e in d["entries"]]' | grep -q 200 ||
  fail "the session was not revoked"
[ "$(other_session revoked)" = True ] || fail "the cloud still has the session"
jar_has qlm_session && fail "the console's cookie survived the sign-out"
wait_until grep -q 'POST /v1/unpair' "$XDG_STATE_HOME/com.quillmarsh.helper/logs/core-stderr.log" ||
  fail "the core was not unpaired"
[ -n "$(visible "$MAIN")" ] || fail "window main is not on screen after the sign-out"
shot signed-out
stop_app
grep -qE "$FIRST_REFRESH|$NEW_REFRESH" "$WORK/app.log" && fail "a token reached the log"
echo PASS
