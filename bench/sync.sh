#!/usr/bin/env bash
# Synchronisation benchmark of the headless updater against the command-line tools that mark the limit
# of each step, measured in the same run on the same files:
#
#   - checking an up-to-date folder (cindermark-update with nothing pending) against
#     `openssl dgst -sha256` and `sha256sum` over the same files, and the full check on demand
#     (`cindermark-update -verificar`, when the build has it) against the same peers;
#   - downloading the whole release into an empty folder on loopback against the curl tool writing the
#     same files one after the other over one kept-alive connection;
#   - the same download over a slow, distant link (bench/latency_relay in front of nginx: 60 ms of
#     round trip and 200 Mbit/s by default) against aria2c with the same number of connections and the
#     same SHA-256 checks, and against curl one file after another; the relay's own limits are measured
#     first (round trips of a TLS request, one connection's rate, its throughput with no limit);
#   - peak resident memory of cindermark-update during both downloads;
#   - signature check, decoding and structural checks of a 1 MiB manifest of 8,000 entries;
#   - resume: cindermark-update killed (SIGKILL) at 50 % of a 1 GiB file and run again; the bytes that
#     nginx sends in the second run, from its access log, over the bytes that were still missing.
#   - the speed cap: a whole download on loopback under -limite-velocidade, its rate over every 10 s window
#     after the first 2 s against the cap.
#
# The release (about 2 GiB: a few large files and a few thousand small ones) is generated once from
# fixed seeds and served by a throw-away nginx with deploy/nginx/ on loopback. Every figure is printed
# again at the end in one table, with the machine's one-minute load average over the runs that made it:
# the machine may be shared, and a busy one slows the measured tools and their peers alike only roughly.
#
# Environment: CM_BENCH_DIR (work folder, default /tmp/cm-bench), CM_BENCH_MIB (release size, default
# 2048), CM_BENCH_SMALL (number of small files, default 3000), CM_BENCH_RUNS (repetitions, default 5;
# each figure is the median), CM_BENCH_PARTS (which parts to run: "sync link resume cap" by default; "resume"
# alone skips the large release), CM_BENCH_CAP (the cap part's -limite-velocidade, default 40M). The slow link: CM_BENCH_LINK_RUNS (default 3), CM_BENCH_RTT_MS
# (round trips, each measured in turn: default "60 150"), CM_BENCH_RATE_MBIT (default 200),
# CM_BENCH_CONNECTIONS (aria2c's connections, default 16), CM_BENCH_LINK_CURL_RUNS (how many of the runs
# also time curl one file after another, the slowest by far: default 1), CM_BENCH_UPDATE_ARGS (more
# arguments for cindermark-update on the slow link), CM_BENCH_TRANSFERS (the settings of the updater's
# requests in flight to time side by side, each passed as CINDERMARK_TRANSFERS: "N" fixes N, "S:M"
# starts at S and moves between 1 and M; "-" is the build's default, the only one unless told: e.g.
# "- 4 16 32"; the first is the one compared in the summary). A quick run: CM_BENCH_MIB=128
# CM_BENCH_SMALL=200 CM_BENCH_RUNS=1 CM_BENCH_LINK_RUNS=1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${CM_BENCH_DIR:-/tmp/cm-bench}
mib=${CM_BENCH_MIB:-2048}
small=${CM_BENCH_SMALL:-3000}
runs=${CM_BENCH_RUNS:-5}
parts=${CM_BENCH_PARTS:-sync link resume cap}
link_runs=${CM_BENCH_LINK_RUNS:-3}
link_curl_runs=${CM_BENCH_LINK_CURL_RUNS:-1}
rtt_list=${CM_BENCH_RTT_MS:-60 150}
rate_mbit=${CM_BENCH_RATE_MBIT:-200}
connections=${CM_BENCH_CONNECTIONS:-16}
read -r -a transfer_settings <<<"${CM_BENCH_TRANSFERS:--}"
read -r -a update_link_args <<<"${CM_BENCH_UPDATE_ARGS:-}"
build=$root/build/bench-release

step() { printf '==> %s\n' "$*" >&2; }

