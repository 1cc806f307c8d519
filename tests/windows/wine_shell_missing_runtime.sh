#!/usr/bin/env bash
# The Windows launcher where no WebView2 runtime is installed (Wine has none): before any window opens
# it must ask, in its own dialog, whether to install the runtime; answering "No" must end the process
# with exit status 1 and the dated log line "WebView2 runtime not installed" on standard error.
#
#   tests/windows/wine_shell_missing_runtime.sh path/to/CindermarkLauncher.exe
#
# The launcher must carry a valid release key (any throw-away one), or start-up stops before the
# shell. WINEPREFIX names a prefix to use (made when missing); by default a fresh one is made and
# removed. WINE names the Wine loader. Needs Xvfb and xdotool.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: $0 path/to/CindermarkLauncher.exe" >&2
    exit 2
fi
exe=$(realpath "$1")
wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}

work=$(mktemp -d)
xvfb=""
launcher=""
own_prefix=0
cleanup() {
    [ -n "$launcher" ] && kill "$launcher" 2>/dev/null || true
    if [ "$own_prefix" = 1 ]; then
        WINEPREFIX=$WINEPREFIX "${wine%/*}/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true
    fi
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    if [ -s "$work/stderr" ]; then
        echo "--- launcher's standard error:" >&2
        cat "$work/stderr" >&2
    fi
    exit 1
}

# A virtual display of our own; Xvfb picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(cat "$work/display")"

if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX="$work/prefix"
    own_prefix=1
fi
export WINEDEBUG=-all
# No Mono or Gecko installers: the prefix needs neither, and their dialogs would hang the run.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot -i >"$work/wineboot.log" 2>&1 || fail "wineboot: $(tail -5 "$work/wineboot.log")"
fi

# An origin on the command line, so that start-up does not probe the network.
"$wine" "$exe" --servidor https://127.0.0.1:9 >"$work/stdout" 2>"$work/stderr" &
launcher=$!

# The dialog is the launcher's first and only window.
dialog=""
for _ in $(seq 600); do
    dialog=$(xdotool search --onlyvisible --name '^Cindermark$' 2>/dev/null | head -1 || true)
    [ -n "$dialog" ] && break
    kill -0 "$launcher" 2>/dev/null || fail "the launcher ended before asking to install the runtime"
    sleep 0.1
done
[ -n "$dialog" ] || fail "no dialog appeared within 60 s"
# Give the message box a moment to take the keyboard focus, then answer with its "No" key.
sleep 1
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool key --clearmodifiers n

status=0
for _ in $(seq 300); do
    kill -0 "$launcher" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$launcher" 2>/dev/null && fail "the launcher still runs 30 s after the answer"
wait "$launcher" || status=$?
launcher=""

[ "$status" = 1 ] || fail "exit status $status, expected 1"
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} WebView2 runtime not installed\r?$' "$work/stderr" \
    || fail "no dated log line \"WebView2 runtime not installed\" on standard error"
echo "ok: the missing runtime was reported in a dialog, and declining ended the launcher with status 1"
