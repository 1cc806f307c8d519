#!/usr/bin/env bash
# Memory of the headless updater against gzip bombs, beside a normal run and the curl tool, measured in
# the same run (peak resident set from /usr/bin/time):
#
#   - normal: a release of one 64 MiB incompressible file and a small one, served plainly by a
#     throw-away nginx with deploy/nginx/, into an empty folder;
#   - manifest bomb: "manifest.json" sent with Content-Encoding gzip, 1 GiB of blanks in about 1 MiB;
#     the updater must refuse it at its 1 MiB limit;
#   - file bomb: a signed manifest that lists a 16 MiB file whose body inflates to 1 GiB of zeros; the
#     updater must stop after 16 MiB and one byte;
#   - compressed file: the same 1 GiB of zeros listed with its true size and digest, so the whole
#     gigabyte is inflated and written (a legitimate, highly compressed transfer);
#   - the curl tool (--compressed, to /dev/null) over the same 1 GiB body, as the peer.
#
# The bombs come from a second nginx, configured here, that sends stored gzip bytes with
# "Content-Encoding: gzip", as a hostile mirror would. Goal: every updater run peaks at 32 MiB or less.
#
# Environment: CM_BENCH_DIR (work folder, default /tmp/cm-bench-gzip), CM_BENCH_RUNS (repetitions,
# default 3; each figure is the largest peak).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${CM_BENCH_DIR:-/tmp/cm-bench-gzip}
runs=${CM_BENCH_RUNS:-3}
build=$root/build/bench-release

step() { printf '==> %s\n' "$*" >&2; }

cd "$root"
step "Release build in $build"
# GCC 12 reports a false -Wrestrict inside libstdc++ at -O3; it stays a warning in this tree.
cmake --preset release -B "$build" -DCMAKE_CXX_FLAGS="-Wno-error=restrict" >/dev/null
cmake --build "$build" --target client-release cindermark-update -j "$(nproc)" >/dev/null
client_release=$build/tools/client-release/client-release
update=$build/tools/cindermark-update/cindermark-update

source "$root/scripts/lib/nginx.sh"
mkdir -p "$work"
hostile=$work/hostile-nginx
cleanup() {
  cm_nginx_stop "$work/nginx" || true
  cm_nginx_stop "$hostile" || true
  rm -rf "$work/jogo" "$work/out"
}
trap cleanup EXIT

step "Releases in $work"
rm -rf "$work/src" "$work/normal" "$work/zeros-src" "$work/www" "$work/key.pem"
key_line=$("$client_release" -gerar-chave "$work/key.pem")
key=${key_line:0:44}

mkdir -p "$work/src/bin" "$work/src/data"
head -c $((64 * 1048576)) /dev/zero |
  openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' 7)" -iv "$(printf '%032x' 0)" >"$work/src/data/grande.pak"
echo "jogo" >"$work/src/bin/jogo"
"$client_release" -chave-privada "$work/key.pem" -pasta "$work/src" -versao normal -principal bin/jogo -segmento linux-amd64 -saida "$work/normal" >/dev/null

# One gigabyte of zeros, published as a release, then stored gzip-compressed for the hostile server.
mkdir -p "$work/zeros-src/bin" "$work/zeros-src/data"
echo "jogo" >"$work/zeros-src/bin/jogo"
if [ ! -s "$work/zeros.gz" ]; then
  step "Compressing 1 GiB of zeros"
  head -c $((1024 * 1048576)) /dev/zero | gzip -9 >"$work/zeros.gz"
fi
head -c $((1024 * 1048576)) /dev/zero >"$work/zeros-src/data/zeros.pak"
rm -rf "$work/zeros-out"
"$client_release" -chave-privada "$work/key.pem" -pasta "$work/zeros-src" -versao zeros -principal bin/jogo -segmento linux-amd64 -saida "$work/zeros-out" >/dev/null
rm -f "$work/zeros-src/data/zeros.pak"

# Each case under its own prefix: /<case>/client/linux-amd64/.
release_dir() { echo "$work/www/$1/client/linux-amd64"; }
sign() { openssl pkeyutl -sign -inkey "$work/key.pem" -rawin -in "$1" | base64 -w0; echo; }

z=$(release_dir compressed)
mkdir -p "$z/bin" "$z/data"
gzip -9 -c "$work/zeros-out/manifest.json" >"$z/manifest.json"
cp "$work/zeros-out/manifest.sig" "$z/manifest.sig"
gzip -9 -c "$work/zeros-out/bin/jogo" >"$z/bin/jogo"
cp "$work/zeros.gz" "$z/data/zeros.pak"

f=$(release_dir file-bomb)
mkdir -p "$f/bin" "$f/data"
sed 's/"tamanho":1073741824/"tamanho":16777216/' "$work/zeros-out/manifest.json" >"$work/file-bomb.json"
grep -q '"tamanho":16777216' "$work/file-bomb.json"
gzip -9 -c "$work/file-bomb.json" >"$f/manifest.json"
sign "$work/file-bomb.json" >"$f/manifest.sig"
cp "$z/bin/jogo" "$f/bin/jogo"
cp "$work/zeros.gz" "$f/data/zeros.pak"