cd "$root"
step "Release build in $build"
# GCC 12 reports a false -Wrestrict inside libstdc++ at -O3; it stays a warning in this tree.
cmake --preset release -B "$build" -DCMAKE_CXX_FLAGS="-Wno-error=restrict" >/dev/null
# Through the machine's build lock when it has one (a shared machine builds one tree at a time).
builder=(cmake --build)
! command -v cm-build >/dev/null || builder=(cm-build)
"${builder[@]}" "$build" --target client-release cindermark-update manifest_bench latency_relay -j "$(nproc)" >/dev/null
client_release=$build/tools/client-release/client-release
update=$build/tools/cindermark-update/cindermark-update
relay_bin=$build/bench/latency_relay

source "$root/scripts/lib/nginx.sh"
mkdir -p "$work"
relay_pid=""
cleanup() {
  [ -z "$relay_pid" ] || kill -TERM "$relay_pid" 2>/dev/null || true
  cm_nginx_stop "$work/nginx" || true
  cm_nginx_stop "$work/nginx-resume" || true
  rm -rf "$work/jogo" "$work/curl" "$work/aria2" "$work/jogo-resume"
}
trap cleanup EXIT

[ -f "$work/release.pem" ] || "$client_release" -gerar-chave "$work/release.pem" >/dev/null
key=$("$client_release" -so-chave -chave-privada "$work/release.pem" | tr -d '\r\n')

ratio() { printf "%.3f" "$(echo "$1 / $2" | bc -l)"; }

# Each measured command runs under /usr/bin/time: wall-clock seconds, CPU seconds (user + system) and
# peak resident memory. The CPU figures are printed too: on a busy machine they vary less than the clock.
# The one-minute load average just before each command is kept beside its figures.
measure() { # NAME command...
  local name=$1
  shift
  local load
  load=$(cut -d" " -f1 /proc/loadavg)
  /usr/bin/time -o "$work/time.$name" -f '%e %U %S %M' "$@"
  read -r wall user sys rss <"$work/time.$name"
  eval "wall_$name+=($wall)"
  eval "cpu_$name+=($(echo "$user + $sys" | bc -l))"
  eval "rss_$name+=($rss)"
  eval "load_$name+=($load)"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The load averages seen before a figure's runs, as "low-high".
loads() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print (lo == hi ? lo : lo "-" hi) }'; }

# The closing table: one row per figure.
table=()
row() { # FIGURE OURS PEER RATIO GOAL LOAD
  table+=("$(printf '%-46s|%12s|%24s|%8s|%10s|%s' "$@")")
}
print_table() {
  echo
  printf 'summary (%s cores; load = one-minute load average before the runs)\n' "$(nproc)"
  printf '%-46s|%12s|%24s|%8s|%10s|%s\n' "figure" "ours" "peer" "ratio" "goal" "load"
  printf '%s\n' "${table[@]}"
}

# The release: generated once, published and served by one nginx for the parts that need it.
release_ready=0

prepare_release() {
[ "$release_ready" -eq 0 ] || return 0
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
# Whole files only: these runs measure the transfers and the checks; bench/delta.sh measures chunks.
rm -rf "$work/release"
t0=$(date +%s.%N)
"$client_release" -chave-privada "$work/release.pem" -pasta "$src" -versao bench -principal bin/Cindermark -segmento linux-amd64 -saida "$work/release" -sem-delta >&2
t1=$(date +%s.%N)
publish_s=$(echo "$t1 - $t0" | bc -l)

origin=$(cm_nginx_start "$work/nginx" "$work/release" /client/linux-amd64)
base=$origin/client/linux-amd64/
# cindermark-update and curl trust the throw-away CA through SSL_CERT_FILE, aria2c through its option.
export SSL_CERT_FILE=$work/nginx/ca.pem
unset HTTPS_PROXY https_proxy ALL_PROXY all_proxy VESPRA_SERVIDOR

# The files in manifest order, with their sizes and digests, for the peers.
mapfile -t files < <(python3 -c 'import json,sys; [print(a["caminho"]) for a in json.load(open(sys.argv[1]))["arquivos"]]' "$work/release/manifest.json")
mapfile -t digests < <(python3 -c 'import json,sys; [print(a["sha256"]) for a in json.load(open(sys.argv[1]))["arquivos"]]' "$work/release/manifest.json")
total_bytes=$(python3 -c 'import json,sys; print(sum(a["tamanho"] for a in json.load(open(sys.argv[1]))["arquivos"]))' "$work/release/manifest.json")
gib=$(echo "$total_bytes / 1073741824" | bc -l)
curl_config "$base" "$work/curl" >"$work/curl.config"
release_ready=1
}

