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
