#!/usr/bin/env bash
# The Linux package from build to removal: a release tree carrying a throw-away release key is packed
# with CPack, its contents are checked, dpkg installs it, the installed starter opens the launcher's
# window on a virtual display and brings the player's own game folder up to date from nginx, the
# installed headless updater does the same for another folder, and dpkg removes it all again.
# Needs root (dpkg).
#
# usage: deb_package.sh BUILD_DIR ARTIFACT_DIR
set -euo pipefail
build=$1 artifacts=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=/dev/null
source "$repo/scripts/lib/nginx.sh"
# shellcheck source=/dev/null
source "$repo/scripts/lib/launcher-xvfb.sh"

work=$(mktemp -d)
launcher_pid=""
installed=""
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null
  cm_nginx_stop "$work/nginx" >/dev/null 2>&1 || true
  cm_xvfb_stop
  [ -n "$installed" ] && dpkg -r cindermark >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$artifacts"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "dpkg needs root"
if dpkg-query -W -f='${Status}' cindermark 2>/dev/null | grep -q 'install ok installed'; then
  fail "a cindermark package is already installed; this test would replace it"
fi

echo "== package"
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
public=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | base64)
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCINDERMARK_BUILD_TESTS=OFF \
  -DCINDERMARK_CHAVE_PUBLICA="$public" -DCMAKE_CXX_FLAGS=-Wno-restrict >/dev/null
cmake --build "$build" -j "$(nproc)" --target CindermarkLauncher cindermark-update client-release
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/packages/cindermark_*_amd64.deb)
cp "$deb" "$artifacts/"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/cindermark ./usr/bin/cindermark-update ./usr/lib/cindermark/CindermarkLauncher \
  ./usr/share/applications/cindermark.desktop ./usr/share/icons/hicolor/16x16/apps/cindermark.png \
  ./usr/share/icons/hicolor/32x32/apps/cindermark.png ./usr/share/icons/hicolor/48x48/apps/cindermark.png \
  ./usr/share/icons/hicolor/64x64/apps/cindermark.png ./usr/share/icons/hicolor/256x256/apps/cindermark.png; do
  grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
grep -q libwebkit2gtk-4.1 <<<"$depends" || fail "Depends lacks the web view's library: $depends"
echo "$(basename "$deb"): $(wc -l <<<"$contents") entries; Depends: $depends"

echo "== install"
dpkg -i "$deb" >/dev/null
installed=1
[ -x /usr/bin/cindermark ] && [ -x /usr/lib/cindermark/CindermarkLauncher ] || fail "the programs are not installed"
grep -q '^Exec=cindermark$' /usr/share/applications/cindermark.desktop || fail "desktop entry"
file /usr/share/icons/hicolor/256x256/apps/cindermark.png 2>/dev/null | grep -q '256 x 256' \
  || python3 -c 'import sys; from PIL import Image; sys.exit(Image.open(sys.argv[1]).size != (256, 256))' \
    /usr/share/icons/hicolor/256x256/apps/cindermark.png || fail "the 256 px icon is not 256 px"

# A release served by nginx, as the installed programs see it.
mkdir -p "$work/src/dados"
printf '#!/bin/sh\nexit 0\n' >"$work/src/Cindermark"
head -c 500000 /dev/urandom >"$work/src/dados/mundo.pak"
"$build/tools/client-release/client-release" --chave-privada "$work/key.pem" --pasta "$work/src" --versao 2.0.1 \
  --principal Cindermark --segmento linux-amd64 --saida "$work/out" >/dev/null
mkdir -p "$work/nginx"
origin=$(cm_nginx_start "$work/nginx" "$work/out" /client/linux-amd64)
export SSL_CERT_FILE="$work/nginx/ca.pem"

echo "== the installed launcher in its window"
export HOME="$work/home"
unset XDG_DATA_HOME XDG_STATE_HOME
mkdir -p "$HOME"
cm_xvfb_start
cindermark --servidor "$origin" 2>"$work/launcher.log" &
launcher_pid=$!
win=$(cm_wait_window 30) || fail "the window never appeared: $(cat "$work/launcher.log")"
jogo="$HOME/.local/share/cindermark/jogo"
for _ in $(seq 1 300); do [ -f "$jogo/versao.txt" ] && break; sleep 0.1; done
cm_screenshot "$win" "$artifacts/deb-window.png"
[ "$(cat "$jogo/versao.txt" 2>/dev/null)" = "2.0.1" ] || fail "the player's game folder was not brought up to date"
cmp -s "$work/src/dados/mundo.pak" "$jogo/dados/mundo.pak" || fail "a file differs from the release"
grep -qF "servidor $origin, pasta $jogo" "$HOME/.local/state/cindermark/launcher.log" || fail "no log file in the state folder"
kill "$launcher_pid"
wait "$launcher_pid" 2>/dev/null || true
launcher_pid=""
echo "window shown, $jogo updated to 2.0.1"

echo "== the installed headless updater"
cindermark-update --servidor "$origin" --pasta "$work/outro" --json >"$work/update.json" 2>/dev/null \
  || fail "cindermark-update failed: $(cat "$work/update.json")"
tail -n 1 "$work/update.json" | grep -q '"fase":"pronto"' || fail "no final pronto line"
[ "$(cat "$work/outro/versao.txt")" = "2.0.1" ] || fail "cindermark-update did not update its folder"

echo "== remove"
dpkg -r cindermark >/dev/null
installed=""
for f in /usr/bin/cindermark /usr/bin/cindermark-update /usr/lib/cindermark /usr/share/applications/cindermark.desktop \
  /usr/share/icons/hicolor/256x256/apps/cindermark.png; do
  [ ! -e "$f" ] || fail "$f is still there after removal"
done
echo "package built, installed, run and removed"
