#!/usr/bin/env bash
# CindermarkSetup.exe under Wine, silently: the per-user installation (programs, uninstaller, Start-menu
# and desktop shortcuts, the Uninstall key with name, version, publisher, icon and size), an
# installation into a chosen folder that already holds a game which stays untouched, the refusal of a
# folder full of other files, and the silent uninstallation, which removes what the installer put
# there and keeps the game's files. With CERT_PEM, every program involved must carry a signature
# that verifies against it.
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

verify_signature "$setup"

echo "== silent installation into the default folder"
"$wine" "$setup" /S || fail "the installer exited with $?"
dir="$local_app_data/Programs/Cindermark"
uninstaller="$dir/Desinstalar Cindermark.exe"
for f in CindermarkLauncher.exe cindermark-update.exe "Desinstalar Cindermark.exe"; do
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
for f in "$dir/CindermarkLauncher.exe" "$dir/cindermark-update.exe" "$start_menu/Cindermark.lnk" "$desktop/Cindermark.lnk"; do
    [ ! -e "$f" ] || fail "$f is still there"
done
! "$wine" reg query "$key" >/dev/null 2>&1 || fail "the Uninstall key is still there"
[ ! -e "$dir" ] || fail "the empty folder $dir is still there"
echo "uninstalled: programs, shortcuts, key and the empty folder are gone"

echo "== a chosen folder that already holds the game"
game="$WINEPREFIX/drive_c/Jogos/Cindermark"
mkdir -p "$game/dados"
echo "1.4.2" >"$game/versao.txt"
echo "jogo" >"$game/Cindermark.exe"
head -c 4096 /dev/urandom >"$game/dados/mundo.pak"
(cd "$game" && find . -type f -exec sha256sum {} + | sort) >"$work/game.sum"
"$wine" "$setup" /S '/D=C:\Jogos\Cindermark' || fail "the installer exited with $?"
[ -f "$game/CindermarkLauncher.exe" ] || fail "not installed into the chosen folder"
reg_value InstallLocation | grep -qi 'C:\\Jogos\\Cindermark' || fail "InstallLocation: $(reg_value InstallLocation)"
(cd "$game" && sha256sum -c --quiet "$work/game.sum") || fail "the installer changed the game's files"
"$wine" "$game/Desinstalar Cindermark.exe" /S || true
wait_gone "$game/CindermarkLauncher.exe"
wait_gone "$game/Desinstalar Cindermark.exe"
(cd "$game" && sha256sum -c --quiet "$work/game.sum") || fail "the silent uninstallation touched the game's files"
echo "the game's files were kept by the installer and by the silent uninstaller"

echo "== a folder full of other things is refused"
other="$WINEPREFIX/drive_c/Documentos"
mkdir -p "$other"
echo "carta" >"$other/carta.txt"
if "$wine" "$setup" /S '/D=C:\Documentos' 2>/dev/null; then fail "the installer accepted C:\\Documentos"; fi
[ ! -e "$other/CindermarkLauncher.exe" ] || fail "the installer wrote into C:\\Documentos"
echo "refused"
echo "installer checks passed"
