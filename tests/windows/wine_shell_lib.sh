# Shared by the Wine tests of the window shell (sourced, not run): a virtual display, a Wine prefix,
# the launcher started in the background, and clean-up on every exit.
#
# WINEPREFIX names a prefix to use (made when missing); by default a fresh one is made and removed.
# WINE names the Wine loader. Needs Xvfb.

wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
work=$(mktemp -d)
xvfb=""
launcher=""
own_prefix=0

# A test may add its own clean-up steps (for a prefix that outlives it) by setting this.
extra_cleanup=""

cleanup() {
    if [ -n "$launcher" ]; then kill "$launcher" 2>/dev/null || true; fi
    if [ -n "$extra_cleanup" ]; then $extra_cleanup || true; fi
    if [ "$own_prefix" = 1 ]; then
        "$wine" wineboot -e -f >/dev/null 2>&1 || true
        "${wine%/*}/wineserver" -k >/dev/null 2>&1 || true
    fi
    if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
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
start_display() {
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb=$!
    for _ in $(seq 100); do
        [ -s "$work/display" ] && break
        sleep 0.1
    done
    [ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    export DISPLAY=":$(cat "$work/display")"
}

prepare_prefix() {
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
    # A wineserver still running from work without a display (such as the prefix's creation) keeps a
    # desktop with no display, and the first dialog could not open there: start afresh on this one.
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    /usr/lib/wine/wineserver -w 2>/dev/null || true
}

# Starts the launcher in the background, with an origin on the command line so that start-up does
# not probe the network; its standard error goes to $work/stderr.
start_launcher() {
    "$wine" "$1" --servidor https://127.0.0.1:9 >"$work/stdout" 2>"$work/stderr" &
    launcher=$!
}

# Waits up to $1 seconds for the launcher to end and sets `status` to its exit status.
wait_launcher() {
    for _ in $(seq $(($1 * 10))); do
        kill -0 "$launcher" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$launcher" 2>/dev/null && fail "the launcher still runs after $1 s"
    status=0
    wait "$launcher" || status=$?
    launcher=""
}

# Whether standard error holds the dated log line with exactly the given text.
has_log_line() {
    local text
    text=$(printf '%s' "$1" | sed 's/[][\.*^$/()+?{}|]/\\&/g')
    grep -Eq "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ${text}"$'\r?$' "$work/stderr"
}

# The stand-in for the runtime's DLL (wine_shell_fake_runtime.cpp), built into $work.
build_fake_runtime() {
    local here root cxx
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    root=$(cd "$here/../.." && pwd)
    cxx=${CM_MINGW_CXX:-$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++)}
    "$cxx" -std=c++23 -Wall -Wextra -Wpedantic -Werror -shared -static -I"$root/src" \
        -o "$work/EmbeddedBrowserWebView.dll" "$here/wine_shell_fake_runtime.cpp" -lole32 -luuid \
        || fail "cannot build the stand-in runtime"
}

runtime_clients='Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
runtime_roots=('HKLM\SOFTWARE\WOW6432Node' 'HKLM\SOFTWARE' 'HKCU\Software')
runtime_folders=()

# register_runtime ROOT VERSION 'C:\folder' [with-dll]: an installation in the registry, with the
# stand-in DLL in its version folder when asked.
register_runtime() {
    "$wine" reg add "$1\\$runtime_clients" /v pv /t REG_SZ /d "$2" /f >/dev/null 2>&1 || fail "reg add $1 pv"
    "$wine" reg add "$1\\$runtime_clients" /v location /t REG_SZ /d "$3" /f >/dev/null 2>&1 || fail "reg add $1 location"
    local relative unix
    relative=$(printf '%s' "${3#C:\\}" | tr '\\' /)
    unix="$WINEPREFIX/drive_c/$relative"
    runtime_folders+=("$WINEPREFIX/drive_c/${relative%%/*}")
    if [ "${4:-}" = with-dll ]; then
        mkdir -p "$unix/$2/EBWebView/x64"
        cp "$work/EmbeddedBrowserWebView.dll" "$unix/$2/EBWebView/x64/"
    fi
}

# A prefix that outlives a test must not keep the stand-in runtime: the other tests need none.
forget_runtimes() {
    local r f
    for r in "${runtime_roots[@]}"; do
        "$wine" reg delete "$r\\$runtime_clients" /f >/dev/null 2>&1 || true
    done
    for f in "${runtime_folders[@]}"; do rm -rf "$f"; done
}
extra_cleanup=forget_runtimes

# The launcher's %AppData%.
app_data() {
    "$wine" cmd /c 'echo %AppData%' 2>/dev/null | tr -d '\r'
}
