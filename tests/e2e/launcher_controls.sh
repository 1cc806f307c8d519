#!/usr/bin/env bash
# The player's controls in the real window on a virtual display, against nginx: real clicks on Pause
# (no byte comes in for 5 s) and Resume (the folder ends whole, the bytes served within 1 % of the
# file's size); a speed limit typed into the settings dialog is saved, survives a restart and holds on
# the next download; a broken settings file only costs a log line.
#
# usage: launcher_controls.sh LAUNCHER CLIENT_RELEASE PRIVATE_KEY ARTIFACT_DIR
set -euo pipefail
launcher=$1 client_release=$2 key=$3 artifacts=$4
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=/dev/null
source "$repo/scripts/lib/nginx.sh"
# shellcheck source=/dev/null
source "$repo/scripts/lib/launcher-xvfb.sh"

work=$(mktemp -d)
launcher_pid=""
stop_launcher() {
  if [ -n "$launcher_pid" ]; then
    kill "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  launcher_pid=""
}
cleanup() {
  stop_launcher
  cm_nginx_stop "$work/nginx" >/dev/null 2>&1 || true
  cm_xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$artifacts"
fail() { echo "FAIL: $*" >&2; exit 1; }
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1"
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
log_file="$work/state/cindermark/launcher.log"
settings="$work/config/cindermark/configuracoes.json"
# The buttons' places in the 760 x 580 window: Pause and Resume at the right end of the button row,
# Settings at its left end.
pause_xy="705 496"
settings_xy="70 496"

publish() { # VERSION SIZE OUT
  mkdir -p "$work/src-$1/dados"
  printf '#!/bin/sh\nexit 0\n' >"$work/src-$1/Cindermark"
  head -c "$2" /dev/urandom >"$work/src-$1/dados/mundo.pak"
  "$client_release" --chave-privada "$key" --pasta "$work/src-$1" --versao "$1" --principal Cindermark --segmento linux-amd64 --saida "$3" >/dev/null
}
# The bytes nginx sent for the game's large file, from the access log (combined format).
served() { awk '$7 ~ /dados\/mundo\.pak$/ { n += $10 } END { print n + 0 }' "$work/nginx/access.log" 2>/dev/null; }
partial_bytes() { find "$work/jogo" -name '*.baixando*' -type f -printf '%s\n' 2>/dev/null | awk '{ n += $1 } END { print n + 0 }'; }
start_launcher() { # ORIGIN
  "$launcher" --servidor "$1" --pasta "$work/jogo" 2>>"$work/launcher.err" &
  launcher_pid=$!
  win=$(cm_wait_window 30) || fail "the window never appeared"
  cm_wait_painted "$win" 30 || fail "the page was never painted"
  xdotool windowfocus --sync "$win"
}
wait_version() { # VERSION SECONDS
  local _
  for _ in $(seq 1 $(($2 * 10))); do
    [ "$(cat "$work/jogo/versao.txt" 2>/dev/null)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

size1=10000000
publish 1.0 "$size1" "$work/out1"
mkdir -p "$work/nginx" "$work/jogo"
origin=$(CM_NGINX_ACCESS_LOG=1 CM_NGINX_LIMIT_RATE=400k cm_nginx_start "$work/nginx" "$work/out1" /client/linux-amd64)
export SSL_CERT_FILE="$work/nginx/ca.pem"
cm_xvfb_start

echo "== Pause and Resume by clicks"
start_launcher "$origin"
for _ in $(seq 1 300); do [ "$(partial_bytes)" -gt 500000 ] && break; sleep 0.1; done
[ "$(partial_bytes)" -gt 500000 ] || fail "the download never started"
# shellcheck disable=SC2086
xdotool mousemove --window "$win" $pause_xy click 1
# Within a second of the pause no byte comes in; then five seconds of nothing.
sleep 1.5
cm_screenshot "$win" "$artifacts/pausado.png"
held=$(partial_bytes) log_size=$(stat -c %s "$work/nginx/access.log")
sleep 5
[ "$(partial_bytes)" -eq "$held" ] || fail "bytes came in while paused: $held, then $(partial_bytes)"
[ "$(stat -c %s "$work/nginx/access.log")" -eq "$log_size" ] || fail "nginx served requests while paused: $(tail -3 "$work/nginx/access.log")"
[ ! -f "$work/jogo/versao.txt" ] || fail "the update finished while paused"
# shellcheck disable=SC2086
xdotool mousemove --window "$win" $pause_xy click 1
wait_version 1.0 120 || fail "the update did not finish after the resume; see $artifacts/pausado.png"
cmp -s "$work/src-1.0/dados/mundo.pak" "$work/jogo/dados/mundo.pak" || fail "the file differs from the release"
echo "paused for 5 s with $held bytes on disk; resumed"

echo "== a speed limit saved in the dialog"
# shellcheck disable=SC2086
xdotool mousemove --window "$win" $settings_xy click 1
sleep 0.5
cm_screenshot "$win" "$artifacts/configuracoes.png"
# The focus is in the limit's field: type 1 (MB/s) and press Enter.
xdotool type --delay 50 "1"
xdotool key Return
for _ in $(seq 1 50); do grep -q '"limite_velocidade": 1000000' "$settings" 2>/dev/null && break; sleep 0.1; done
grep -q '"limite_velocidade": 1000000' "$settings" 2>/dev/null || fail "the limit was not saved; see $artifacts/configuracoes.png: $(cat "$settings" 2>/dev/null)"
stop_launcher
# nginx writes a request's line once it has finished it: every one has, once the launcher is gone.
for _ in $(seq 1 50); do [ "$(served)" -ge "$size1" ] && break; sleep 0.1; done
sent=$(served)
{ [ "$sent" -ge "$size1" ] && [ "$sent" -le $((size1 + size1 / 100)) ]; } || fail "nginx sent $sent bytes for a file of $size1: $(cat "$work/nginx/access.log")"
echo "$sent bytes served for $size1"

echo "== the limit survives a restart and holds on the next download"
cm_nginx_stop "$work/nginx" >/dev/null || true
size2=4000000
publish 2.0 "$size2" "$work/out2"
origin=$(CM_NGINX_ACCESS_LOG=1 cm_nginx_start "$work/nginx" "$work/out2" /client/linux-amd64)
start_launcher "$origin"
for _ in $(seq 1 300); do [ "$(partial_bytes)" -gt 0 ] && break; sleep 0.05; done
began=$(date +%s%N)
wait_version 2.0 60 || fail "the second update did not finish"
took_ms=$((($(date +%s%N) - began) / 1000000))
# 4 MB at 1 MB/s; without the limit nginx on loopback sends them in well under a second.
[ "$took_ms" -ge 3000 ] || fail "4 MB came in $took_ms ms: the saved limit did not hold"
cmp -s "$work/src-2.0/dados/mundo.pak" "$work/jogo/dados/mundo.pak" || fail "the second file differs from the release"
stop_launcher
echo "4 MB in $took_ms ms under the saved limit"

echo "== a broken settings file"
printf '{"limite_velocidade": 5' >"$settings"
: >"$log_file"
start_launcher "$origin"
sleep 3
kill -0 "$launcher_pid" || fail "the launcher ended"
[ "$(xdotool search --onlyvisible --name '.' 2>/dev/null | wc -l)" -ge 1 ] || fail "no window"
[ "$(grep -c 'configuracoes ignoradas' "$log_file")" -eq 1 ] || fail "expected one log line: $(cat "$log_file")"
[ "$(cat "$settings")" = '{"limite_velocidade": 5' ] || fail "the broken file was rewritten"
cm_screenshot "$win" "$artifacts/arquivo-quebrado.png"
stop_launcher
echo "the broken file cost one log line; screenshots in $artifacts"
