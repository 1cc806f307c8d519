#!/usr/bin/env bash
# Synchronisation benchmark of the headless updater against the command-line tools that mark the limit
# of each step, measured in the same run on the same files:
#
#   - checking an up-to-date folder (cindermark-update with nothing pending) against
#     `openssl dgst -sha256` and `sha256sum` over the same files;
#   - downloading the whole release into an empty folder against the curl tool writing the same files
#     one after the other over one kept-alive connection;
#   - peak resident memory of cindermark-update during the full download;
#   - signature check, decoding and structural checks of a 1 MiB manifest of 8,000 entries;
#   - resume: cindermark-update killed (SIGKILL) at 50 % of a 1 GiB file and run again; the bytes that
#     nginx sends in the second run, from its access log, over the bytes that were still missing.
#
# The release (about 2 GiB: a few large files and a few thousand small ones) is generated once from
# fixed seeds and served by a throw-away nginx with deploy/nginx/ on loopback.
#
# Environment: CM_BENCH_DIR (work folder, default /tmp/cm-bench), CM_BENCH_MIB (release size, default
# 2048), CM_BENCH_SMALL (number of small files, default 3000), CM_BENCH_RUNS (repetitions, default 5;
# each figure is the median), CM_BENCH_PARTS (which parts to run: "sync resume" by default; "resume"
# alone skips the large release).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${CM_BENCH_DIR:-/tmp/cm-bench}
mib=${CM_BENCH_MIB:-2048}
small=${CM_BENCH_SMALL:-3000}
runs=${CM_BENCH_RUNS:-5}
parts=${CM_BENCH_PARTS:-sync resume}
build=$root/build/bench-release

step() { printf '==> %s\n' "$*" >&2; }

cd "$root"
step "Release build in $build"
# GCC 12 reports a false -Wrestrict inside libstdc++ at -O3; it stays a warning in this tree.
cmake --preset release -B "$build" -DCMAKE_CXX_FLAGS="-Wno-error=restrict" >/dev/null
cmake --build "$build" --target client-release cindermark-update manifest_bench -j "$(nproc)" >/dev/null
client_release=$build/tools/client-release/client-release
update=$build/tools/cindermark-update/cindermark-update

source "$root/scripts/lib/nginx.sh"
mkdir -p "$work"
cleanup() {
  cm_nginx_stop "$work/nginx" || true
  cm_nginx_stop "$work/nginx-resume" || true
  rm -rf "$work/jogo" "$work/curl" "$work/jogo-resume"
}
trap cleanup EXIT

[ -f "$work/release.pem" ] || "$client_release" -gerar-chave "$work/release.pem" >/dev/null
key=$("$client_release" -so-chave -chave-privada "$work/release.pem" | tr -d '\r\n')

ratio() { printf "%.3f" "$(echo "$1 / $2" | bc -l)"; }

