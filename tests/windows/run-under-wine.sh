#!/usr/bin/env bash
# Runs a Windows test program under Wine in the build's own Wine prefix.
# Wine's helper processes (wineserver, services.exe, ...) outlive the
# program; started here once, with their output on /dev/null, they never
# hold the test runner's pipes open.
set -euo pipefail
export WINEPREFIX="${TAVRIN_WINEPREFIX:-${TMPDIR:-/tmp}/tavrin-wine-$(id -u)}"
export WINEDEBUG=-all
# No desktop integration or Mono/Gecko prompts in a headless prefix.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
# A persistent server, and the prefix's services started before the test.
wineserver -p </dev/null >/dev/null 2>&1 || true
"$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
exec "$wine" "$@"
