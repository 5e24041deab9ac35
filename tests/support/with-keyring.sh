#!/bin/sh
# Runs a command inside a private D-Bus session with its own GNOME Keyring,
# unlocked with a test password, in fresh temporary HOME and XDG folders, so
# that tests of the credential store never touch the user's own keyring and
# start from an empty one every time. A missing tool or a service that does
# not come up is an error: the tests then fail instead of being skipped.
#
#   with-keyring.sh COMMAND [ARGUMENT...]
#
# The command sees TAVRIN_TEST_KEYRING (the temporary folder) and
# TAVRIN_TEST_KEYRING_PASSWORD.
set -eu

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with-keyring: $tool fehlt; scripts/install-deps installiert dbus-daemon und gnome-keyring" >&2
    exit 127
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-keyring-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache"
mkdir -m 700 "$tmp/runtime"

export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data"
export XDG_CONFIG_HOME="$tmp/config"
export XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/runtime"
export TAVRIN_TEST_KEYRING="$tmp"
export TAVRIN_TEST_KEYRING_PASSWORD="tavrin-test-keyring"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

# Inside the session: the keyring runs in the foreground as a child of this
# shell, which waits until it owns the Secret Service name, runs the command
# and ends the keyring again by its process id.
status=0
dbus-run-session -- sh -c '
  printf %s "$TAVRIN_TEST_KEYRING_PASSWORD" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ] || ! kill -0 "$keyring" 2>/dev/null; then
      echo "with-keyring: gnome-keyring-daemon stellt keinen Secret Service bereit" >&2
      kill "$keyring" 2>/dev/null
      exit 125
    fi
    sleep 0.05
  done
  status=0
  "$@" || status=$?
  kill "$keyring" 2>/dev/null
  wait "$keyring" 2>/dev/null
  exit "$status"
' with-keyring "$@" || status=$?
exit "$status"
