#!/usr/bin/env bash
# How the Windows launcher finds and loads the WebView2 runtime, under Wine with a stand-in for the
# runtime's DLL (wine_shell_fake_runtime.cpp, built here with the MinGW compiler):
#   - the registry names three installations: a newer machine-wide one whose files are gone, a too old
#     one, and a per-user one that is usable; the launcher must load the per-user one;
#   - it must call the DLL's entry point with the profile folder %AppData%\<executable's file name>
#     and environment options that ask for runtime 94.0.992.31 or later;
#   - the stand-in fails the creation, so the launcher must end with exit status 1 and a dated log
#     line naming the failure, without asking to install anything.
#
#   tests/windows/wine_shell_fake_runtime.sh path/to/CindermarkLauncher.exe
#
# Needs Wine, Xvfb and the MinGW-w64 compiler; see wine_shell_lib.sh for WINEPREFIX and WINE.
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

register_runtime 'HKLM\SOFTWARE\WOW6432Node' 130.0.2849.80 'C:\cm-gone\Application'
# The too old installation has its files: only its version rules it out.
register_runtime 'HKLM\SOFTWARE' 90.0.818.66 'C:\cm-old\Application' with-dll
register_runtime 'HKCU\Software' 120.0.2210.144 'C:\cm-user\Application' with-dll

app_data=$(app_data)
[ -n "$app_data" ] || fail "cannot read %AppData% in the prefix"

export CM_FAKE_RUNTIME_LOG="$(printf 'Z:%s' "$work/runtime.log" | tr / '\\')"
start_launcher "$exe"
wait_launcher 60

[ -s "$work/runtime.log" ] || fail "the launcher did not call the runtime's entry point"
expect() {
    grep -qxF "$1" "$work/runtime.log" || fail "the runtime got $(grep "^${1%%=*}=" "$work/runtime.log" || echo nothing), expected $1"
}
expect "user_data_folder=$app_data\\$(basename "$exe")"
expect "target_version=94.0.992.31"
expect "runtime_kind=0"
expect "check_running_instance=1"

[ "$status" = 1 ] || fail "exit status $status, expected 1"
# The system's text for the error differs between Windows and Wine; the code does not.
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} create the WebView2 environment: .*\(0x80070002\)'$'\r?$' \
    "$work/stderr" || fail "no dated log line naming the failed creation on standard error"
grep -q "WebView2 runtime not installed" "$work/stderr" && fail "the launcher treated a found runtime as missing"
echo "ok: the launcher loaded the newest usable runtime with its profile folder and reported its failure"
