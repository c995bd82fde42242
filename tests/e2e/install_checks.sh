# Checks of installed files, shared by install_e2e.sh and install_package.sh
# (which define fail before they source this).

# The arguments a desktop starts from an entry's Exec line with no link to
# open, NUL-separated: the Desktop Entry rules (the string value's escapes,
# then quoting, then field codes), without a shell.
exec_argv() {
  python3 - "$1" <<'PY'
import sys
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read(1 << 16)
group, value = None, None
for line in text.splitlines():
    if line.startswith("["):
        group = line
    elif group == "[Desktop Entry]" and line.startswith("Exec="):
        value = line[len("Exec="):]
if value is None:
    sys.exit("no Exec line")
unescaped, i = "", 0
while i < len(value):
    c = value[i]
    if c == "\\" and i + 1 < len(value):
        unescaped += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1])
        i += 2
    else:
        unescaped += c
        i += 1
args, arg, quoted, started, i = [], "", False, False, 0
while i < len(unescaped):
    c = unescaped[i]
    if quoted and c == "\\" and i + 1 < len(unescaped) and unescaped[i + 1] in '"`$\\':
        arg += unescaped[i + 1]
        i += 1
    elif c == '"':
        quoted, started = not quoted, True
    elif c == " " and not quoted:
        if started:
            args.append(arg)
        arg, started = "", False
    else:
        arg += c
        started = True
    i += 1
if quoted:
    sys.exit("unbalanced quotes")
if started:
    args.append(arg)
codes = {"%u", "%U", "%f", "%F"}
args = [a.replace("%%", "%") for a in args if a not in codes]
sys.stdout.write("".join(a + "\0" for a in args))
PY
}

# The launcher in the menu: valid, shown, the application's name and icon,
# starting `exec` with the link, the windows' class, the links' type.
check_launcher() {
  local entry="$1" exec="$2" argv
  [ -f "$entry" ] || fail "no menu entry $entry"
  desktop-file-validate "$entry" >"$WORK/validate.log" 2>&1 || fail "the menu entry is not valid: $(cat "$WORK/validate.log")"
  grep -qE '^(NoDisplay|Hidden)=true' "$entry" && fail "the menu entry is hidden"
  grep -qx 'Name=溪石舟' "$entry" || fail "the menu entry is not named 溪石舟"
  grep -qx 'Icon=com.quillmarsh.helper' "$entry" || fail "the menu entry has not the installed icon"
  grep -qx 'StartupWMClass=Quillmarsh-helper' "$entry" || fail "the menu entry has no StartupWMClass of the windows"
  grep -qx 'MimeType=x-scheme-handler/quillmarsh;' "$entry" || fail "the menu entry does not take the links"
  grep -qE '^Exec=.* %u$' "$entry" || fail "the menu entry does not pass the link"
  argv="$(exec_argv "$entry" | tr '\0' '\n')"
  [ "$argv" = "$exec" ] || fail "the menu entry starts $argv, not $exec"
}

# The icon in the hicolor theme under `share`, at each of its sizes.
check_icons() {
  local size file
  for size in 32 128 256; do
    file="$1/icons/hicolor/${size}x${size}/apps/com.quillmarsh.helper.png"
    [ "$(identify -format '%wx%h' "$file" 2>/dev/null)" = "${size}x${size}" ] || fail "no ${size}px icon at $file"
  done
}

# What in $HOME is named after the application or names it, one a line.
ours_in_home() {
  { find "$HOME" -iname '*quillmarsh*'; grep -rlI quillmarsh "$HOME" 2>/dev/null || true; } | sort -u
}

# The version the build installs: the project's, as CMakeLists.txt in $1 sets it.
build_version() { sed -n 's/^project(quillmarsh_helper VERSION \([0-9.]*\) .*/\1/p' "$1/CMakeLists.txt"; }
# A version newer than $1: the next major one.
newer_version() { echo "$((${1%%.*} + 1)).0.0"; }
