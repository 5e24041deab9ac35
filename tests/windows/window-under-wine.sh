#!/usr/bin/env bash
# The window of the Windows build, run as a person would under Wine on a
# virtual X server: tavrin.exe starts its window with two profiles, the
# profile dialog opens from the "Datei" menu and closes again, and "Beenden"
# ends the program with status 0; a broken profile file is named in a box
# and on standard error. Pictures of the main window, the dialog and the box
# go to OUT_DIR for people to look at.
#
#   tests/windows/window-under-wine.sh INSTALLED_TREE/bin/tavrin.exe OUT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exe="$(realpath "$1")"
out="$2"
mkdir -p "$out"
# shellcheck source=scripts/windows-build-common.sh
source "$here/../../scripts/windows-build-common.sh"
ensure_packages xvfb xdotool imagemagick

tmp="$(mktemp -d)"
# A Wine session of its own, in a fresh prefix, begun on this test's
# display: the runner's prefix holds what the packaging step (or the test
# programs before it) started there without a display, and a window from
# that session never reached this display ("kein Hauptfenster"). Its server
# is stopped at the end while the display still stands.
export TAVRIN_WINEPREFIX="$tmp/wine"
stop_wine() {
  [[ -d "$TAVRIN_WINEPREFIX" ]] || return 0
  WINEPREFIX="$TAVRIN_WINEPREFIX" wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX="$TAVRIN_WINEPREFIX" wineserver -w </dev/null >/dev/null 2>&1 || true
}
xvfb=""
app=""
cleanup() {
  [[ -n "$app" ]] && kill "$app" 2>/dev/null || true
  stop_wine
  [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "window-under-wine: $*" >&2
  [[ -f "$tmp/app.log" ]] && sed 's/^/  tavrin.exe: /' "$tmp/app.log" >&2
  # What the display showed instead, such as a box "Tavrin läuft bereits.".
  if [[ -n "${DISPLAY:-}" ]]; then
    xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | sed 's/^/  Fenster: /' >&2 || true
  fi
  exit 1
}

# Two profiles, as a user who set up a blog and a shop would have them.
mkdir -p "$tmp/home/config" "$tmp/Webseiten/Blog" "$tmp/Webseiten/Shop"
profile() {  # id name security host port remote_root username
  cat <<EOF
    {"id": "$1", "name": "$2", "security": "$3", "host": "$4", "port": $5,
     "remote_root": "$6", "username": "$7", "local_root": "Z:$tmp/Webseiten/$2",
     "enabled": true, "credential_id": "window-test-$1"}
EOF
}
{
  echo '{"schema_version": 1, "profiles": ['
  profile blog Blog ftps_explicit ftp.example.org 21 /htdocs blog
  echo ','
  profile shop Shop sftp ssh.example.org 22 /var/www/shop shop
  echo ']}'
} >"$tmp/home/config/profiles.json"

# A display of its own; Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do
  [[ -s "$tmp/display" ]] && break
  sleep 0.1
done
[[ -s "$tmp/display" ]] || fail "Xvfb hat keine Anzeige geöffnet"
export DISPLAY=":$(head -n 1 "$tmp/display")"

# The first window whose title matches, within the given seconds.
wait_window() {
  local id
  for _ in $(seq $(($2 * 5))); do
    id="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)"
    if [[ -n "$id" ]]; then
      echo "$id"
      return 0
    fi
    kill -0 "$app" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
gone() {
  for _ in $(seq $(($2 * 5))); do
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 || return 0
    sleep 0.2
  done
  return 1
}
# A picture with hardly any colours is a window that never drew.
shoot() {
  import -window root "$out/$1"
  local colours
  colours="$(identify -format '%k' "$out/$1")"
  [[ "$colours" -gt 10 ]] || fail "$1 zeigt nur $colours Farben"
  echo "$out/$1"
}

# A copy of the installed tree outside the build folder starts as an
# installation, with its support files beside it.
cp -r "$(dirname "$(dirname "$exe")")" "$tmp/Tavrin"
start() {
  TAVRIN_HOME="Z:$tmp/home" "$here/run-under-wine.sh" "$tmp/Tavrin/bin/$(basename "$exe")" \
    </dev/null >"$tmp/app.log" 2>&1 &
  app=$!
}
# Waits up to 30 seconds for the program to end after `$1` and sets status.
ended_after() {
  for _ in $(seq 150); do
    kill -0 "$app" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$app" 2>/dev/null && fail "$1 beendet das Programm nicht"
  status=0
  wait "$app" || status=$?
  app=""
}

start
main="$(wait_window '^Tavrin [0-9]' 120)" || fail "kein Hauptfenster"
sleep 3
shoot windows-main-window.png

# "Datei" is the first menu at the left end of the menu bar; its first entry
# is "Neues Profil".
eval "$(xdotool getwindowgeometry --shell "$main")"
xdotool mousemove $((X + 18)) $((Y + 10)) click 1
sleep 1
xdotool key Down Return
dialog="$(wait_window '^Neues Upload-Profil$' 30)" || fail "kein Profildialog"
sleep 2
shoot windows-profile-dialog.png
# Wine on a bare X server passes keys to menus but not to dialogs, so the
# dialog closes with its "Abbrechen" button at the right end of the
# bottom row, and the window with "Beenden", the menu's last entry.
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool mousemove $((X + WIDTH - 50)) $((Y + HEIGHT - 23)) click 1
gone '^Neues Upload-Profil$' 15 || fail "der Profildialog schließt nicht mit Abbrechen"

eval "$(xdotool getwindowgeometry --shell "$main")"
xdotool mousemove $((X + 18)) $((Y + 10)) click 1
sleep 1
xdotool key Up Return
ended_after "Datei > Beenden"
[[ "$status" -eq 0 ]] || fail "tavrin.exe endete mit Status $status"

# A broken profile file: the box says so, and its OK ends the program with
# the reason on standard error. The error crosses from the window's module
# into the program, each with its own copy of the C++ runtime.
printf '{ kaputt' >"$tmp/home/config/profiles.json"
start
box="$(wait_window '^Profildatei fehlerhaft$' 120)" || fail "kein Hinweis auf die kaputte Profildatei"
sleep 2
shoot windows-broken-profile-file.png
# OK is the only button, at the right end of the box's bottom row.
eval "$(xdotool getwindowgeometry --shell "$box")"
xdotool mousemove $((X + WIDTH - 50)) $((Y + HEIGHT - 23)) click 1
ended_after "OK"
[[ "$status" -ne 0 ]] || fail "tavrin.exe endete trotz kaputter Profildatei mit Status 0"
grep -q "Ungültiges JSON" "$tmp/app.log" || fail "der Grund fehlt auf der Standardfehlerausgabe"
echo "window-under-wine: Hauptfenster, Profildialog und der Hinweis auf eine kaputte Profildatei gezeigt"
