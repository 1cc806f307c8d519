#!/usr/bin/env bash
# The Windows launcher updating itself under Wine, against nginx over TLS 1.3 whose CA the prefix trusts,
# with the stand-in runtime in its "page" mode so that the launcher keeps running:
#   - the older test build stages the newer one beside itself while the game's update runs;
#   - its next start runs the staged build on trial with the same arguments and ends; once the trial's
#     page has loaded, it takes the older one's name;
#   - a downgrade and a document whose signature fails are refused, and the log file says why;
#   - a signed launcher that is no program cannot be started: the running one goes on;
#   - a signed launcher that ends at once (the stand-in game) is rolled back by the next start, and
#     its version is not staged again.
#
#   tests/windows/wine_self_update.sh LAUNCHER.exe LAUNCHER_NEXT.exe CLIENT_RELEASE PRIVATE_KEY TRUST_ROOT.exe FAKE_GAME.exe
set -euo pipefail

if [ $# -ne 6 ]; then
    echo "usage: $0 LAUNCHER.exe LAUNCHER_NEXT.exe CLIENT_RELEASE PRIVATE_KEY TRUST_ROOT.exe FAKE_GAME.exe" >&2
    exit 2
fi
launcher_exe=$(realpath "$1") next_exe=$(realpath "$2") client_release=$(realpath "$3") key=$(realpath "$4") trust_root=$(realpath "$5")
fake_game=$(realpath "$6")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine_shell_lib.sh"
. "$here/../../scripts/lib/nginx.sh"

stop_server() { cm_nginx_stop "$work/nginx" >/dev/null 2>&1 || true; forget_runtimes; }
extra_cleanup=stop_server

build_fake_runtime
start_display
prepare_prefix
register_runtime 'HKCU\Software' 120.0.2210.144 'C:\cm-self\Application' with-dll
export CM_FAKE_RUNTIME_MODE=page
export CM_FAKE_RUNTIME_LOG="$(printf 'Z:%s' "$work/runtime.log" | tr / '\\')"

unix_of() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
log=$(unix_of "$("$wine" cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')\\Cindermark\\logs\\launcher.log")
app="$WINEPREFIX/drive_c/cm-app"
mkdir -p "$app"

# The version each build reports in the log file's first line.
version_of() {
    rm -f "$log"
    "$wine" "$1" -h >/dev/null 2>&1 || true
    sed -n 's/.* Cindermark Launcher \([0-9.]*\).*/\1/p' "$log" | head -n 1
}
old_version=$(version_of "$launcher_exe")
new_version=$(version_of "$next_exe")
[ -n "$old_version" ] && [ -n "$new_version" ] || fail "no versions in $log"
echo "builds: $old_version and $new_version"

# A game release with the newer launcher beside it, served over TLS that the prefix trusts.
mkdir -p "$work/src"
echo jogo >"$work/src/Cindermark.exe"
head -c 300000 /dev/urandom >"$work/src/mundo.pak"
"$client_release" --chave-privada "$key" --pasta "$work/src" --versao 5.0 --principal Cindermark.exe --segmento windows-amd64 --saida "$work/out" >/dev/null
"$client_release" --chave-privada "$key" --launcher "$next_exe" --versao "$new_version" --segmento windows-amd64 --saida "$work/out" >/dev/null
mkdir -p "$work/nginx"
origin=$(cm_nginx_start "$work/nginx" "$work/out" /client/windows-amd64)
openssl x509 -in "$work/nginx/ca.pem" -outform DER -out "$work/ca.der"
"$wine" "$trust_root" "$(printf 'Z:%s' "$work/ca.der" | tr / '\\')" >/dev/null 2>&1 || fail "trust_root failed"

# run NAME: the app's launcher for the game folder C:\NAME, in the background.
run() {
    "$wine" 'C:\cm-app\CindermarkLauncher.exe' --servidor "$origin" --pasta "C:\\$1" >"$work/stdout" 2>"$work/stderr" &
    launcher=$!
}
# Ends every process of this prefix: the launcher may have started its successor.
stop_all() {
    launcher=""
    "${wine%/*}/wineserver" -k >/dev/null 2>&1 || true
    "${wine%/*}/wineserver" -w >/dev/null 2>&1 || true
}
wait_note() {
    for _ in $(seq 900); do grep -qF "$1" "$log" 2>/dev/null && return 0; sleep 0.1; done
    fail "the log file never said: $1
--- log file:
$(cat "$log" 2>/dev/null)"
}

echo "== $old_version stages $new_version while the game updates"
cp "$launcher_exe" "$app/CindermarkLauncher.exe"
rm -f "$log"
run jogo1
wait_note "launcher $new_version preparado"
wait_note "atualizacao terminou em"
cmp -s "$app/CindermarkLauncher.exe.new" "$next_exe" || fail "the staged launcher is not the newer build"
[ "$(tr -d '\r\n' <"$WINEPREFIX/drive_c/jogo1/versao.txt")" = "5.0" ] || fail "the game's update did not finish"
stop_all
cmp -s "$app/CindermarkLauncher.exe" "$launcher_exe" || fail "replaced before the next start"

echo "== the next start hands over to $new_version on trial with the same arguments"
rm -f "$log"
run jogo2
wait_note "servidor $origin, pasta C:\\jogo2"
status=0
wait "$launcher" || status=$?
launcher=""
[ "$status" = 0 ] || fail "the launcher that handed over ended with status $status"
wait_note "launcher $new_version confirmado"
cmp -s "$app/CindermarkLauncher.exe" "$next_exe" || fail "the executable was not replaced"
for f in .new .new.json .new.sig .em-teste .old; do
    [ ! -e "$app/CindermarkLauncher.exe$f" ] || fail "CindermarkLauncher.exe$f was left behind"
done
grep -o "Cindermark Launcher .*\|launcher .* entra no lugar do .*\|servidor .*" "$log" | tr -d '\r' >"$work/order"
expected=$(printf '%s\n' "Cindermark Launcher $old_version" "launcher $new_version entra no lugar do $old_version" \
    "Cindermark Launcher $new_version" "servidor $origin, pasta C:\\jogo2")
[ "$(cat "$work/order")" = "$expected" ] || fail "unexpected order in the log file: $(cat "$work/order")"
wait_note "launcher $new_version: nenhuma versão mais nova publicada"
stop_all

echo "== a downgrade is ignored"
"$client_release" --chave-privada "$key" --launcher "$launcher_exe" --versao "$old_version" --segmento windows-amd64 --saida "$work/out" >/dev/null
rm -f "$log"
run jogo3
wait_note "launcher $new_version: nenhuma versão mais nova publicada"
stop_all
[ ! -e "$app/CindermarkLauncher.exe.new" ] || fail "an older launcher was staged"

echo "== a document whose signature fails is refused"
"$client_release" --chave-privada "$key" --launcher "$launcher_exe" --versao "$new_version.9" --segmento windows-amd64 --saida "$work/out" >/dev/null
sed -i 's/"tamanho": /"tamanho":  /' "$work/out/launcher.json"
rm -f "$log"
run jogo4
wait_note "atualizacao do launcher: manifesto com assinatura invalida"
stop_all
[ ! -e "$app/CindermarkLauncher.exe.new" ] || fail "a launcher was staged from an unverified document"
cmp -s "$app/CindermarkLauncher.exe" "$next_exe" || fail "the launcher changed"

# stage_broken VERSION FILE: publishes FILE as the launcher VERSION and lets the running launcher stage it.
stage_broken() {
    mkdir -p "$work/broken-$1"
    cp "$2" "$work/broken-$1/CindermarkLauncher.exe"
    "$client_release" --chave-privada "$key" --launcher "$work/broken-$1/CindermarkLauncher.exe" --versao "$1" --segmento windows-amd64 --saida "$work/out" >/dev/null
    rm -f "$log"
    run "stage$1"
    wait_note "launcher $1 preparado"
    stop_all
    cmp -s "$app/CindermarkLauncher.exe.new" "$2" || fail "$1 was not staged"
}
# back_and_refused VERSION: the previous launcher is in place and running, and VERSION is neither
# staged again nor left anywhere.
back_and_refused() {
    cmp -s "$app/CindermarkLauncher.exe" "$next_exe" || fail "the previous launcher is not in place"
    wait_note "atualizacao do launcher: o launcher $1 já foi recusado aqui"
    for f in .new .new.json .em-teste; do
        [ ! -e "$app/CindermarkLauncher.exe$f" ] || fail "CindermarkLauncher.exe$f was left or staged again"
    done
    [ "$(tr -d '\r\n' <"$app/CindermarkLauncher.exe.recusado")" = "$1" ] || fail "the refused version is not remembered"
}

echo "== a signed launcher that is no program cannot start: $new_version goes on"
bad="$new_version.5"
head -c 4096 /dev/urandom >"$work/not-a-program"
stage_broken "$bad" "$work/not-a-program"
rm -f "$log"
run jogo5
wait_note "launcher $bad não pôde ser iniciado: "
wait_note "; fica o $new_version"
wait_note "servidor $origin, pasta C:\\jogo5"
back_and_refused "$bad"
stop_all
echo "refused: $(grep -F 'não pôde ser iniciado' "$log" | tr -d '\r' | cut -c21-)"

echo "== a signed launcher that ends at once is rolled back by the next start"
quick="$new_version.6"
stage_broken "$quick" "$fake_game"
rm -f "$log"
# The stand-in game writes what it was started with, and ends.
CINDERMARK_FAKE_GAME_OUT=$(printf 'Z:%s' "$work/trial.txt" | tr / '\\')
export CINDERMARK_FAKE_GAME_OUT
run jogo6
status=0
wait "$launcher" || status=$?
launcher=""
[ "$status" = 0 ] || fail "the launcher that handed over ended with status $status"
for _ in $(seq 300); do grep -q '^stdout=' "$work/trial.txt" 2>/dev/null && break; sleep 0.1; done
stop_all
unset CINDERMARK_FAKE_GAME_OUT
tr -d '\r' <"$work/trial.txt" | grep -qx "arg=$origin" || fail "the launcher on trial did not get the same arguments: $(cat "$work/trial.txt" 2>/dev/null)"
grep -qF "launcher $quick entra no lugar do $new_version" "$log" || fail "$quick was not started"
[ -e "$app/CindermarkLauncher.exe.em-teste" ] || fail "no trial marker"
cmp -s "$app/CindermarkLauncher.exe" "$next_exe" || fail "the previous launcher was not kept during the trial"
rm -f "$log"
run jogo7
wait_note "launcher $quick começou e fechou antes de abrir a tela (falhou, travou ou foi encerrado); fica o $new_version"
wait_note "servidor $origin, pasta C:\\jogo7"
back_and_refused "$quick"
stop_all
echo "rolled back: $(grep -F 'começou e fechou' "$log" | tr -d '\r' | cut -c21-)"
echo "ok: staged, run on trial with the same arguments and confirmed, downgrade and bad signature refused, a launcher that cannot start or ends at once refused and the previous one kept"
