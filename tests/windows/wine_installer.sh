#!/usr/bin/env bash
# CindermarkSetup.exe under Wine, silently: the per-user installation (programs, its marker, uninstaller,
# Start-menu and desktop shortcuts, the Uninstall key with name, version, publisher, icon and size), the
# silent uninstallation, which removes what the installer put there; an installation into a chosen
# folder that the launcher then fills while the player adds saves and mods, and its uninstallation with
# the game's files, which removes the launcher's files, its log and the files the verified-state record
# shows it installed and keeps the player's; the refusal of folders that are not the launcher's (other
# files, or a game folder set up by other means). With CERT_PEM, every program involved must carry a
# signature that verifies against it.
#
# usage: wine_installer.sh SETUP LAUNCHER [CERT_PEM]
set -euo pipefail
setup=$(realpath "$1") launcher_exe=$(realpath "$2") cert=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null
source "$here/wine_shell_lib.sh"
prepare_prefix

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Cindermark'
unix_of() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
local_app_data=$(unix_of "$("$wine" cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')")
start_menu=$(unix_of "$("$wine" cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')\\Microsoft\\Windows\\Start Menu\\Programs")
desktop=$(unix_of "$("$wine" cmd /c 'echo %USERPROFILE%' 2>/dev/null | tr -d '\r')\\Desktop")
reg_value() { "$wine" reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n { $1 = ""; $2 = ""; sub(/^  /, ""); print }'; }

verify_signature() {
    [ -n "$cert" ] || return 0
    osslsigncode verify -in "$1" -CAfile "$cert" >"$work/verify.log" 2>&1 || fail "$1 is not signed: $(cat "$work/verify.log")"
    echo "signature verified: $(basename "$1")"
}

# Uninstallers copy themselves elsewhere and return at once; wait until the files are gone.
wait_gone() {
    for _ in $(seq 300); do [ -e "$1" ] || return 0; sleep 0.1; done
    fail "$1 is still there"
}

# Until every program of the prefix has ended (an uninstaller runs on from its copy).
wineserver=${wine%/*}/wineserver
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
wait_idle() { "$wineserver" -w; }

verify_signature "$setup"

echo "== silent installation into the default folder"
"$wine" "$setup" /S || fail "the installer exited with $?"
dir="$local_app_data/Programs/Cindermark"
uninstaller="$dir/Desinstalar Cindermark.exe"
for f in CindermarkLauncher.exe cindermark-update.exe "Desinstalar Cindermark.exe" atualizacao.instalador; do
    [ -f "$dir/$f" ] || fail "$dir/$f is missing"
done
cmp -s "$dir/CindermarkLauncher.exe" "$launcher_exe" || [ -n "$cert" ] || fail "the installed launcher differs from the build's"
[ -f "$start_menu/Cindermark.lnk" ] || fail "no Start-menu shortcut in $start_menu"
[ -f "$desktop/Cindermark.lnk" ] || fail "no desktop shortcut in $desktop"
[ "$(reg_value DisplayName)" = "Cindermark" ] || fail "DisplayName: $(reg_value DisplayName)"
[ "$(reg_value Publisher)" = "Cindermark" ] || fail "Publisher: $(reg_value Publisher)"
[ -n "$(reg_value DisplayVersion)" ] || fail "no DisplayVersion"
reg_value DisplayIcon | grep -q 'CindermarkLauncher.exe,0$' || fail "DisplayIcon: $(reg_value DisplayIcon)"
reg_value UninstallString | grep -q 'Desinstalar Cindermark.exe' || fail "UninstallString: $(reg_value UninstallString)"
size=$(reg_value EstimatedSize)
[ $((size)) -gt 0 ] || fail "EstimatedSize: $size"
echo "installed in $dir: version $(reg_value DisplayVersion), $((size)) KiB"
for f in CindermarkLauncher.exe cindermark-update.exe "Desinstalar Cindermark.exe"; do verify_signature "$dir/$f"; done

echo "== silent uninstallation"
"$wine" "$uninstaller" /S || true
wait_gone "$uninstaller"
wait_idle
for f in "$dir/CindermarkLauncher.exe" "$dir/cindermark-update.exe" "$start_menu/Cindermark.lnk" "$desktop/Cindermark.lnk"; do
    [ ! -e "$f" ] || fail "$f is still there"
done
! "$wine" reg query "$key" >/dev/null 2>&1 || fail "the Uninstall key is still there"
[ ! -e "$dir" ] || fail "the empty folder $dir is still there"
echo "uninstalled: programs, shortcuts, key and the empty folder are gone"

echo "== a chosen folder that the launcher fills and the player uses"
jogos="$WINEPREFIX/drive_c/Jogos"
game="$jogos/Cindermark"
"$wine" "$setup" /S '/D=C:\Jogos\Cindermark' || fail "the installer exited with $?"
[ -f "$game/CindermarkLauncher.exe" ] || fail "not installed into the chosen folder"
[ -f "$game/atualizacao.instalador" ] || fail "no marker in the chosen folder"
reg_value InstallLocation | grep -qi 'C:\\Jogos\\Cindermark' || fail "InstallLocation: $(reg_value InstallLocation)"
# Installing again over the launcher's own folder is accepted.
"$wine" "$setup" /S '/D=C:\Jogos\Cindermark' || fail "the installer refused its own folder: $?"
# What an update run leaves: the release's files, listed in the verified-state record, a download
# in progress, the folder's own records, and the self-update's files beside the launcher. The record
# also names a file outside the folder, as a hostile one could.
put() { mkdir -p "$(dirname "$1")" && printf '%s\n' "${2:-$1}" >"$1"; }
release=(Cindermark.exe dados/mundo.pak "dados/texturas/pedra.pak")
for f in "${release[@]}"; do put "$game/$f"; done
put "$game/dados/mundo.pak.baixando"
put "$game/dados/mundo.pak.baixando.validador"
put "$game/versao.txt" 1.4.2
put "$game/atualizacao.sequencia" 7
put "$game/atualizacao.trava" ""
for f in .new .new.json .new.sig .old; do put "$game/CindermarkLauncher.exe$f"; done
put "$jogos/fora.txt" "not the launcher's"
{
    printf 'cindermark-estado 1\nverificacao-completa 0\n'
    for f in "${release[@]}" ../fora.txt; do printf '10 1 2 3 4 %s %s\n' "$(printf %064d 0)" "$f"; done
} >"$game/atualizacao.estado"
# The player's: a save, mods (one among the game's data), a screenshot, and a file of their own
# named like a temporary.
players=(saves/slot1.sav mods/meu.mod dados/mods/outro.mod "capturas/tela 1.png" saves/slot1.sav.baixando)
for f in "${players[@]}"; do put "$game/$f"; done
(cd "$jogos" && find . -type f \( -path './Cindermark/saves/*' -o -path './Cindermark/mods/*' -o -path './Cindermark/capturas/*' \
    -o -path './Cindermark/dados/mods/*' -o -name fora.txt \) -exec sha256sum {} + | sort) >"$work/players.sum"
# The launcher's log and its web view's profile, outside the folder.
logs="$local_app_data/Cindermark/logs"
roaming=$(unix_of "$("$wine" cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')")
put "$logs/launcher.log"
put "$logs/launcher.log.1"
put "$roaming/CindermarkLauncher.exe/EBWebView/Local State"

echo "-- the updater's uninstall step says what stayed, as UTF-16 for the uninstaller"
other="$WINEPREFIX/drive_c/Outra Pasta"
put "$other/Cindermark.exe"
put "$other/saves/slot1.sav"
printf 'cindermark-estado 1\nverificacao-completa 0\n10 1 2 3 4 %s Cindermark.exe\n' "$(printf %064d 0)" >"$other/atualizacao.estado"
"$wine" "$game/cindermark-update.exe" --desinstalar 'C:\Outra Pasta' >"$work/uninstall.out" 2>/dev/null || fail "the uninstall step exited with $?"
[ "$(head -c 2 "$work/uninstall.out" | od -An -tx1 | tr -d ' ')" = fffe ] || fail "no UTF-16LE byte-order mark: $(od -c "$work/uninstall.out" | head -3)"
said=$(iconv -f UTF-16 -t UTF-8 "$work/uninstall.out")
echo "$said"
grep -qF 'Ficou 1 arquivo que não consta como instalado pelo launcher' <<<"$said" || fail "the uninstall step did not say what stayed"
grep -qF 'saves\slot1.sav' <<<"$said" || fail "the uninstall step did not name the save"
[ ! -e "$other/Cindermark.exe" ] && [ ! -e "$other/atualizacao.estado" ] && [ -f "$other/saves/slot1.sav" ] || fail "the uninstall step removed the wrong files"

echo "-- silent uninstallation with the game's files"
"$wine" "$game/Desinstalar Cindermark.exe" /S /REMOVERJOGO || true
wait_gone "$game/Desinstalar Cindermark.exe"
wait_idle
(cd "$jogos" && sha256sum -c --quiet "$work/players.sum") || fail "the uninstallation touched the player's files"
for f in "${release[@]}" CindermarkLauncher.exe cindermark-update.exe "Desinstalar Cindermark.exe" CindermarkLauncher.exe.new \
    CindermarkLauncher.exe.new.json CindermarkLauncher.exe.new.sig CindermarkLauncher.exe.old dados/mundo.pak.baixando \
    dados/mundo.pak.baixando.validador versao.txt atualizacao.sequencia atualizacao.trava atualizacao.estado atualizacao.instalador dados/texturas; do
    [ ! -e "$game/$f" ] || fail "$game/$f is still there"
done
[ ! -e "$logs" ] || fail "the log folder $logs is still there"
[ ! -e "$roaming/CindermarkLauncher.exe" ] || fail "the web view's profile is still there"
left=$(cd "$game" && find . -type f | sort | tr '\n' ' ')
[ "$left" = "./capturas/tela 1.png ./dados/mods/outro.mod ./mods/meu.mod ./saves/slot1.sav ./saves/slot1.sav.baixando " ] || fail "left in the folder: $left"
echo "the launcher's files and the release's went; the player's stayed: $left"

echo "== folders that are not the launcher's are refused"
mkdir -p "$WINEPREFIX/drive_c/Documentos" "$WINEPREFIX/drive_c/SoVersao" "$WINEPREFIX/drive_c/OutroJogo/dados"
echo "carta" >"$WINEPREFIX/drive_c/Documentos/carta.txt"
echo "1.4.2" >"$WINEPREFIX/drive_c/SoVersao/versao.txt"
echo "1.4.2" >"$WINEPREFIX/drive_c/OutroJogo/versao.txt"
echo "jogo" >"$WINEPREFIX/drive_c/OutroJogo/Cindermark.exe"
echo "dados" >"$WINEPREFIX/drive_c/OutroJogo/dados/mundo.pak"
for d in Documentos SoVersao OutroJogo; do
    if "$wine" "$setup" /S "/D=C:\\$d" 2>/dev/null; then fail "the installer accepted C:\\$d"; fi
    [ ! -e "$WINEPREFIX/drive_c/$d/CindermarkLauncher.exe" ] || fail "the installer wrote into C:\\$d"
done
echo "refused"
echo "installer checks passed"