# curl's configuration for the whole release from BASE into FOLDER, one file after another.
curl_config() { # BASE FOLDER
  local f
  for f in manifest.json manifest.sig "${files[@]}"; do
    printf 'url = "%s%s"\noutput = "%s/%s"\n' "$1" "$f" "$2" "$f"
  done
}

# Whether this build of cindermark-update has the full check on demand.
has_full_check() { "$update" -help 2>&1 | grep -q -- '-verificar'; }

sync_bench() {
prepare_release
load_before=$(cut -d" " -f1-3 /proc/loadavg)
full_check=0
has_full_check && full_check=1

declare -a wall_curl wall_full wall_first wall_check wall_verify wall_openssl wall_sum cpu_curl cpu_full cpu_first cpu_check cpu_verify cpu_openssl cpu_sum
declare -a rss_curl rss_full rss_first rss_check rss_verify rss_openssl rss_sum load_curl load_full load_first load_check load_verify load_openssl load_sum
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
  # The record cannot vouch for a file whose time is within two seconds of the moment its entry was
  # taken (a change in the same tick of a coarse clock would go unseen), and the download takes the
  # entries of the files it placed right after placing them: the first check after it reads the files
  # written in the download's last two seconds again and takes their entries anew. Both checks are
  # timed, each more than two seconds after the run before it; the second is the launch of a game that
  # has not changed since.
  sleep 3
  measure first "$update" -servidor "$origin" -pasta "$work/jogo" -chave "$key" -json >/dev/null
  sleep 3
  measure check "$update" -servidor "$origin" -pasta "$work/jogo" -chave "$key" -json >"$work/check.json"
  grep -q '"fase":"pronto","texto":"Tudo pronto · versão bench","feito":0,"total":0' "$work/check.json" ||
    { echo "the check run found something pending:" >&2; cat "$work/check.json" >&2; exit 1; }
  if [ "$full_check" -eq 1 ]; then
    measure verify "$update" -servidor "$origin" -pasta "$work/jogo" -chave "$key" -json -verificar >"$work/verify.json"
    grep -q '"fase":"pronto","texto":"Tudo pronto · versão bench","feito":0,"total":0' "$work/verify.json" ||
      { echo "the full check found something pending:" >&2; cat "$work/verify.json" >&2; exit 1; }
  fi
  measure openssl env -C "$work/jogo" openssl dgst -sha256 -- "${files[@]}" >/dev/null
  measure sum env -C "$work/jogo" sha256sum -- "${files[@]}" >/dev/null
done

full=$(median "${wall_full[@]}"); curl_s=$(median "${wall_curl[@]}")
check=$(median "${wall_check[@]}"); openssl_s=$(median "${wall_openssl[@]}"); sum_s=$(median "${wall_sum[@]}")
cfull=$(median "${cpu_full[@]}"); ccurl=$(median "${cpu_curl[@]}")
ccheck=$(median "${cpu_check[@]}"); copenssl=$(median "${cpu_openssl[@]}"); csum=$(median "${cpu_sum[@]}")
peak_kib=$(printf '%s\n' "${rss_full[@]}" | sort -n | tail -1)

echo
printf 'release: %s files, %.2f GiB (published in %.1f s); %s runs on %s cores; medians; load average before: %s\n' \
  "${#files[@]}" "$gib" "$publish_s" "$runs" "$(nproc)" "$load_before"
printf 'check of an up-to-date folder: cindermark-update %.3f s, openssl dgst -sha256 %.2f s, sha256sum %.2f s\n' "$check" "$openssl_s" "$sum_s"
printf '  ratio vs openssl dgst: %s (goal <= 0.05: size, time and identity only); CPU seconds %.2f vs %.2f\n' "$(ratio "$check" "$openssl_s")" "$ccheck" "$copenssl"
printf '  ratio vs sha256sum:    %s; CPU seconds %.2f vs %.2f\n' "$(ratio "$check" "$sum_s")" "$ccheck" "$csum"
first=$(median "${wall_first[@]}")
printf 'first check after the download: cindermark-update %.3f s; ratio vs openssl dgst: %s\n' "$first" "$(ratio "$first" "$openssl_s")"
row "first check after the download (s)" "$first" "openssl dgst $openssl_s" "$(ratio "$first" "$openssl_s")" "-" "$(loads "${load_first[@]}" "${load_openssl[@]}")"
row "up-to-date check (s)" "$check" "openssl dgst $openssl_s" "$(ratio "$check" "$openssl_s")" "<= 0.05" "$(loads "${load_check[@]}" "${load_openssl[@]}")"
if [ "$full_check" -eq 1 ]; then
  verify=$(median "${wall_verify[@]}"); cverify=$(median "${cpu_verify[@]}")
  printf 'full check (-verificar) of the same folder: cindermark-update %.2f s\n' "$verify"
  printf '  ratio vs openssl dgst: %s (goal <= 0.6 on %s cores); CPU seconds %.2f vs %.2f\n' "$(ratio "$verify" "$openssl_s")" "$(nproc)" "$cverify" "$copenssl"
  row "full check -verificar (s)" "$verify" "openssl dgst $openssl_s" "$(ratio "$verify" "$openssl_s")" "<= 0.6" "$(loads "${load_verify[@]}" "${load_openssl[@]}")"
else
  printf 'full check (-verificar): not in this build of cindermark-update\n'
  row "full check -verificar (s)" "-" "openssl dgst $openssl_s" "-" "<= 0.6" "not in this build"
fi
printf 'full download into an empty folder: cindermark-update %.2f s (%.2f s/GiB), curl %.2f s (%.2f s/GiB)\n' \
  "$full" "$(echo "$full / $gib" | bc -l)" "$curl_s" "$(echo "$curl_s / $gib" | bc -l)"
printf '  ratio vs curl: %s (goal <= 1.1); CPU seconds %.2f vs %.2f (ratio %s)\n' "$(ratio "$full" "$curl_s")" "$cfull" "$ccurl" "$(ratio "$cfull" "$ccurl")"
row "download on loopback (s)" "$full" "curl serial $curl_s" "$(ratio "$full" "$curl_s")" "<= 1.1" "$(loads "${load_full[@]}" "${load_curl[@]}")"
printf 'peak resident memory of cindermark-update during the full download: %.1f MiB (goal <= 48 MiB)\n' "$(echo "$peak_kib / 1024" | bc -l)"
row "peak RSS, download on loopback (MiB)" "$(printf '%.1f' "$(echo "$peak_kib / 1024" | bc -l)")" "-" "-" "<= 48" "$(loads "${load_full[@]}")"
"$build/bench/manifest_bench" 8000 30
printf 'all runs, wall seconds: curl %s | full %s | first check %s | check %s | verify %s | openssl %s | sha256sum %s\n' \
  "${wall_curl[*]}" "${wall_full[*]}" "${wall_first[*]}" "${wall_check[*]}" "${wall_verify[*]:--}" "${wall_openssl[*]}" "${wall_sum[*]}"
}

