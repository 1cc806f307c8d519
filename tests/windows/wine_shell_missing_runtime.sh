#!/usr/bin/env bash
# The Windows launcher where no WebView2 runtime is installed (Wine has none): before any window opens
# it must ask, in its own dialog, whether to install the runtime; answering "No" must end the process
# with exit status 1 and the dated log line "WebView2 runtime not installed" on standard error.
#
#   tests/windows/wine_shell_missing_runtime.sh path/to/CindermarkLauncher.exe
#
# The launcher must carry a valid release key (any throw-away one), or start-up stops before the
# shell. Needs Wine, Xvfb and xdotool; see wine_shell_lib.sh for WINEPREFIX and WINE.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: $0 path/to/CindermarkLauncher.exe" >&2
    exit 2
fi
exe=$(realpath "$1")
. "$(dirname "$0")/wine_shell_lib.sh"

start_display
prepare_prefix
start_launcher "$exe"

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

wait_launcher 30
[ "$status" = 1 ] || fail "exit status $status, expected 1"
has_log_line "WebView2 runtime not installed" || fail "no dated log line \"WebView2 runtime not installed\" on standard error"
echo "ok: the missing runtime was reported in a dialog, and declining ended the launcher with status 1"
