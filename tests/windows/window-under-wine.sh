#!/usr/bin/env bash
# The window of the Windows build, run as a person would under Wine on a
# virtual X server: tavrin.exe starts its window with two profiles, the
# profile dialog opens from the "Datei" menu and closes again, and "Beenden"
# ends the program with status 0; a broken profile file is named in a box
# and on standard error; a change run through "Aktionen" uploads twenty
# files to a slowed ProFTPD on loopback while the progress bar fills, and
# the server ends up holding each byte for byte. Pictures of the main
# window, the dialog, the box and the upload before, during and after go to
# OUT_DIR for people to look at.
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
# The FTP server of the upload below.
proftpd=""
stop_proftpd() {
  [[ -n "$proftpd" ]] || return 0
  kill "$proftpd" 2>/dev/null || true
  wait "$proftpd" 2>/dev/null || true
  proftpd=""
}
cleanup() {
  [[ -n "$app" ]] && kill "$app" 2>/dev/null || true
  stop_wine
  stop_proftpd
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

# "Beenden", the last entry of "Datei", ends the program with status 0;
# `$1` tells after what.
quit_from_menu() {
  eval "$(xdotool getwindowgeometry --shell "$main")"
  xdotool mousemove $((X + 18)) $((Y + 10)) click 1
  sleep 1
  xdotool key Up Return
  ended_after "Datei > Beenden${1:-}"
  [[ "$status" -eq 0 ]] || fail "tavrin.exe endete${1:-} mit Status $status"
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

quit_from_menu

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

# A real upload to a ProFTPD on loopback, each session held to 200 KiB/s so
# that the run lasts some seconds: while it runs, the bar must show part of
# its width filled (it once stayed empty under Wine while the status line
# counted), and afterwards the server holds every file byte for byte.
ftp="$tmp/ftp"
mkdir -p "$ftp/root" "$tmp/Webseiten/Upload"
# As root (as CI runs) the sessions run as nobody, as others as themselves;
# with no chroot, which only root may do, the profile names the folder's
# full path.
if [[ $(id -u) -eq 0 ]]; then
  ftp_user=nobody ftp_group=nogroup ftp_uid=65534 ftp_gid=65534
else
  ftp_user="$(id -un)" ftp_group="$(id -gn)" ftp_uid="$(id -u)" ftp_gid="$(id -g)"
fi
chown "$ftp_uid:$ftp_gid" "$ftp/root"
chmod 755 "$tmp" "$ftp"
password="$(openssl rand -hex 16)"
printf 'tavrin:%s:%s:%s::%s:/bin/false\n' "$(printf '%s\n' "$password" | openssl passwd -6 -stdin)" \
  "$ftp_uid" "$ftp_gid" "$ftp/root" >"$ftp/passwd"
chmod 600 "$ftp/passwd"
# On a port found free; should another program take it before ProFTPD
# does, the next one is tried.
start_proftpd() {
  cat >"$ftp/proftpd.conf" <<EOF
ServerType standalone
ServerName "Tavrin"
Port $1
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
PidFile "$ftp/proftpd.pid"
ScoreboardFile "$ftp/proftpd.scoreboard"
DelayTable none
WtmpLog off
UseReverseDNS off
User $ftp_user
Group $ftp_group
AuthUserFile "$ftp/passwd"
AuthOrder mod_auth_file.c
RequireValidShell off
Umask 022
MaxInstances 20
SystemLog "$ftp/system.log"
TransferLog none
TransferRate STOR 200
<IfModule mod_delay.c>
DelayEngine off
</IfModule>
EOF
  /usr/sbin/proftpd -n -c "$ftp/proftpd.conf" </dev/null >"$ftp/proftpd.out" 2>&1 &
  proftpd=$!
  for _ in $(seq 50); do
    ss -ltnH "sport = :$1" | grep -q . && return 0
    kill -0 "$proftpd" 2>/dev/null || break
    sleep 0.1
  done
  stop_proftpd
  return 1
}
port=""
for _ in $(seq 10); do
  candidate=$((20000 + RANDOM % 40000))
  ss -ltnH "sport = :$candidate" | grep -q . && continue
  if start_proftpd "$candidate"; then
    port="$candidate"
    break
  fi
done
[[ -n "$port" ]] || fail "ProFTPD startet nicht: $(tail -n 3 "$ftp/proftpd.out" "$ftp/system.log" 2>/dev/null)"

files=()
for i in $(seq -w 1 20); do
  files+=("seite-$i.html")
  head -c 204800 /dev/urandom >"$tmp/Webseiten/Upload/seite-$i.html"
done
cat >"$tmp/home/config/profiles.json" <<EOF
{"schema_version": 1, "profiles": [
  {"id": "upload", "name": "Upload", "security": "ftp", "host": "127.0.0.1", "port": $port,
   "remote_root": "$ftp/root", "username": "tavrin", "local_root": "Z:$tmp/Webseiten/Upload",
   "settle_seconds": 0, "credential_id": "window-test-upload"}
]}
EOF
# Straight to the upload, without the preview of what would go.
printf '[General]\nvorschau_vor_dem_hochladen=false\n' >"$tmp/home/config/fenster.ini"
# The files that reached the server under their own names.
arrived() {
  local n=0 f
  for f in "${files[@]}"; do
    [[ -f "$ftp/root/$f" ]] && n=$((n + 1))
  done
  echo "$n"
}

# The profile's password reaches the program through its environment only.
export TAVRIN_PASSWORD_WINDOW_TEST_UPLOAD="$password"
start
main="$(wait_window '^Tavrin [0-9]' 120)" || fail "kein Hauptfenster für das Hochladen"
sleep 3
shoot windows-upload-ready.png

# The bar in a picture of the idle window: the white stretch 110 to 122
# pixels wide (the bar is 120 wide with its frame) found on the most rows,
# ten at least. Prints its left and right end and its middle row.
find_bar() {
  convert "$1" -depth 8 txt:- | awk -F'[,:() ]+' '
    function close_run() {
      if (start >= 0 && last - start >= 109 && last - start <= 121) {
        rows[start " " last]++
        middle[start " " last] = y
      }
      start = -1
    }
    NR == 1 { start = -1; next }
    $2 != y { close_run(); y = $2 }
    $3 == 255 && $4 == 255 && $5 == 255 {
      if (start < 0 || $1 != last + 1) { close_run(); start = $1 }
      last = $1
      next
    }
    { close_run() }
    END {
      close_run()
      for (k in rows) if (rows[k] > best) { best = rows[k]; found = k }
      # The row half-way down the stretch.
      if (best >= 10) print found, middle[found] - int(best / 2)
    }'
}
# How many pixels of the bar's middle row are in its blue fill.
filled() {
  convert "$1" -crop "$bar_width"x1+"${bar[0]}"+"${bar[2]}" +repage -depth 8 txt:- |
    awk -F'[,:() ]+' 'NR > 1 && $5 >= 128 && $5 - $3 >= 96 { n++ } END { print n + 0 }'
}
read -r -a bar <<<"$(find_bar "$out/windows-upload-ready.png")"
[[ ${#bar[@]} -eq 3 ]] || fail "kein leerer Fortschrittsbalken in windows-upload-ready.png"
bar_width=$((bar[1] - bar[0] + 1))
[[ "$(filled "$out/windows-upload-ready.png")" -eq 0 ]] || fail "der Fortschrittsbalken ist vor dem Hochladen gefüllt"

# "Aktionen" is the menu beside "Datei"; its fourth entry is "Änderungen
# hochladen", for the profile the window selected at its start.
eval "$(xdotool getwindowgeometry --shell "$main")"
xdotool mousemove $((X + 80)) $((Y + 10)) click 1
sleep 1
xdotool key Down Down Down Down Return
# Pictures until the bar shows a quarter of its width filled; once every
# file is on the server the run is as good as over, and a bar that stayed
# empty until then is the fault this looks for.
fill=0
for _ in $(seq 120); do
  before="$(arrived)"
  import -window root "$out/windows-upload-running.png"
  fill="$(filled "$out/windows-upload-running.png")"
  [[ "$fill" -ge $((bar_width / 4)) ]] && break
  [[ "$before" -lt "${#files[@]}" ]] ||
    fail "der Fortschrittsbalken blieb während des Hochladens leer oder fast leer ($fill von $bar_width Pixeln)"
  kill -0 "$app" 2>/dev/null || fail "tavrin.exe endete während des Hochladens"
  sleep 0.2
done
[[ "$fill" -ge $((bar_width / 4)) ]] || fail "nach einer Minute zeigt der Fortschrittsbalken $fill von $bar_width Pixeln"
echo "$out/windows-upload-running.png (Fortschrittsbalken $fill von $bar_width Pixeln gefüllt, $before von ${#files[@]} Dateien auf dem Server)"

# The run is over once its baseline is stored.
for _ in $(seq 300); do
  [[ -f "$tmp/home/state/upload.json" ]] && break
  kill -0 "$app" 2>/dev/null || fail "tavrin.exe endete während des Hochladens"
  sleep 0.1
done
[[ -f "$tmp/home/state/upload.json" ]] || fail "das Hochladen endet nicht binnen 30 Sekunden"
sleep 2
shoot windows-upload-done.png
for f in "${files[@]}"; do
  cmp -s "$tmp/Webseiten/Upload/$f" "$ftp/root/$f" || fail "$f kam nicht unverändert auf dem Server an"
done
extra="$(find "$ftp/root" -mindepth 1 | grep -v -c '/seite-[0-9]*\.html$' || true)"
[[ "$extra" -eq 0 ]] || fail "auf dem Server liegen $extra Dateien mehr als hochgeladen"
quit_from_menu " nach dem Hochladen"
stop_proftpd
echo "window-under-wine: Hauptfenster, Profildialog, der Hinweis auf eine kaputte Profildatei und ein Hochladen mit Fortschrittsbalken gezeigt"
