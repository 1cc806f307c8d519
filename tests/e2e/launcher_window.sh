#!/usr/bin/env bash
# The launcher from start to finish in its real window on a virtual display: it updates an empty
# folder from nginx, Play takes the keyboard focus and Enter is pressed (a real key event through the
# X server's XTEST, as a keyboard makes it), the game starts with "--servidor" and the origin in the game
# folder, and the launcher exits with status 0 about 600 ms later. Then the failure path: no server
# and nothing on disk leaves the retry button on screen.
#
# usage: launcher_window.sh LAUNCHER CLIENT_RELEASE PRIVATE_KEY ARTIFACT_DIR
set -euo pipefail
launcher=$1 client_release=$2 key=$3 artifacts=$4
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=/dev/null
source "$repo/scripts/lib/nginx.sh"
# shellcheck source=/dev/null
source "$repo/scripts/lib/launcher-xvfb.sh"

work=$(mktemp -d)
launcher_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null
  cm_nginx_stop "$work/nginx" >/dev/null 2>&1 || true
  cm_xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$artifacts"
fail() { echo "FAIL: $*" >&2; exit 1; }
# LeakSanitizer would report what GTK and fontconfig keep until exit; the window's own tests cover
# memory errors, so only leaks are left out here.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1"
# The launcher's log file goes to this run's own state folder.
export XDG_STATE_HOME="$work/state"
# and its settings to a folder of its own, without a file: every default.
export XDG_CONFIG_HOME="$work/config"
log_file="$work/state/cindermark/launcher.log"

# A release with a tiny game that records how it was started.
mkdir -p "$work/src/dados"
cat >"$work/src/Cindermark" <<GAME
#!/bin/sh
printf '%s\n' "\$@" "\$(pwd)" > "$work/started.txt"
GAME
head -c 3000000 /dev/urandom >"$work/src/dados/mundo.pak"
echo "Cindermark" >"$work/src/leia-me.txt"
"$client_release" --chave-privada "$key" --pasta "$work/src" --versao 1.4.2 --principal Cindermark --segmento linux-amd64 --saida "$work/out" >/dev/null
mkdir -p "$work/nginx"
origin=$(cm_nginx_start "$work/nginx" "$work/out" /client/linux-amd64)
export SSL_CERT_FILE="$work/nginx/ca.pem"
cm_xvfb_start

echo "== update and play"
mkdir -p "$work/jogo"
"$launcher" --servidor "$origin" --pasta "$work/jogo" 2>"$work/launcher.log" &
launcher_pid=$!
win=$(cm_wait_window 30) || fail "the window never appeared"
for _ in $(seq 1 300); do [ -f "$work/jogo/versao.txt" ] && break; sleep 0.1; done
[ "$(cat "$work/jogo/versao.txt" 2>/dev/null)" = "1.4.2" ] || fail "the folder was not brought up to date"
cmp -s "$work/src/dados/mundo.pak" "$work/jogo/dados/mundo.pak" || fail "a file differs from the release"
# Play is drawn in burnt orange (#9c4c0e to #7a3309) once the final notice is painted.
ready=""
for _ in $(seq 1 100); do
  rgb=$(cm_pixel "$win" $(cm_button_xy))
  IFS=, read -r r g b <<<"$rgb"
  if [ "${r:-0}" -gt 100 ] && [ "${r:-0}" -gt $((2 * ${g:-255})) ] && [ "${b:-255}" -lt 40 ]; then ready=1; break; fi
  sleep 0.1
done
cm_screenshot "$win" "$artifacts/pronto.png"
[ -n "$ready" ] || fail "Play is not on screen (pixel $rgb); see $artifacts/pronto.png"
# No pointer: the keyboard alone. The window gets the input focus as a window manager would give it;
# the page has put Play's focus ring on.
xdotool windowfocus --sync "$win"
rgb=$(cm_pixel "$win" $(cm_focus_ring_xy))
[ "$rgb" = "255,244,220" ] || fail "no focus ring around Play (pixel $rgb); see $artifacts/pronto.png"
clicked=$(date +%s%N)
xdotool key Return
status=0
wait "$launcher_pid" || status=$?
launcher_pid=""
elapsed_ms=$((($(date +%s%N) - clicked) / 1000000))
[ "$status" -eq 0 ] || fail "the launcher exited with status $status: $(cat "$work/launcher.log")"
[ "$elapsed_ms" -ge 600 ] || fail "the launcher closed after $elapsed_ms ms, before the 600 ms wait"
[ "$elapsed_ms" -lt 10000 ] || fail "the launcher took $elapsed_ms ms to close"
for _ in $(seq 1 50); do [ -s "$work/started.txt" ] && break; sleep 0.1; done
expected=$(printf '%s\n' --servidor "$origin" "$work/jogo")
[ "$(cat "$work/started.txt" 2>/dev/null)" = "$expected" ] || fail "the game got: $(cat "$work/started.txt" 2>/dev/null)"
# The log file has the origin, the version and each phase's time; standard error has none of these.
for line in "servidor $origin, pasta $work/jogo" "Cindermark Launcher " "fase verificando: " "fase baixando: " "atualizacao terminou em "; do
  grep -qF "$line" "$log_file" || fail "the log file lacks \"$line\": $(cat "$log_file" 2>/dev/null)"
done
! grep -q "fase \|servidor " "$work/launcher.log" || fail "standard error got the log file's notes: $(cat "$work/launcher.log")"
echo "played: the game started with --servidor $origin in $work/jogo; the launcher closed after $elapsed_ms ms"

echo "== server unreachable, nothing on disk"
mkdir -p "$work/vazio"
"$launcher" --servidor "https://127.0.0.1:9" --pasta "$work/vazio" 2>"$work/launcher-erro.log" &
launcher_pid=$!
win=$(cm_wait_window 30) || fail "the window never appeared"
retry=""
for _ in $(seq 1 150); do
  rgb=$(cm_pixel "$win" $(cm_button_xy))
  IFS=, read -r r g b <<<"$rgb"
  # The retry button is #f0b340.
  if [ "${r:-0}" -gt 220 ] && [ "${g:-0}" -gt 150 ] && [ "${g:-0}" -lt 200 ] && [ "${b:-255}" -lt 100 ]; then retry=1; break; fi
  sleep 0.1
done
cm_screenshot "$win" "$artifacts/erro.png"
[ -n "$retry" ] || fail "the retry button is not on screen (pixel $rgb); see $artifacts/erro.png"
# Retry has the focus: Space asks for a new run, which fails again the same way.
xdotool windowfocus --sync "$win"
before=$(grep -c "atualizacao sem jogo instalado: " "$work/launcher-erro.log")
xdotool key space
for _ in $(seq 1 100); do
  [ "$(grep -c "atualizacao sem jogo instalado: " "$work/launcher-erro.log")" -gt "$before" ] && break
  sleep 0.1
done
[ "$(grep -c "atualizacao sem jogo instalado: " "$work/launcher-erro.log")" -gt "$before" ] || fail "Space on retry started no new run"
kill -0 "$launcher_pid" || fail "the launcher ended by itself"
grep -q "atualizacao sem jogo instalado: " "$work/launcher-erro.log" || fail "no log line: $(cat "$work/launcher-erro.log")"
grep -q "atualizacao sem jogo instalado: " "$log_file" || fail "the log file lacks the update's error: $(cat "$log_file")"
echo "retry shown; screenshots in $artifacts"
