#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the Windows cross-build need.
# Idempotent: it asks apt only for what is missing, and enables source packages (deb-src) once,
# because the Windows build compiles OpenSSL and curl from Debian's own sources.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev openssl libgtest-dev libgmock-dev googletest
  clang-19 libclang-rt-19-dev clang-format-14
  # the Linux window shell
  libgtk-3-dev libwebkit2gtk-4.1-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # real windows, screenshots and clicks under a virtual display
  xvfb xauth xdotool x11-utils x11-apps imagemagick
  # servers and peers used by tests, the demo and the benchmarks
  nginx curl aria2 python3 procps time bc gettext-base
  # the page's browser tests
  chromium
  # artwork and sound
  python3-pil python3-numpy fonts-dejavu-core fonts-linuxlibertine sox libsox-fmt-mp3 lame
  # the Windows executable
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  wine64 python3-pefile dpkg-dev
  # the Windows installer and Authenticode signatures
  nsis osslsigncode
)

# Node.js may come from elsewhere with its own npm; Debian's packages are only needed without it.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sources=/etc/apt/sources.list.d/debian.sources
need_src=0
if [ -f "$sources" ] && ! grep -q '^Types:.*deb-src' "$sources"; then
  need_src=1
fi

if [ "${#missing[@]}" -eq 0 ] && [ "$need_src" -eq 0 ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ "$need_src" -eq 1 ]; then
  $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' "$sources"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