m=$(release_dir manifest-bomb)
mkdir -p "$m"
if [ ! -s "$work/blanks.gz" ]; then
  head -c $((1024 * 1048576)) /dev/zero | tr '\0' ' ' | gzip -9 >"$work/blanks.gz"
fi
cp "$work/blanks.gz" "$m/manifest.json"
cp "$work/zeros-out/manifest.sig" "$m/manifest.sig"
rm -rf "$work/zeros-out"

step "Servers"
origin=$(cm_nginx_start "$work/nginx" "$work/normal" /client/linux-amd64)
export SSL_CERT_FILE=$work/nginx/ca.pem
# The hostile mirror: the same certificate, stored gzip bytes sent as they are with
# "Content-Encoding: gzip", the signatures plain.
mkdir -p "$hostile/tmp"
port=$(_cm_nginx_free_port)
cat >"$hostile/nginx.conf" <<CONF
worker_processes 1;
pid $hostile/nginx.pid;
error_log $hostile/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $hostile/tmp/body;
    proxy_temp_path $hostile/tmp/proxy;
    fastcgi_temp_path $hostile/tmp/fastcgi;
    uwsgi_temp_path $hostile/tmp/uwsgi;
    scgi_temp_path $hostile/tmp/scgi;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/nginx/server.pem;
        ssl_certificate_key $work/nginx/server.key;
        ssl_protocols TLSv1.3;
        root $work/www;
        gzip off;
        location / {
            types { }
            default_type application/octet-stream;
            add_header Content-Encoding gzip;
        }
        location ~ \.sig\$ {
            types { }
            default_type text/plain;
        }
    }
}
CONF
[ "$(id -u)" -eq 0 ] && sed -i '1i user root;' "$hostile/nginx.conf"
nginx -p "$hostile" -e "$hostile/error.log" -c "$hostile/nginx.conf"
for _ in $(seq 1 100); do [ -s "$hostile/nginx.pid" ] && break; sleep 0.05; done
bad=https://127.0.0.1:$port

peak() { # NAME EXPECTED_STATUS command...: runs it, checks its exit status, records its peak RSS in KiB
  local name=$1 want=$2
  shift 2
  local status=0
  /usr/bin/time -o "$work/time.$name" -f '%M' "$@" >"$work/out.$name" 2>"$work/err.$name" || status=$?
  if [ "$status" -ne "$want" ]; then
    echo "$name: exit status $status, expected $want" >&2
    cat "$work/err.$name" >&2
    exit 1
  fi
  eval "rss_$name+=($(tail -1 "$work/time.$name"))"
}
largest() { printf '%s\n' "$@" | sort -n | tail -1; }
mib() { printf '%.1f' "$(echo "$1 / 1024" | bc -l)"; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -a rss_normal rss_manifest rss_file rss_compressed rss_curl
for run in $(seq 1 "$runs"); do
  step "Run $run of $runs"
  rm -rf "$work/jogo"
  peak normal 0 "$update" -servidor "$origin" -pasta "$work/jogo" -chave "$key" -json
  rm -rf "$work/jogo"
  peak manifest 4 "$update" -servidor "$bad/manifest-bomb" -pasta "$work/jogo" -chave "$key" -json
  grep -q 'grande demais' "$work/out.manifest"
  peak file 3 "$update" -servidor "$bad/file-bomb" -pasta "$work/jogo" -chave "$key" -json
  grep -q 'chegou corrompido' "$work/out.file"
  rm -rf "$work/jogo"
  peak compressed 0 "$update" -servidor "$bad/compressed" -pasta "$work/jogo" -chave "$key" -json
  [ "$(stat -c %s "$work/jogo/data/zeros.pak")" -eq $((1024 * 1048576)) ]
  rm -rf "$work/jogo"
  peak curl 0 curl -sS --fail --compressed --cacert "$SSL_CERT_FILE" -o /dev/null "$bad/compressed/client/linux-amd64/data/zeros.pak"
done

normal=$(largest "${rss_normal[@]}"); manifest=$(largest "${rss_manifest[@]}"); file=$(largest "${rss_file[@]}")
compressed=$(largest "${rss_compressed[@]}"); curl_kib=$(largest "${rss_curl[@]}")
echo
printf 'peak resident memory, largest of %s runs on %s cores; load average before: %s\n' "$runs" "$(nproc)" "$load_before"
printf '  normal run (64 MiB plain file):           %6s MiB\n' "$(mib "$normal")"
printf '  manifest bomb (1 GiB of blanks, refused):  %6s MiB  ratio to normal %.2f\n' "$(mib "$manifest")" "$(echo "$manifest / $normal" | bc -l)"
printf '  file bomb (stops after 16 MiB + 1):        %6s MiB  ratio to normal %.2f\n' "$(mib "$file")" "$(echo "$file / $normal" | bc -l)"
printf '  compressed 1 GiB file, installed:          %6s MiB  ratio to normal %.2f\n' "$(mib "$compressed")" "$(echo "$compressed / $normal" | bc -l)"
printf '  curl --compressed, same 1 GiB body:        %6s MiB  updater/curl %.2f\n' "$(mib "$curl_kib")" "$(echo "$compressed / $curl_kib" | bc -l)"
worst=$(largest "$normal" "$manifest" "$file" "$compressed")
printf 'largest updater peak: %s MiB (goal <= 32 MiB)\n' "$(mib "$worst")"
