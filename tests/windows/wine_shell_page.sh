#!/usr/bin/env bash
# The window shell's side of the web view, under Wine with the stand-in runtime (wine_shell_fake_runtime.cpp)
# in its "page" mode, which plays a working runtime and records what the shell asks of it:
#   - the web view's settings of the release build, the page's background colour, the resource filter
#     of the shell's own origin and the first navigation to it;
#   - the answers of the origin: the document with both bridge scripts injected, the WebView2 message
#     channel at /_bridge/ipc.js, the runtime bridge, a 404, and no answer for a foreign URL;
#   - the window: hidden until the navigation completes, then shown with the title, the style bits
#     (caption, system menu, minimise box; no sizing border, no maximise box), the outer size 760 x 580
#     at Wine's 96 DPI, centred in the work area, and the executable's icon;
#   - the page's "pronto" reaches the controller (a message from a foreign origin does not), whose
#     notices come back as scripts run on the page;
#   - closing the window ends the launcher with exit status 0.
#
#   tests/windows/wine_shell_page.sh path/to/CindermarkLauncher.exe
#
# Needs Wine, Xvfb, xdotool and the MinGW-w64 compiler; see wine_shell_lib.sh for WINEPREFIX and WINE.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: $0 path/to/CindermarkLauncher.exe" >&2
    exit 2
fi
exe=$(realpath "$1")
. "$(dirname "$0")/wine_shell_lib.sh"

build_fake_runtime
start_display
prepare_prefix
register_runtime 'HKCU\Software' 120.0.2210.144 'C:\cm-page\Application' with-dll

export CM_FAKE_RUNTIME_MODE=page
export CM_FAKE_RUNTIME_LOG="$(printf 'Z:%s' "$work/runtime.log" | tr / '\\')"
log="$work/runtime.log"
start_launcher "$exe"

# The update run that the page's "pronto" starts fails at once (nothing answers on port 9) and ends
# with an "erro" notice, delivered to the page as a script.
for _ in $(seq 600); do
    grep -q '^script .*"progresso".*erro' "$log" 2>/dev/null && break
    kill -0 "$launcher" 2>/dev/null || fail "the launcher ended early: $(cat "$log" 2>/dev/null)"
    sleep 0.1
done
grep -q '^script .*"progresso".*erro' "$log" || fail "no \"erro\" notice reached the page: $(cat "$log")"

expect() {
    grep -qxF -- "$1" "$log" || fail "the stand-in runtime did not record: $1
--- it recorded:
$(cat "$log")"
}
expect "filter https://cindermark.invalid/* 0"
expect "navigate https://cindermark.invalid/"
for setting in AreDefaultContextMenusEnabled AreDevToolsEnabled IsStatusBarEnabled AreBrowserAcceleratorKeysEnabled \
    IsSwipeNavigationEnabled IsReputationCheckingRequired; do
    expect "setting $setting=0"
done
expect "background=255,14,11,9"
expect "visible=1"

html='[Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store]'
js='[Content-Type: text/javascript; charset=utf-8\r\nCache-Control: no-store]'
index_size=$(wc -c <"$(dirname "$0")/../../ui/index.html")
grep -qF "request https://cindermark.invalid/ -> 200 $html" "$log" || fail "the document was not served: $(grep '^request' "$log")"
grep -F "request https://cindermark.invalid/ -> 200 $html" "$log" | grep -q ' with-bridge$' \
    || fail "the document lacks the bridge scripts at the start of its head"
served_size=$(grep -F "request https://cindermark.invalid/ -> 200" "$log" | sed -E 's/.* ([0-9]+) bytes.*/\1/')
[ "$served_size" -gt "$index_size" ] || fail "the served document ($served_size bytes) is not ui/index.html ($index_size bytes) plus the bridge"
grep -F "request https://cindermark.invalid/_bridge/ipc.js -> 200 $js" "$log" | grep -q ' webview-channel$' \
    || fail "/_bridge/ipc.js is not the WebView2 message channel"
grep -qF "request https://cindermark.invalid/_bridge/runtime.js -> 200 $js" "$log" || fail "/_bridge/runtime.js was not served"
grep -q '^request https://cindermark.invalid/nada.css -> 404 ' "$log" || fail "a missing file was not a 404"
expect "request https://example.com/app.js -> none"

# The window waits for the page's images to be decoded, then shows.
expect "window-visible-before=0"
expect "window-visible-after=0"
expect "window-visible-decoded=1"
grep -q '^script Promise.all(Array.from(document.images' "$log" || fail "the shell did not ask the page to decode its images"
expect "title=Cindermark"
expect "style-caption=1"
expect "style-sysmenu=1"
expect "style-minimizebox=1"
expect "style-maximizebox=0"
expect "style-thickframe=0"
expect "icon=1"
expect "small-icon=1"
work_area=$(sed -n 's/^work-area=//p' "$log")
IFS=, read -r wl wt wr wb <<<"$work_area"
left=$((wl + (wr - wl - 760) / 2))
top=$((wt + (wb - wt - 580) / 2))
expect "window-rect=$left,$top,$((left + 760)),$((top + 580))"

# Nothing answered the foreign "pronto": the first notice follows the page's own one.
own=$(grep -n '^posting own pronto$' "$log" | cut -d: -f1)
first=$(grep -n '^script window.__cindermarkDeliver' "$log" | head -1 | cut -d: -f1)
[ -n "$own" ] && [ -n "$first" ] && [ "$first" -gt "$own" ] || fail "a notice came before the page's own \"pronto\""

window=$(xdotool search --onlyvisible --name '^Cindermark$' | head -1)
[ -n "$window" ] || fail "the window is not on the display"
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key --clearmodifiers alt+F4
wait_launcher 30
[ "$status" = 0 ] || fail "exit status $status after closing the window, expected 0"
expect "controller-closed"
echo "ok: settings, origin, window and events of the web view as the shell drives it; closing quits"
