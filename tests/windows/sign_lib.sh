# A throw-away Authenticode certificate for the tests: cm_make_signing_certificate DIR PASSWORD writes
# DIR/cert.pem (to verify against) and DIR/cert.pfx (PKCS#12 with the key, under PASSWORD).
cm_make_signing_certificate() {
  local dir=$1 password=$2
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Cindermark Teste/O=Cindermark" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  openssl pkcs12 -export -inkey "$dir/key.pem" -in "$dir/cert.pem" -out "$dir/cert.pfx" \
    -passout "pass:$password" 2>/dev/null
  rm -f "$dir/key.pem"
}
