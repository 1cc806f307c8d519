#!/usr/bin/env bash
# The Windows launcher where no WebView2 runtime is installed (Wine has none). Before any window opens
# it must ask, in its own dialog, whether to install the runtime:
#   1. answering "No" must end the process with exit status 1 and the dated log line
#      "WebView2 runtime not installed" on standard error;
#   2. answering "Yes" while the installer cannot be downloaded (HTTPS_PROXY points at a closed port)
#      must report the failure in a second dialog, leave no installer behind in the temporary folder,
#      and end with exit status 1 and a dated log line that starts with the same text.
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

# Waits for a visible window titled "Cindermark" other than $1 and prints its id.
await_dialog() {
    local found=""
    for _ in $(seq 600); do
        found=$(xdotool search --onlyvisible --name '^Cindermark$' 2>/dev/null | grep -vx "${1:-none}" | head -1 || true)
        [ -n "$found" ] && break
        kill -0 "$launcher" 2>/dev/null || fail "the launcher ended before showing its dialog"
        sleep 0.1
    done
    [ -n "$found" ] || fail "no dialog appeared within 60 s"
    echo "$found"
}

# Gives the message box a moment to take the keyboard focus, then presses a key in it.
press() {
    sleep 1
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    xdotool key --clearmodifiers "$2"
}

# 1. "No".
start_launcher "$exe"
# A failure inside the command substitution ends only the subshell: end the test with it.
dialog=$(await_dialog) || exit 1
press "$dialog" n
wait_launcher 30
[ "$status" = 1 ] || fail "after \"No\": exit status $status, expected 1"
has_log_line "WebView2 runtime not installed" || fail "after \"No\": no dated log line \"WebView2 runtime not installed\""

# 2. "Yes", with the download refused.
temp_dir=$("$wine" winepath -u "$("$wine" cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')" 2>/dev/null | tr -d '\r')
[ -n "$temp_dir" ] || fail "cannot find the prefix's temporary folder"
HTTPS_PROXY=http://127.0.0.1:9 start_launcher "$exe"
question=$(await_dialog) || exit 1
press "$question" y
report=$(await_dialog "$question") || exit 1
press "$report" Return
wait_launcher 30
[ "$status" = 1 ] || fail "after \"Yes\" and a failed download: exit status $status, expected 1"
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} WebView2 runtime not installed: .*go\.microsoft\.com' "$work/stderr" \
    || fail "after \"Yes\" and a failed download: no dated log line with the download's failure"
if ls "$temp_dir"/CindermarkWebView2Setup-* >/dev/null 2>&1; then
    fail "an installer was left in the temporary folder"
fi
echo "ok: the missing runtime was asked about in a dialog; \"No\" and a failed installation both end with status 1"
