#!/usr/bin/env bash
# scripts/sign-windows.sh with a throw-away code-signing certificate made here: a signed program
# verifies against that certificate with `osslsigncode verify`, a changed byte breaks the signature,
# and the script refuses a missing password, a wrong one and a certificate inside the source tree.
#
# usage: sign_test.sh [PE_FILE]   (without one, a small program is cross-compiled)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$#" -ge 1 ]; then
  cp "$1" "$work/programa.exe"
else
  printf 'int main(void) { return 0; }\n' >"$work/programa.c"
  x86_64-w64-mingw32-gcc -o "$work/programa.exe" "$work/programa.c"
fi
source "$repo/tests/windows/sign_lib.sh"
cm_make_signing_certificate "$work/cert" "senha de teste"
export CINDERMARK_SIGN_PFX="$work/cert/cert.pfx" CINDERMARK_SIGN_PASSWORD="senha de teste"

cp "$work/programa.exe" "$work/assinado.exe"
bash "$repo/scripts/sign-windows.sh" "$work/assinado.exe" >/dev/null
osslsigncode verify -in "$work/assinado.exe" -CAfile "$work/cert/cert.pem" >"$work/verify.log" 2>&1 \
  || fail "the signature does not verify: $(cat "$work/verify.log")"
grep -q "Signature verification: ok" "$work/verify.log" || fail "no ok line: $(cat "$work/verify.log")"
! osslsigncode verify -in "$work/programa.exe" -CAfile "$work/cert/cert.pem" >/dev/null 2>&1 \
  || fail "an unsigned program verifies"
echo "signed and verified"

# One changed byte of the signed code: the digest no longer matches.
cp "$work/assinado.exe" "$work/alterado.exe"
printf '\xcc' | dd of="$work/alterado.exe" bs=1 seek=1100 conv=notrunc 2>/dev/null
! osslsigncode verify -in "$work/alterado.exe" -CAfile "$work/cert/cert.pem" >/dev/null 2>&1 \
  || fail "a changed program still verifies"
echo "a changed byte breaks the signature"

refused() {
  local label=$1; shift
  cp "$work/programa.exe" "$work/x.exe"
  if env "$@" bash "$repo/scripts/sign-windows.sh" "$work/x.exe" >/dev/null 2>"$work/err"; then
    fail "$label: signing went ahead"
  fi
  cmp -s "$work/programa.exe" "$work/x.exe" || fail "$label: the file was changed"
  [ ! -e "$work/x.exe.signing" ] || fail "$label: a temporary file was left"
  echo "refused ($label): $(cat "$work/err")"
}
refused "no password" -u CINDERMARK_SIGN_PASSWORD
refused "wrong password" CINDERMARK_SIGN_PASSWORD=errada
refused "no certificate" -u CINDERMARK_SIGN_PFX
mkdir -p "$repo/build"
inside=$(mktemp "$repo/build/cert-XXXXXX.pfx")
cp "$work/cert/cert.pfx" "$inside"
refused "certificate in the tree" CINDERMARK_SIGN_PFX="$inside"
rm -f "$inside"
echo "signing checks passed"
