#!/usr/bin/env bash
# Signs Windows executables in place with an Authenticode signature (SHA-256), using osslsigncode.
#
#   CINDERMARK_SIGN_PFX        the PKCS#12 file with the code-signing certificate and its key; it is
#                              kept outside the source tree, and a file inside it is refused
#   CINDERMARK_SIGN_PASSWORD   its password (never passed on a command line)
#   CINDERMARK_SIGN_TIMESTAMP  optional: an RFC 3161 time-stamping server's URL
#
# usage: sign-windows.sh FILE...
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd -P)
die() { echo "sign-windows: $*" >&2; exit 1; }

[ "$#" -gt 0 ] || die "usage: sign-windows.sh FILE..."
pfx=${CINDERMARK_SIGN_PFX:-}
[ -n "$pfx" ] || die "CINDERMARK_SIGN_PFX is not set"
[ -f "$pfx" ] || die "$pfx: no such file"
[ -n "${CINDERMARK_SIGN_PASSWORD+set}" ] || die "CINDERMARK_SIGN_PASSWORD is not set"
pfx_real=$(realpath "$pfx")
case "$pfx_real/" in
  "$repo"/*) die "$pfx is inside the source tree; keep the certificate elsewhere" ;;
esac

args=(-pkcs12 "$pfx_real" -h sha256 -n "Cindermark" -i "https://cindermark.net")
if [ -n "${CINDERMARK_SIGN_TIMESTAMP:-}" ]; then
  args+=(-ts "$CINDERMARK_SIGN_TIMESTAMP")
fi

for file in "$@"; do
  [ -f "$file" ] || die "$file: no such file"
  tmp="$file.signing"
  rm -f "$tmp"
  # The password reaches osslsigncode through a pipe, so it never shows in a process list.
  if ! osslsigncode sign "${args[@]}" -readpass <(printf '%s' "$CINDERMARK_SIGN_PASSWORD") \
      -in "$file" -out "$tmp" >"$tmp.log" 2>&1; then
    cat "$tmp.log" >&2
    rm -f "$tmp" "$tmp.log"
    die "signing $file failed"
  fi
  rm -f "$tmp.log"
  mv -f "$tmp" "$file"
  echo "signed $file"
done
