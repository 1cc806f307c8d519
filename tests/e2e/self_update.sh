#!/usr/bin/env bash
# The launcher updating itself, end to end with nginx and two builds of the test launcher: the older
# one, started with a game update to do, fetches the signed launcher.json while the game's update
# runs and stages the newer build beside itself; the next start runs the newer build on trial with
# the same arguments, and once its page has loaded it takes the older one's name. Then a downgrade
# and a document with a broken signature are refused, and the running launcher stays. Last, two
# signed launchers that cannot serve: a file that is no program (the exec fails) and a program that
# ends at once (the next start finds its trial unconfirmed); each time the previous launcher stays,
# opens its window, and the refused version is not staged again.
#
# usage: self_update.sh LAUNCHER LAUNCHER_NEXT CLIENT_RELEASE PRIVATE_KEY ARTIFACT_DIR
set -euo pipefail
launcher=$1 next=$2 client_release=$3 key=$4 artifacts=$5
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=/dev/null
source "$repo/scripts/lib/nginx.sh"
# shellcheck source=/dev/null
source "$repo/scripts/lib/launcher-xvfb.sh"

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  cm_nginx_stop "$work/nginx" >/dev/null 2>&1 || true
  cm_xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$artifacts"
fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && { echo "--- log file:" >&2; cat "$log" >&2; }; exit 1; }
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1"
export XDG_STATE_HOME="$work/state"
log="$work/state/cindermark/launcher.log"

# Versions as the builds report them in the log file's first line.
version_of() {
  local state="$work/probe-$1" v
  XDG_STATE_HOME="$state" "$2" -h >/dev/null 2>&1 || true
  v=$(sed -n 's/.* Cindermark Launcher \(.*\)$/\1/p' "$state/cindermark/launcher.log" | head -n 1)
  [ -n "$v" ] || fail "no version from $2"
  echo "$v"
}
old_version=$(version_of old "$launcher")
new_version=$(version_of new "$next")
echo "builds: $old_version and $new_version"

mkdir -p "$work/src" "$work/app"
printf '#!/bin/sh\nexit 0\n' >"$work/src/Cindermark"
head -c 2000000 /dev/urandom >"$work/src/mundo.pak"
"$client_release" --chave-privada "$key" --pasta "$work/src" --versao 3.0 --principal Cindermark --segmento linux-amd64 --saida "$work/out" >/dev/null
"$client_release" --chave-privada "$key" --launcher "$next" --versao "$new_version" --segmento linux-amd64 --saida "$work/out" >/dev/null
mkdir -p "$work/nginx"
origin=$(cm_nginx_start "$work/nginx" "$work/out" /client/linux-amd64)
export SSL_CERT_FILE="$work/nginx/ca.pem"
cm_xvfb_start

app="$work/app/CindermarkLauncher"
cp "$launcher" "$app"

# run NAME: starts the app's launcher for the game folder NAME and waits for its window.
run() {
  "$app" --servidor "$origin" --pasta "$work/$1" 2>>"$work/stderr.log" &
  pid=$!
  cm_wait_window 60 >/dev/null || fail "the window never appeared"
}
stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  for _ in $(seq 1 50); do xdotool search --onlyvisible --name '^Cindermark$' >/dev/null 2>&1 || break; sleep 0.1; done
}
wait_note() {
  for _ in $(seq 1 300); do grep -qF "$1" "$log" 2>/dev/null && return 0; sleep 0.1; done
  fail "the log file never said: $1"
}

echo "== $old_version stages $new_version while the game updates"
run jogo
wait_note "launcher $new_version preparado"
for _ in $(seq 1 300); do [ -f "$work/jogo/versao.txt" ] && break; sleep 0.1; done
[ "$(cat "$work/jogo/versao.txt" 2>/dev/null)" = "3.0" ] || fail "the game's update did not finish"
cmp -s "$app.new" "$next" || fail "the staged launcher is not the newer build"
stop
cmp -s "$app" "$launcher" || fail "the running launcher was replaced before its next start"

echo "== the next start runs $new_version on trial with the same arguments"
: >"$log"
run jogo2
wait_note "servidor $origin, pasta $work/jogo2"
wait_note "launcher $new_version confirmado"
cmp -s "$app" "$next" || fail "the launcher was not replaced"
[ ! -e "$app.new" ] && [ ! -e "$app.new.json" ] && [ ! -e "$app.new.sig" ] && [ ! -e "$app.em-teste" ] \
  || fail "staged files were left behind"
