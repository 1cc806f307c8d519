#!/usr/bin/env bash
# The launcher's main job, end to end, on this machine: make a throw-away release key, publish a small
# demo release with client-release, serve it with nginx over TLS 1.3 on loopback, build the launcher
# with that public key, and open it on a fresh game folder. With a display you watch the update and
# press Play yourself; without one the demo runs on a virtual display, presses Play when the release
# is ready, and saves a screenshot of each screen.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
bash scripts/install-deps.sh

# shellcheck source=/dev/null
source scripts/lib/nginx.sh
# shellcheck source=/dev/null
source scripts/lib/launcher-xvfb.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/cindermark-demo.XXXXXX")
launcher_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null
  cm_nginx_stop "$work/nginx" >/dev/null 2>&1 || true
  cm_xvfb_stop
}
trap cleanup EXIT
say() { printf '\n\033[1m%s\033[0m\n' "$*"; }
# Runs a build step quietly, showing its output only when it fails.
quiet() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; exit 1; }; }

say "1. Building the release tool"
quiet cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DCINDERMARK_BUILD_TESTS=OFF
quiet cmake --build build/demo --target client-release

say "2. A throw-away release key (outside the repository: $work/release-key.pem)"
public_key=$(build/demo/tools/client-release/client-release --gerar-chave "$work/release-key.pem" | tr -d '\r\n')
echo "public key: $public_key"

say "3. Building the launcher with that public key"
quiet cmake -S . -B build/demo -DCINDERMARK_CHAVE_PUBLICA="$public_key"
quiet cmake --build build/demo --target CindermarkLauncher client-release
launcher=build/demo/src/launcher/CindermarkLauncher

say "4. Publishing the demo release 1.0.0"
mkdir -p "$work/fonte/dados" "$work/fonte/mapas"
cat >"$work/fonte/Cindermark" <<GAME
#!/bin/sh
# The demo game: it records how the launcher started it.
{ echo "Cindermark started at \$(date '+%H:%M:%S')"; echo "arguments: \$*"; echo "folder: \$(pwd)"; } > "$work/jogo-iniciado.txt"
command -v xmessage >/dev/null && [ -n "\${DISPLAY:-}" ] && xmessage -timeout 5 "Cindermark: \$*" >/dev/null 2>&1 &
exit 0
GAME
head -c 40000000 /dev/urandom >"$work/fonte/dados/mundo.pak"
for i in $(seq 1 40); do head -c $((RANDOM * 4)) /dev/urandom >"$work/fonte/mapas/mapa-$i.bin"; done
printf 'Cindermark — demo release\n' >"$work/fonte/leia-me.txt"
build/demo/tools/client-release/client-release --chave-privada "$work/release-key.pem" --pasta "$work/fonte" \
  --versao 1.0.0 --principal Cindermark --segmento linux-amd64 --saida "$work/release"

say "5. Serving it with nginx over TLS 1.3 on loopback"
mkdir -p "$work/nginx"
# Served at 8 MB/s per file, so that the progress bar can be watched.
origin=$(CM_NGINX_LIMIT_RATE=8m cm_nginx_start "$work/nginx" "$work/release" /client/linux-amd64)
echo "origin: $origin   (release under $origin/client/linux-amd64/)"
export SSL_CERT_FILE="$work/nginx/ca.pem"

say "6. Opening the launcher on a fresh game folder: $work/jogo"
mkdir -p "$work/jogo"
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "Watch the update, then press Play (JOGAR)."
  "$launcher" --servidor "$origin" --pasta "$work/jogo" || true
else
  shots="$repo/build/demo/screens"
  mkdir -p "$shots"
  cm_xvfb_start
  echo "No display: running on the virtual display $DISPLAY; screenshots go to $shots"
  "$launcher" --servidor "$origin" --pasta "$work/jogo" 2>"$work/launcher.log" &
  launcher_pid=$!
  win=$(cm_wait_window 30)
  cm_wait_painted "$win" 20 || true
  cm_screenshot "$win" "$shots/1-inicio.png"
  for _ in $(seq 1 100); do [ -f "$work/jogo/dados/mundo.pak.baixando" ] && break; sleep 0.05; done
  sleep 2
  cm_screenshot "$win" "$shots/2-baixando.png"
  for _ in $(seq 1 600); do [ -f "$work/jogo/versao.txt" ] && break; sleep 0.1; done
  sleep 1
  cm_screenshot "$win" "$shots/3-pronto.png"
  echo "Release ready (versao.txt: $(cat "$work/jogo/versao.txt")); pressing Play."
  cm_click_button "$win"
  status=0
  wait "$launcher_pid" || status=$?
  launcher_pid=""
  echo "The launcher exited with status $status."
fi

say "What happened"
for _ in $(seq 1 30); do [ -f "$work/jogo-iniciado.txt" ] && break; sleep 0.1; done
if [ -f "$work/jogo-iniciado.txt" ]; then
  cat "$work/jogo-iniciado.txt"
else
  echo "The game was not started."
fi
echo "Game folder: $work/jogo ($(find "$work/jogo" -type f | wc -l) files)"
