#!/usr/bin/env bash
# The Windows build and its checks: the static OpenSSL and curl (built once and cached), the `windows`
# preset's launcher, the PE and resource checks of CindermarkLauncher.exe, and the Windows programs
# under Wine in a throw-away prefix (platform layer, resources as the system reads them, the launcher's
# command line, update runs against nginx over TLS 1.3). Exits non-zero at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
python=/usr/bin/python3
step() { printf '\n==> %s\n' "$*"; }

step "Windows libraries (cached by version)"
deps=$(bash scripts/build-windows-deps.sh)
echo "$deps"
export CINDERMARK_WINDOWS_DEPS="$deps"

step "cross-build: windows preset"
# The installer's programs, its uninstaller and itself are signed with a throw-away certificate made
# here, outside the tree, as a publisher's real one would be given.
signing=$(mktemp -d "${TMPDIR:-/tmp}/cindermark-signing.XXXXXX")
source tests/windows/sign_lib.sh
cm_make_signing_certificate "$signing" "senha descartável"
export CINDERMARK_SIGN_PFX="$signing/cert.pfx" CINDERMARK_SIGN_PASSWORD="senha descartável"
cmake --preset windows -DCINDERMARK_WINDOWS_DEPS="$deps" -DCINDERMARK_TEST_LAUNCHER=ON >/dev/null
cmake --build build/windows -j "$jobs"
cmake --build build/windows --target installer
unset CINDERMARK_SIGN_PFX CINDERMARK_SIGN_PASSWORD
launcher=build/windows/src/launcher/CindermarkLauncher.exe

step "PE and resource checks of CindermarkLauncher.exe"
"$python" tests/windows/check_pe.py "$launcher" --manifest res/windows/cindermark.manifest --icons res/icons

step "cross-build: Windows test programs"
cmake -S tests/windows -B build/win-tests -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCINDERMARK_WINDOWS_DEPS="$deps" >/dev/null
cmake --build build/win-tests -j "$jobs"

step "the PE checker catches each fault"
"$python" tests/windows/check_pe_test.py build/win-tests/resource_probe.exe res/icons

step "release tool for the test releases (host build)"
cmake -S . -B build/win-host -G Ninja -DCMAKE_BUILD_TYPE=Release -DCINDERMARK_BUILD_TESTS=OFF -DCINDERMARK_GUI=OFF \
    -DCMAKE_CXX_FLAGS=-Wno-restrict >/dev/null
cmake --build build/win-host -j "$jobs" --target client-release

step "Wine prefix"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/cindermark-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all
unset DISPLAY
cleanup() {
    # Only this prefix's wineserver, then the prefix itself.
    WINEPREFIX="$WINEPREFIX" /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX" "$signing"
}
trap cleanup EXIT
"$wine" wineboot -i >/dev/null 2>&1
echo "$WINEPREFIX"

step "Wine: resources as the system reads them"
"$wine" build/win-tests/resource_probe.exe

step "Wine: platform layer"
"$wine" build/win-tests/platform_windows_test.exe

step "Wine: the window shell's portable base"
"$wine" build/win-tests/shell_base_test.exe

step "Wine: launcher command line and update runs"
"$python" tests/windows/wine_test.py --tests-dir build/win-tests --launcher "$launcher" \
    --client-release build/win-host/tools/client-release/client-release

step "Wine: the headless updater"
# An unreachable server: the JSON lines end with the player's text and the error, and the status is 3.
out=$("$wine" build/windows/tools/cindermark-update/cindermark-update.exe --json --servidor https://127.0.0.1:9 \
    --pasta 'C:\jogo de teste' --chave "$(head -c 32 /dev/urandom | base64)" 2>/dev/null) && status=0 || status=$?
echo "$out"
[ "$status" -eq 3 ] || { echo "cindermark-update.exe exited with $status, not 3" >&2; exit 1; }
echo "$out" | tail -n 1 | grep -q '"fase":"erro".*windows-amd64/manifest.json' || { echo "no final erro line" >&2; exit 1; }

step "Wine: the window shell without a WebView2 runtime (virtual display)"
test_launcher=build/windows/src/launcher/CindermarkLauncher-test.exe
for t in wine_shell_missing_runtime wine_shell_fake_runtime wine_shell_page wine_shell_runtime_discovery; do
    bash "tests/windows/$t.sh" "$test_launcher"
done

step "signatures and the installer under Wine (silent installation and uninstallation)"
bash tests/windows/sign_test.sh "$launcher"
bash tests/windows/wine_installer.sh build/windows/CindermarkSetup.exe "$launcher" "$signing/cert.pem"

step "Wine: the launcher updates itself from nginx"
bash tests/windows/wine_self_update.sh "$test_launcher" build/windows/src/launcher/CindermarkLauncher-test-next.exe \
    build/win-host/tools/client-release/client-release build/windows/test-release-key.pem build/win-tests/trust_root.exe \
    build/win-tests/fake_game.exe

step "Windows checks passed"
