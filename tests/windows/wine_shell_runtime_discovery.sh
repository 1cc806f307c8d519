#!/usr/bin/env bash
# Where the Windows launcher looks for the WebView2 runtime beyond the "Clients" registrations, under
# Wine with the stand-in runtime (wine_shell_fake_runtime.cpp), one case per launch:
#   - the install folder recorded in the "EBWebView" value under ClientState, with no "Clients" entry;
#   - a "location" without the runtime's DLL, while the default per-user folder holds it;
#   - WEBVIEW2_BROWSER_EXECUTABLE_FOLDER naming a version folder, and WEBVIEW2_USER_DATA_FOLDER;
#   - WEBVIEW2_RELEASE_CHANNEL_PREFERENCE=1 preferring a Canary registration over the runtime's;
#   - the stand-in failing the environment's creation: exactly one more attempt, then exit status 1.
#
#   tests/windows/wine_shell_runtime_discovery.sh path/to/CindermarkLauncher.exe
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

client_state='Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
canary='Microsoft\EdgeUpdate\Clients\{65C35B14-6C1D-4122-AC46-7148CC9D6497}'
own_keys=("HKCU\\Software\\$client_state" "HKLM\\SOFTWARE\\WOW6432Node\\$client_state" "HKCU\\Software\\$canary")
own_folders=()
forget_all() {
    forget_runtimes
    local k f
    for k in "${own_keys[@]}"; do "$wine" reg delete "$k" /f >/dev/null 2>&1 || true; done
    for f in "${own_folders[@]}"; do rm -rf "$f"; done
}
extra_cleanup=forget_all

# put_dll 'C:\folder\version': the stand-in at <folder>\EBWebView\x64.
put_dll() {
    local unix
    unix="$WINEPREFIX/drive_c/$(printf '%s' "${1#C:\\}" | tr '\\' /)"
    own_folders+=("$unix")
    mkdir -p "$unix/EBWebView/x64"
    cp "$work/EmbeddedBrowserWebView.dll" "$unix/EBWebView/x64/"
}

# run_case LABEL [VAR=VALUE...]: one launch with the given environment; the stand-in's log in $work/runtime.log.
run_case() {
    echo "== $1"
    shift
    rm -f "$work/runtime.log"
    export CM_FAKE_RUNTIME_LOG
    CM_FAKE_RUNTIME_LOG="$(printf 'Z:%s' "$work/runtime.log" | tr / '\\')"
    env "$@" "$wine" "$exe" --servidor https://127.0.0.1:9 >"$work/stdout" 2>"$work/stderr" &
    launcher=$!
    wait_launcher 60
    [ -s "$work/runtime.log" ] || fail "the launcher did not load any runtime"
}
loaded() {
    local dll
    dll=$(grep '^dll=' "$work/runtime.log" | head -n 1 | cut -d= -f2- | tr -d '\r')
    printf '%s' "$dll" | grep -qiF "$1\\EBWebView\\x64\\EmbeddedBrowserWebView.dll" || fail "loaded $dll, expected the one under $1"
    echo "loaded $dll"
}

# Only ClientState knows the installation.
put_dll 'C:\cm-cs\Application\121.0.1.2'
"$wine" reg add "HKCU\\Software\\$client_state" /v EBWebView /t REG_SZ /d 'C:\cm-cs\Application\121.0.1.2' /f >/dev/null 2>&1
run_case "the EBWebView value under ClientState"
loaded 'C:\cm-cs\Application\121.0.1.2'
"$wine" reg delete "HKCU\\Software\\$client_state" /f >/dev/null 2>&1

# The registration's location has no DLL; the default per-user folder has it.
local_app_data=$("$wine" cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
register_runtime 'HKCU\Software' 122.0.1.1 'C:\cm-empty\Application'
default_folder="$local_app_data\\Microsoft\\EdgeWebView\\Application\\122.0.1.1"
put_dll "$default_folder"
run_case "a location without the DLL falls back to the default folder"
loaded "$default_folder"

# The browser-executable folder override wins over the registry; the user-data override over ours.
put_dll 'C:\cm-fixed\130.0.1.1'
run_case "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER and WEBVIEW2_USER_DATA_FOLDER" \
    'WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=C:\cm-fixed\130.0.1.1' 'WEBVIEW2_USER_DATA_FOLDER=C:\cm-perfil'
loaded 'C:\cm-fixed\130.0.1.1'
tr -d '\r' <"$work/runtime.log" | grep -qxF 'user_data_folder=C:\cm-perfil' || fail "user data folder: $(grep user_data "$work/runtime.log")"

# A Canary registration is taken before the runtime only when the preference asks for it.
"$wine" reg add "HKCU\\Software\\$canary" /v pv /t REG_SZ /d 123.0.1.1 /f >/dev/null 2>&1
"$wine" reg add "HKCU\\Software\\$canary" /v location /t REG_SZ /d 'C:\cm-canary\Application' /f >/dev/null 2>&1
put_dll 'C:\cm-canary\Application\123.0.1.1'
run_case "the runtime first by default"
loaded "$default_folder"
run_case "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE=1 prefers Canary" 'WEBVIEW2_RELEASE_CHANNEL_PREFERENCE=1'
loaded 'C:\cm-canary\Application\123.0.1.1'

# Every launch above ended in the stand-in's failed creation: two attempts, then status 1.
attempts=$(grep -c '^check_running_instance=' "$work/runtime.log")
[ "$attempts" = 2 ] || fail "$attempts attempts to create the environment, expected 2"
[ "$status" = 1 ] || fail "exit status $status, expected 1"
grep -q 'create the WebView2 environment: .*trying once more' "$work/stderr" || fail "no log line about the second attempt"
echo "ok: ClientState, default folders, overrides, channel preference and one retry"