sync_bench() {
# The release's content: four large files and many small ones of seeded sizes, about $mib MiB in all.
src=$work/src
stamp="mib=$mib small=$small"
if [ "$(cat "$work/src.params" 2>/dev/null)" != "$stamp" ] || [ ! -d "$src" ]; then
  step "Generating a release of $mib MiB in $src"
  rm -rf "$src" && mkdir -p "$src/bin" "$src/data"
  small_mib=$((mib / 8))
  large_each=$(((mib - small_mib) / 4))
  for i in 1 2 3 4; do
    # AES-CTR over zeros: incompressible, reproducible and much faster than /dev/urandom.
    head -c $((large_each * 1048576)) /dev/zero |
      openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$i")" -iv "$(printf "%032x" 0)" >"$src/data/pacote-$i.pak"
  done
  python3 - "$src" "$small" "$((small_mib * 1048576))" <<'PY'
import os, random, sys
root, count, budget = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261217)
weights = [rng.random() for _ in range(count)]
scale = budget / sum(weights)
for i, w in enumerate(weights):
    d = os.path.join(root, "assets", "grupo-%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "recurso-%05d.bin" % i), "wb") as f:
        f.write(rng.randbytes(max(1, int(w * scale))))
PY
  printf '#!/bin/sh\necho Cindermark\n' >"$src/bin/Cindermark"
  echo "$stamp" >"$work/src.params"
fi

step "Publishing with client-release"
rm -rf "$work/release"
t0=$(date +%s.%N)
"$client_release" -chave-privada "$work/release.pem" -pasta "$src" -versao bench -principal bin/Cindermark -saida "$work/release" >&2
t1=$(date +%s.%N)
publish_s=$(echo "$t1 - $t0" | bc -l)

load_before=$(cut -d" " -f1-3 /proc/loadavg)
origin=$(cm_nginx_start "$work/nginx" "$work/release" /client/linux-amd64)
base=$origin/client/linux-amd64/
export SSL_CERT_FILE=$work/nginx/ca.pem
unset HTTPS_PROXY https_proxy ALL_PROXY all_proxy VESPRA_SERVIDOR

# The files in manifest order, for the peers.
mapfile -t files < <(python3 -c 'import json,sys; [print(a["caminho"]) for a in json.load(open(sys.argv[1]))["arquivos"]]' "$work/release/manifest.json")
total_bytes=$(python3 -c 'import json,sys; print(sum(a["tamanho"] for a in json.load(open(sys.argv[1]))["arquivos"]))' "$work/release/manifest.json")
{
  for f in manifest.json manifest.sig "${files[@]}"; do
    printf 'url = "%s%s"\noutput = "%s/curl/%s"\n' "$base" "$f" "$work" "$f"
  done
} >"$work/curl.config"

# Each measured command runs under /usr/bin/time: wall-clock seconds, CPU seconds (user + system) and
# peak resident memory. The CPU figures are printed too: on a busy machine they vary less than the clock.
measure() { # NAME command...
  local name=$1
  shift
  /usr/bin/time -o "$work/time.$name" -f '%e %U %S %M' "$@"
  read -r wall user sys rss <"$work/time.$name"
  eval "wall_$name+=($wall)"
  eval "cpu_$name+=($(echo "$user + $sys" | bc -l))"
  eval "rss_$name+=($rss)"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -a wall_curl wall_full wall_check wall_openssl wall_sum cpu_curl cpu_full cpu_check cpu_openssl cpu_sum
declare -a rss_curl rss_full rss_check rss_openssl rss_sum
for run in $(seq 1 "$runs"); do
  step "Run $run of $runs"
  rm -rf "$work/curl" "$work/jogo"; sync
  # The two downloads take turns going first, so neither always meets a colder or busier machine.
  if [ $((run % 2)) -eq 1 ]; then
    measure curl curl -sS --fail --cacert "$SSL_CERT_FILE" --create-dirs --config "$work/curl.config"
    rm -rf "$work/curl"; sync
    measure full "$update" -servidor "$origin" -pasta "$work/jogo" -chave "$key" -json >/dev/null
  else
    measure full "$update" -servidor "$origin" -pasta "$work/jogo" -chave "$key" -json >/dev/null
    sync
    measure curl curl -sS --fail --cacert "$SSL_CERT_FILE" --create-dirs --config "$work/curl.config"
    rm -rf "$work/curl"
  fi
  sync
  measure check "$update" -servidor "$origin" -pasta "$work/jogo" -chave "$key" -json >"$work/check.json"
  grep -q '"fase":"pronto","texto":"Tudo pronto · versão bench","feito":0,"total":0' "$work/check.json" ||
    { echo "the check run found something pending:" >&2; cat "$work/check.json" >&2; exit 1; }
  measure openssl env -C "$work/jogo" openssl dgst -sha256 -- "${files[@]}" >/dev/null
  measure sum env -C "$work/jogo" sha256sum -- "${files[@]}" >/dev/null
done

gib=$(echo "$total_bytes / 1073741824" | bc -l)
full=$(median "${wall_full[@]}"); curl_s=$(median "${wall_curl[@]}")
check=$(median "${wall_check[@]}"); openssl_s=$(median "${wall_openssl[@]}"); sum_s=$(median "${wall_sum[@]}")
cfull=$(median "${cpu_full[@]}"); ccurl=$(median "${cpu_curl[@]}")
ccheck=$(median "${cpu_check[@]}"); copenssl=$(median "${cpu_openssl[@]}"); csum=$(median "${cpu_sum[@]}")
peak_kib=$(printf '%s\n' "${rss_full[@]}" | sort -n | tail -1)

echo
printf 'release: %s files, %.2f GiB (published in %.1f s); %s runs on %s cores; medians; load average before: %s\n' \
  "${#files[@]}" "$gib" "$publish_s" "$runs" "$(nproc)" "$load_before"
printf 'check of an up-to-date folder: cindermark-update %.2f s, openssl dgst -sha256 %.2f s, sha256sum %.2f s\n' "$check" "$openssl_s" "$sum_s"
printf '  ratio vs openssl dgst: %s (goal <= 1.1; stretch 0.6); CPU seconds %.2f vs %.2f\n' "$(ratio "$check" "$openssl_s")" "$ccheck" "$copenssl"
printf '  ratio vs sha256sum:    %s; CPU seconds %.2f vs %.2f\n' "$(ratio "$check" "$sum_s")" "$ccheck" "$csum"
printf 'full download into an empty folder: cindermark-update %.2f s (%.2f s/GiB), curl %.2f s (%.2f s/GiB)\n' \
  "$full" "$(echo "$full / $gib" | bc -l)" "$curl_s" "$(echo "$curl_s / $gib" | bc -l)"
printf '  ratio vs curl: %s (goal <= 1.1); CPU seconds %.2f vs %.2f (ratio %s)\n' "$(ratio "$full" "$curl_s")" "$cfull" "$ccurl" "$(ratio "$cfull" "$ccurl")"
printf 'peak resident memory of cindermark-update during the full download: %.1f MiB (goal <= 32 MiB)\n' "$(echo "$peak_kib / 1024" | bc -l)"
"$build/bench/manifest_bench" 8000 30
printf 'all runs, wall seconds: curl %s | full %s | check %s | openssl %s | sha256sum %s\n' \
  "${wall_curl[*]}" "${wall_full[*]}" "${wall_check[*]}" "${wall_openssl[*]}" "${wall_sum[*]}"
}

# Resume after an interruption: one 1 GiB file, cindermark-update killed once the temporary holds half
# of it, then run again against the same nginx, which logs every response's body bytes.
resume_bench() {
  local rsrc=$work/src-resume size=$((1024 * 1048576))
  if [ "$(stat -c %s "$rsrc/data/grande.pak" 2>/dev/null)" != "$size" ]; then
    step "Generating a 1 GiB file in $rsrc"
    rm -rf "$rsrc" && mkdir -p "$rsrc/data" "$rsrc/bin"
    head -c "$size" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' 9)" -iv "$(printf "%032x" 0)" >"$rsrc/data/grande.pak"
    printf '#!/bin/sh\necho Cindermark\n' >"$rsrc/bin/Cindermark"
  fi
  rm -rf "$work/release-resume" "$work/jogo-resume" "$work/nginx-resume"
  "$client_release" -chave-privada "$work/release.pem" -pasta "$rsrc" -versao resume -principal bin/Cindermark -saida "$work/release-resume" >&2
  local rorigin
  rorigin=$(CM_NGINX_ACCESS_LOG=1 cm_nginx_start "$work/nginx-resume" "$work/release-resume" /client/linux-amd64)
  export SSL_CERT_FILE=$work/nginx-resume/ca.pem
  unset HTTPS_PROXY https_proxy ALL_PROXY all_proxy VESPRA_SERVIDOR
  local partial=$work/jogo-resume/data/grande.pak.baixando
  step "Resume: interrupting at 50 % of $size bytes"
  "$update" -servidor "$rorigin" -pasta "$work/jogo-resume" -chave "$key" -json >/dev/null 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    [ "$(stat -c %s "$partial" 2>/dev/null || echo 0)" -ge $((size / 2)) ] && break
    sleep 0.005
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local kept
  kept=$(stat -c %s "$partial")
  "$update" -servidor "$rorigin" -pasta "$work/jogo-resume" -chave "$key" -json >/dev/null
  cmp -s "$rsrc/data/grande.pak" "$work/jogo-resume/data/grande.pak" || { echo "resume: the file is not the release's" >&2; exit 1; }
  cm_nginx_stop "$work/nginx-resume"
  # "GET <path> HTTP/1.1" <status> <body bytes> for the large file, in the order served.
  mapfile -t sent < <(grep -o '"GET /client/linux-amd64/data/grande.pak HTTP/1.1" [0-9]* [0-9]*' "$work/nginx-resume/access.log" | awk '{ print $4 " " $5 }')
  [ "${#sent[@]}" -eq 2 ] || { echo "resume: expected two responses for the file, got: ${sent[*]}" >&2; exit 1; }
  local first=${sent[0]#* } second=${sent[1]#* } second_status=${sent[1]% *}
  echo
  printf 'resume after SIGKILL at %.1f %% of a 1 GiB file: the second run got %s bytes (status %s) for the %s still missing\n' \
    "$(echo "100 * $kept / $size" | bc -l)" "$second" "$second_status" "$((size - kept))"
  printf '  re-fetched / remaining: %s (goal <= 1.01); all bytes sent / file size: %s; sent but lost at the kill: %s bytes\n' \
    "$(ratio "$second" "$((size - kept))")" "$(ratio "$((first + second))" "$size")" "$((first - kept))"
}

for part in $parts; do
  "${part}_bench"
done