[ -x "$app" ] || fail "the new launcher is not executable"
# In order: the old build's first line, the replacement, the new build's first line, then its start-up.
grep -o "Cindermark Launcher .*\|launcher .* entra no lugar do .*\|servidor .*" "$log" >"$work/order"
expected=$(printf '%s\n' "Cindermark Launcher $old_version" "launcher $new_version entra no lugar do $old_version" \
  "Cindermark Launcher $new_version" "servidor $origin, pasta $work/jogo2")
[ "$(cat "$work/order")" = "$expected" ] || fail "unexpected order: $(cat "$work/order")"
wait_note "launcher $new_version: nenhuma versão mais nova publicada"
stop
echo "replaced: $(grep -F 'entra no lugar' "$log" | cut -c21-)"

echo "== a downgrade is ignored"
"$client_release" --chave-privada "$key" --launcher "$launcher" --versao "$old_version" --segmento linux-amd64 --saida "$work/out" >/dev/null
: >"$log"
run jogo3
wait_note "launcher $new_version: nenhuma versão mais nova publicada"
stop
[ ! -e "$app.new" ] || fail "an older launcher was staged"
cmp -s "$app" "$next" || fail "the launcher changed"

echo "== a document whose signature fails is refused"
"$client_release" --chave-privada "$key" --launcher "$launcher" --versao "$new_version.9" --segmento linux-amd64 --saida "$work/out" >/dev/null
sed -i 's/"tamanho": /"tamanho":  /' "$work/out/launcher.json"
: >"$log"
run jogo4
wait_note "atualizacao do launcher: manifesto com assinatura invalida"
stop
[ ! -e "$app.new" ] && [ ! -e "$app.new.baixando" ] || fail "a launcher was staged from an unverified document"
cmp -s "$app" "$next" || fail "the launcher changed"

# stage_broken VERSION FILE: publishes FILE as the launcher VERSION and lets the running launcher stage it.
stage_broken() {
  mkdir -p "$work/broken-$1"
  cp "$2" "$work/broken-$1/CindermarkLauncher"
  "$client_release" --chave-privada "$key" --launcher "$work/broken-$1/CindermarkLauncher" --versao "$1" --segmento linux-amd64 --saida "$work/out" >/dev/null
  : >"$log"
  run "stage-$1"
  wait_note "launcher $1 preparado"
  stop
  cmp -s "$app.new" "$2" || fail "$1 was not staged"
}
# back_and_refused VERSION: the previous launcher is in place, with its window open, and VERSION is
# neither staged again nor left anywhere.
back_and_refused() {
  cmp -s "$app" "$next" || fail "the previous launcher is not in place"
  [ -x "$app" ] || fail "the previous launcher is not executable"
  wait_note "atualizacao do launcher: o launcher $1 já foi recusado aqui"
  [ ! -e "$app.new" ] && [ ! -e "$app.new.json" ] && [ ! -e "$app.em-teste" ] || fail "the refused launcher was left or staged again"
  [ "$(cat "$app.recusado")" = "$1" ] || fail "the refused version is not remembered"
}

echo "== a signed launcher that is no program: the exec fails and $new_version goes on"
bad="$new_version.5"
head -c 4096 /dev/urandom >"$work/not-a-program"
stage_broken "$bad" "$work/not-a-program"
: >"$log"
run jogo5
wait_note "launcher $bad não pôde ser iniciado: exec $app.new: Exec format error; fica o $new_version"
wait_note "servidor $origin, pasta $work/jogo5"
back_and_refused "$bad"
stop

echo "== a signed launcher that ends at once: the next start puts $new_version back"
quick="$new_version.6"
printf '#!/bin/sh\nexit 0\n' >"$work/ends-at-once"
stage_broken "$quick" "$work/ends-at-once"
: >"$log"
"$app" --servidor "$origin" --pasta "$work/jogo6" 2>>"$work/stderr.log" &
pid=$!
wait "$pid" || fail "the launcher on trial did not end as it should"
pid=""
grep -qF "launcher $quick entra no lugar do $new_version" "$log" || fail "$quick was not started"
[ -e "$app.em-teste" ] || fail "no trial marker"
cmp -s "$app" "$next" || fail "the previous launcher was not kept during the trial"
run jogo7
wait_note "launcher $quick começou e fechou antes de abrir a tela (falhou, travou ou foi encerrado); fica o $new_version"
wait_note "servidor $origin, pasta $work/jogo7"
back_and_refused "$quick"
stop
echo "rolled back: $(grep -F 'começou e fechou' "$log" | cut -c21-)"

! grep -q "launcher\|Cindermark Launcher" "$work/stderr.log" || fail "standard error got the self-update's notes"
echo "self-update checks passed"