# CPU seconds that process PID has used so far.
cpu_of() { # PID
  awk -v tck="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / tck }' "/proc/$1/stat"
}

# Starts the relay in front of nginx; sets relay_pid and relay_origin. Without PORT it takes a free one.
start_relay() { # RTT_MS RATE_MBIT NAME [PORT]
  local upstream=${origin#https://}
  # A port file of an earlier round trip's relay must not be read before this one writes its own.
  rm -f "$work/relay-$3.port"
  "$relay_bin" --upstream "$upstream" --rtt-ms "$1" --rate-mbit "$2" --listen-port "${4:-0}" >"$work/relay-$3.port" 2>"$work/relay-$3.log" &
  relay_pid=$!
  local i
  for i in $(seq 1 100); do
    [ -s "$work/relay-$3.port" ] && break
    sleep 0.02
  done
  relay_origin=https://127.0.0.1:$(cat "$work/relay-$3.port")
}
stop_relay() {
  kill -TERM "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
}

# aria2c's input for the whole release from BASE into FOLDER: every file with its SHA-256, so that it
# checks what it fetched as cindermark-update does.
aria2_input() { # BASE FOLDER
  local i
  for f in manifest.json manifest.sig; do
    printf '%s%s\n  dir=%s\n  out=%s\n' "$1" "$f" "$2" "$f"
  done
  for i in "${!files[@]}"; do
    printf '%s%s\n  dir=%s\n  out=%s\n  checksum=sha-256=%s\n' "$1" "${files[$i]}" "$2" "${files[$i]}" "${digests[$i]}"
  done
}

# The whole release over a slow, distant link at each round trip asked for.
link_bench() {
  local rtt
  for rtt in $rtt_list; do
    link_at "$rtt"
  done
}

# The whole release over a slow, distant link: the relay in front of nginx.
link_at() { # RTT_MS
local rtt_ms=$1
prepare_release
local large=data/pacote-1.pak large_bytes
large_bytes=$(stat -c %s "$work/release/$large")

# The relay's own limits first. With no delay and no rate limit, four connections at once through it
# must go far faster than the link it imitates, or it would be measuring itself; then a small request
# at the benchmark's RTT must take the round trips that TCP and TLS 1.3 take on a real link; and one
# connection alone must come close to the rate.
step "Relay with no limits: $connections connections"
start_relay 0 0 open
local c0 c1 w0 w1 open_load
open_load=$(cut -d" " -f1 /proc/loadavg)
rm -rf "$work/aria2"
c0=$(cpu_of "$relay_pid"); w0=$(date +%s.%N)
# aria2c takes several addresses on its command line as mirrors of one file unless told otherwise (-Z).
local large_urls=()
for i in 1 2 3 4; do
  large_urls+=("$relay_origin/client/linux-amd64/data/pacote-$i.pak")
done
aria2c -q -Z -j "$connections" -x 1 -s 1 --ca-certificate="$SSL_CERT_FILE" --file-allocation=none --allow-overwrite=true \
  --auto-file-renaming=false -d "$work/aria2" "${large_urls[@]}"
w1=$(date +%s.%N); c1=$(cpu_of "$relay_pid")
stop_relay
[ "$(find "$work/aria2" -type f | wc -l)" -eq 4 ] || { echo "aria2c did not fetch the four large files" >&2; exit 1; }
local open_bytes=$((4 * large_bytes))
local open_mbit open_cpu
open_mbit=$(echo "$open_bytes * 8 / ($w1 - $w0) / 1000000" | bc -l)
open_cpu=$(echo "($c1 - $c0) / ($w1 - $w0) * 100" | bc -l)
rm -rf "$work/aria2"

start_relay "$rtt_ms" "$rate_mbit" link
local times first_mbit
times=$(curl -sS --fail --cacert "$SSL_CERT_FILE" -o /dev/null -w '%{time_connect} %{time_appconnect} %{time_starttransfer}' "$relay_origin/client/linux-amd64/manifest.sig")
read -r t_connect t_tls t_first <<<"$times"
step "Relay at $rtt_ms ms and $rate_mbit Mbit/s: one connection, then $connections"
first_mbit=$(curl -sS --fail --cacert "$SSL_CERT_FILE" -o /dev/null -w '%{speed_download}' "$relay_origin/client/linux-amd64/$large")
first_mbit=$(echo "$first_mbit * 8 / 1000000" | bc -l)
# The link is shared: four connections together get the same rate as one.
large_urls=()
for i in 1 2 3 4; do
  large_urls+=("$relay_origin/client/linux-amd64/data/pacote-$i.pak")
done
w0=$(date +%s.%N)
aria2c -q -Z -j "$connections" -x 1 -s 1 --ca-certificate="$SSL_CERT_FILE" --file-allocation=none --allow-overwrite=true \
  --auto-file-renaming=false -d "$work/aria2" "${large_urls[@]}"
w1=$(date +%s.%N)
[ "$(find "$work/aria2" -type f | wc -l)" -eq 4 ] || { echo "aria2c did not fetch the four large files" >&2; exit 1; }
local shared_mbit
shared_mbit=$(echo "$open_bytes * 8 / ($w1 - $w0) / 1000000" | bc -l)
rm -rf "$work/aria2"

stop_relay
# Each measured download gets a relay of its own on the same port, so that its closing line (bytes,
# connections, how busy the link was) and its CPU time belong to that download alone.
local link_port=${relay_origin##*:}
local lbase=$relay_origin/client/linux-amd64/
curl_config "$lbase" "$work/curl" >"$work/curl-link.config"
aria2_input "$lbase" "$work/aria2" >"$work/aria2.input"
declare -a wall_lours wall_laria wall_lcurl cpu_lours cpu_laria cpu_lcurl rss_lours rss_laria rss_lcurl load_lours load_laria load_lcurl
declare -a relay_cpu_lours relay_cpu_laria relay_cpu_lcurl
# curl may have no run at all (CM_BENCH_LINK_CURL_RUNS=0).
wall_lcurl=() cpu_lcurl=() rss_lcurl=() load_lcurl=() relay_cpu_lcurl=()
# The updater once per setting of its requests in flight: lours is the first, louts1... the others.
local k ours_names=(lours)
for k in "${!transfer_settings[@]}"; do
  [ "$k" -eq 0 ] && continue
  ours_names+=("louts$k")
  eval "declare -a wall_louts$k cpu_louts$k rss_louts$k load_louts$k relay_cpu_louts$k"
done
local run who relay_lines=()
for run in $(seq 1 "$link_runs"); do
  step "Slow link: run $run of $link_runs"
  rm -rf "$work/jogo" "$work/aria2" "$work/curl"; sync
  # The updater and aria2c take turns going first; curl, much the slowest, comes last.
  local order=("${ours_names[@]}" laria)
  [ $((run % 2)) -eq 0 ] && order=(laria "${ours_names[@]}")
  [ "$run" -le "$link_curl_runs" ] && order+=(lcurl)
  for who in "${order[@]}"; do
    start_relay "$rtt_ms" "$rate_mbit" "$who-$run" "$link_port"
    case $who in
      lours | louts*)
        local setting=${transfer_settings[0]}
        [ "$who" = lours ] || setting=${transfer_settings[${who#louts}]}
        [ "$setting" != - ] || setting=
        measure "$who" env CINDERMARK_TRANSFERS="$setting" "$update" -servidor "$relay_origin" -pasta "$work/jogo" -chave "$key" -json "${update_link_args[@]}" >"$work/link.json"
        grep -q '"fase":"pronto"' "$work/link.json" || { echo "cindermark-update failed on the slow link:" >&2; tail -5 "$work/link.json" >&2; exit 1; } ;;
      laria)
        measure laria aria2c -q -j "$connections" -x 1 -s 1 --ca-certificate="$SSL_CERT_FILE" --file-allocation=none \
          --allow-overwrite=true --auto-file-renaming=false --max-tries=1 -i "$work/aria2.input" ;;
      lcurl)
        measure lcurl curl -sS --fail --cacert "$SSL_CERT_FILE" --create-dirs --config "$work/curl-link.config" ;;
    esac
    eval "relay_cpu_$who+=($(cpu_of "$relay_pid"))"
    stop_relay
    relay_lines+=("$(printf '%-5s run %s: %s' "$who" "$run" "$(tail -1 "$work/relay-$who-$run.log")")")
    rm -rf "$work/jogo" "$work/aria2" "$work/curl"; sync
  done
done

local ours aria curl_l cours caria peak_l
ours=$(median "${wall_lours[@]}"); aria=$(median "${wall_laria[@]}"); curl_l=$(median "${wall_lcurl[@]}")
cours=$(median "${cpu_lours[@]}"); caria=$(median "${cpu_laria[@]}")
peak_l=$(printf '%s\n' "${rss_lours[@]}" | sort -n | tail -1)
local floor
floor=$(echo "$total_bytes * 8 / ($rate_mbit * 1000000)" | bc -l)

echo
printf 'slow link: bench/latency_relay in front of nginx, %s ms round trip, %s Mbit/s each way; %s runs; medians\n' "$rtt_ms" "$rate_mbit" "$link_runs"
printf '  relay with no limits, %s connections: %.0f Mbit/s, relay CPU %.0f %% of one core\n' "$connections" "$open_mbit" "$open_cpu"
# The relay accepts at once and adds the handshake's round trip to the first bytes sent instead.
printf '  one small request: TLS done %.0f ms, first byte %.0f ms (a real link: 2 and 3 round trips; TCP connected locally in %.1f ms)\n' \
  "$(echo "$t_tls * 1000" | bc -l)" "$(echo "$t_first * 1000" | bc -l)" "$(echo "$t_connect * 1000" | bc -l)"
printf '  one connection, %s: %.1f Mbit/s; %s connections, the four large files: %.1f Mbit/s (each includes its connections'"'"' set-up)\n' \
  "$large" "$first_mbit" "$connections" "$shared_mbit"
printf '  the release at the full rate would take %.1f s\n' "$floor"
printf 'download over the slow link: cindermark-update %.2f s, aria2c -j%s -x1 %.2f s, curl one file after another %.2f s\n' "$ours" "$connections" "$aria" "$curl_l"
local vs_curl=-
[ "${#wall_lcurl[@]}" -eq 0 ] || vs_curl=$(ratio "$ours" "$curl_l")
printf '  ratio vs aria2c: %s (goal <= 1.0); vs the link limit: %s (goal <= 1.05); vs curl (%s runs): %s; CPU seconds %.2f vs aria2c %.2f\n' \
  "$(ratio "$ours" "$aria")" "$(ratio "$ours" "$floor")" "${#wall_lcurl[@]}" "$vs_curl" "$cours" "$caria"
for k in "${!ours_names[@]}"; do
  local name=${ours_names[$k]} w c r
  eval "w=\$(median \"\${wall_$name[@]}\"); c=\$(median \"\${cpu_$name[@]}\"); r=\$(printf '%s\n' \"\${rss_$name[@]}\" | sort -n | tail -1)"
  printf '  transfers %-6s %.2f s: vs aria2c %s, vs the link limit %s; CPU seconds %.2f; peak RSS %.1f MiB\n' \
    "${transfer_settings[$k]}" "$w" "$(ratio "$w" "$aria")" "$(ratio "$w" "$floor")" "$c" "$(echo "$r / 1024" | bc -l)"
  [ "$k" -eq 0 ] || eval "row \"download, ${rtt_ms} ms, transfers ${transfer_settings[$k]} (s)\" \"$w\" \"link limit $(printf '%.1f' "$floor")\" \"$(ratio "$w" "$floor")\" \"<= 1.05\" \"\$(loads \"\${load_$name[@]}\")\""
done
printf '  link use: cindermark-update %.0f %%, aria2c %.0f %%; relay CPU seconds: cindermark-update %s | aria2c %s | curl %s\n' \
  "$(echo "100 * $floor / $ours" | bc -l)" "$(echo "100 * $floor / $aria" | bc -l)" "${relay_cpu_lours[*]}" "${relay_cpu_laria[*]}" "${relay_cpu_lcurl[*]}"
printf '  what the relay saw (lours: cindermark-update, louts<k>: its other settings, laria: aria2c, lcurl: curl):\n'
printf '    %s\n' "${relay_lines[@]}"
printf 'peak resident memory of cindermark-update during the download over the slow link: %.1f MiB (goal <= 48 MiB)\n' "$(echo "$peak_l / 1024" | bc -l)"
printf 'all runs, wall seconds: cindermark-update %s | aria2c %s | curl %s\n' "${wall_lours[*]}" "${wall_laria[*]}" "${wall_lcurl[*]}"
row "relay at the cap, $connections connections (Mbit/s)" "$(printf '%.0f' "$shared_mbit")" "1 connection $(printf '%.0f' "$first_mbit")" "-" "~ $rate_mbit" "$open_load"
row "relay alone, no limits (Mbit/s)" "$(printf '%.0f' "$open_mbit")" "relay CPU $(printf '%.0f' "$open_cpu") %" "-" ">> $rate_mbit" "$open_load"
row "download, ${rtt_ms} ms ${rate_mbit} Mbit/s (s)" "$ours" "aria2c -j$connections $aria" "$(ratio "$ours" "$aria")" "<= 1.0" "$(loads "${load_lours[@]}" "${load_laria[@]}")"
row "download, ${rtt_ms} ms ${rate_mbit} Mbit/s (s)" "$ours" "link limit $(printf '%.1f' "$floor")" "$(ratio "$ours" "$floor")" "<= 1.05" "$(loads "${load_lours[@]}")"
[ "${#wall_lcurl[@]}" -eq 0 ] || row "download, ${rtt_ms} ms ${rate_mbit} Mbit/s (s)" "$ours" "curl serial $curl_l" "$(ratio "$ours" "$curl_l")" "report" "$(loads "${load_lours[@]}" "${load_lcurl[@]}")"
row "peak RSS, ${rtt_ms} ms link (MiB)" "$(printf '%.1f' "$(echo "$peak_l / 1024" | bc -l)")" "-" "-" "<= 48" "$(loads "${load_lours[@]}")"
}

# The speed cap: the whole release on loopback under -limite-velocidade, the bytes in by each progress
# line's time (100 ms apart at most), and the rate over every 10 s window that starts 2 s or more after
# the first byte, windows 0.5 s apart: the highest and lowest against the cap.
cap_bench() {
prepare_release
local cap=${CM_BENCH_CAP:-40M} cap_load
cap_load=$(cut -d" " -f1 /proc/loadavg)
rm -rf "$work/jogo"; sync
step "Capped download at $cap"
python3 - "$update" "$origin" "$work/jogo" "$key" "$cap" >"$work/cap.txt" <<'PY'
import json, subprocess, sys, time
update, origin, folder, key, cap = sys.argv[1:]
start = time.monotonic()
run = subprocess.Popen([update, "-servidor", origin, "-pasta", folder, "-chave", key, "-json", "-limite-velocidade", cap],
                       stdout=subprocess.PIPE, text=True)
for line in run.stdout:
    notice = json.loads(line)
    if notice.get("fase") == "baixando":
        print("%.3f %d" % (time.monotonic() - start, notice["feito"]))
sys.exit(run.wait())
PY
python3 - "$work/cap.txt" "$cap" <<'PY'
import bisect, sys
points = [tuple(map(float, line.split())) for line in open(sys.argv[1])]
cap = sys.argv[2]
rate = float(cap[:-1]) * {"K": 1e3, "M": 1e6, "G": 1e9}[cap[-1]] if cap[-1] in "KMG" else float(cap)
times = [t for t, _ in points]
def done(t):
    return points[max(bisect.bisect_right(times, t) - 1, 0)][1]
first, last = times[0], times[-1]
rates = []
t = first + 2
while t + 10 <= last:
    rates.append((done(t + 10) - done(t)) / 10)
    t += 0.5
print("capped download at %s: %.1f s of transfer, %d windows of 10 s; highest %.2f MB/s (%.3f of the cap), lowest %.2f MB/s (%.3f)"
      % (cap, last - first, len(rates), max(rates) / 1e6, max(rates) / rate, min(rates) / 1e6, min(rates) / rate))
print("%s %.3f %.3f" % (cap, max(rates) / rate, min(rates) / rate), file=open(sys.argv[1] + ".ratio", "w"))
PY
local c hi lo
read -r c hi lo <"$work/cap.txt.ratio"
row "speed cap $c, highest 10 s window / cap" "$hi" "lowest $lo" "-" "<= 1.05" "$cap_load"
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
  "$client_release" -chave-privada "$work/release.pem" -pasta "$rsrc" -versao resume -principal bin/Cindermark -segmento linux-amd64 -saida "$work/release-resume" -sem-delta >&2
  local rorigin
  rorigin=$(CM_NGINX_ACCESS_LOG=1 cm_nginx_start "$work/nginx-resume" "$work/release-resume" /client/linux-amd64)
  export SSL_CERT_FILE=$work/nginx-resume/ca.pem
  unset HTTPS_PROXY https_proxy ALL_PROXY all_proxy VESPRA_SERVIDOR
  local partial=$work/jogo-resume/data/grande.pak.baixando
  step "Resume: interrupting at 50 % of $size bytes"
  local resume_load
  resume_load=$(cut -d" " -f1 /proc/loadavg)
  "$update" -servidor "$rorigin" -pasta "$work/jogo-resume" -chave "$key" -json >/dev/null 2>"$work/resume-first.log" &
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
  # Stopped before its log is read: nginx logs a response when it ends.
  cm_nginx_stop "$work/nginx-resume" || true
  # "GET <path> HTTP/1.1" <status> <body bytes> for the large file, in the order served.
  mapfile -t sent < <(grep -o '"GET /client/linux-amd64/data/grande.pak HTTP/1.1" [0-9]* [0-9]*' "$work/nginx-resume/access.log" | awk '{ print $4 " " $5 }')
  [ "${#sent[@]}" -eq 2 ] || { echo "resume: expected two responses for the file, got: ${sent[*]}" >&2; exit 1; }
  local first=${sent[0]#* } second=${sent[1]#* } second_status=${sent[1]% *}
  echo
  printf 'resume after SIGKILL at %.1f %% of a 1 GiB file: the second run got %s bytes (status %s) for the %s still missing\n' \
    "$(echo "100 * $kept / $size" | bc -l)" "$second" "$second_status" "$((size - kept))"
  printf '  re-fetched / remaining: %s (goal <= 1.01); all bytes sent / file size: %s; sent but lost at the kill: %s bytes\n' \
    "$(ratio "$second" "$((size - kept))")" "$(ratio "$((first + second))" "$size")" "$((first - kept))"
  row "resume: bytes re-fetched / missing" "$second" "missing $((size - kept))" "$(ratio "$second" "$((size - kept))")" "<= 1.01" "$resume_load"
}

for part in $parts; do
  "${part}_bench"
done
print_table
