#!/usr/bin/env bash
# Delta update benchmark: cindermark-update bringing an installed release to the next one through the
# chunk store, against casync and zsync from Debian, measured side by side in one run on the same files:
#
#   - bytes fetched for the update, from nginx's access log, against `casync extract --seed` of the
#     old tree (its store made with the same chunk sizes) and, for the .pak alone, zsync with the old
#     .pak as input; and as a share of the changed files' size (goal: at most 5 %);
#   - wall time of the update on loopback, against casync's (goal: at most 1.0x);
#   - publishing time per GiB (client-release into a fresh store, against `casync make`);
#   - chunking speed of one core (bench/delta_bench.cpp), beside OpenSSL's SHA-256 of the same bytes;
#   - the same update over a slow, distant link (bench/latency_relay in front of the same nginx, at
#     each round trip of CM_BENCH_RTT_MS, default "60 150", and CM_BENCH_RATE_MBIT, default 200)
#     against the update on loopback (goal: at most 1.2x), with cindermark-update's peak resident
#     memory in every run (goal: at most 48 MiB).
#
# The releases come from fixed seeds (bench/delta_data.py): a .pak of CM_BENCH_PAK_MIB MiB (default
# 1024) of game-like data, changed in 40 places (1 % of its bytes: 20 insertions and 20 deletions of
# 1-64 KiB, the rest overwritten), and 200 small files of which 10 change. cindermark-update talks TLS
# 1.3 to nginx.sh's server with deploy/nginx/; zsync only speaks plain HTTP, so the peers fetch from a
# second nginx on loopback, nginx.sh's same server without TLS, on the same folder.
#
# Environment: CM_BENCH_DIR (work folder, default /tmp/cm-bench-delta), CM_BENCH_PAK_MIB, CM_BENCH_LEVEL
# (zstd level of the publish, default 19).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${CM_BENCH_DIR:-/tmp/cm-bench-delta}
mib=${CM_BENCH_PAK_MIB:-1024}
level=${CM_BENCH_LEVEL:-19}
build=$root/build/bench-release

step() { printf '==> %s\n' "$*" >&2; }
now() { date +%s.%N; }
ratio() { printf "%.3f" "$(echo "$1 / $2" | bc -l)"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

load_start=$(load)
cd "$root"
step "Release build in $build"
cmake --preset release -B "$build" -DCMAKE_CXX_FLAGS="-Wno-error=restrict" >/dev/null
# Through the machine's build lock when it has one (a shared machine builds one tree at a time).
builder=(cmake --build)
! command -v cm-build >/dev/null || builder=(cm-build)
"${builder[@]}" "$build" --target client-release cindermark-update delta_bench latency_relay -j "$(nproc)" >/dev/null
client_release=$build/tools/client-release/client-release
update=$build/tools/cindermark-update/cindermark-update

source "$root/scripts/lib/nginx.sh"
mkdir -p "$work"
relay_pid=""
cleanup() {
  [ -z "$relay_pid" ] || kill -TERM "$relay_pid" 2>/dev/null || true
  cm_nginx_stop "$work/nginx" || true
  cm_nginx_stop "$work/plain" || true
}
trap cleanup EXIT

stamp="mib=$mib"
if [ "$(cat "$work/data.params" 2>/dev/null)" != "$stamp" ]; then
  step "Generating the old and new releases ($mib MiB .pak)"
  rm -rf "$work/old" "$work/new"
  /usr/bin/python3 "$root/bench/delta_data.py" "$work/old" "$work/new" "$mib"
  echo "$stamp" >"$work/data.params"
fi
[ -f "$work/release.pem" ] || "$client_release" -gerar-chave "$work/release.pem" >/dev/null
key=$("$client_release" -so-chave -chave-privada "$work/release.pem" | tr -d '\r\n')

pak_new=$(stat -c %s "$work/new/data/mundo.pak")
changed=$pak_new
for f in "$work"/new/data/pequenos/*; do
  cmp -s "$f" "$work/old/data/pequenos/$(basename "$f")" || changed=$((changed + $(stat -c %s "$f")))
done

step "Publishing both releases into one store (zstd level $level)"
rm -rf "$work/r-old" "$work/r-new" "$work/store"
t0=$(now)
"$client_release" -chave-privada "$work/release.pem" -pasta "$work/old" -versao 1 -principal bin/game -segmento linux-amd64 \
  -saida "$work/r-old" -pedacos "$work/store" -nivel "$level" >/dev/null
t_publish=$(echo "$(now) - $t0" | bc -l)
"$client_release" -chave-privada "$work/release.pem" -pasta "$work/new" -versao 2 -principal bin/game -segmento linux-amd64 \
  -saida "$work/r-new" -pedacos "$work/store" -nivel "$level" -anterior "$work/r-old" >/dev/null
ln -s "$work/store" "$work/r-new/pedacos"
old_bytes=$(du -sb "$work/old" | cut -f1)

step "casync make (same chunk sizes)"
rm -rf "$work/r-new/casync"
mkdir -p "$work/r-new/casync"
t0=$(now)
casync make --store="$work/r-new/casync/store" --chunk-size=16384:65536:262144 "$work/r-new/casync/new.caidx" "$work/new" >/dev/null
t_casync_make=$(echo "$(now) - $t0" | bc -l)
mkdir -p "$work/r-new/zsync"
(cd "$work/r-new/zsync" && zsyncmake -u "../data/mundo.pak" -o mundo.pak.zsync "$work/new/data/mundo.pak" >/dev/null 2>&1)

step "Serving with nginx (TLS for cindermark-update, plain HTTP for the peers)"
origin=$(CM_NGINX_ACCESS_LOG=1 cm_nginx_start "$work/nginx" "$work/r-new")
plain=$(CM_NGINX_ACCESS_LOG=1 cm_nginx_start_plain "$work/plain" "$work/r-new")/client/linux-amd64

log_bytes() { awk '{ s += $10 } END { print s + 0 }' "$1"; }

# One update of a copy of the old release to the new one from ORIGIN: sets t_run (wall seconds), rss_run
# (peak resident KiB), bytes_run and requests_run (from nginx's access log) and load_run (one-minute load
# average before it).
update_once() { # ORIGIN
  rm -rf "$work/jogo"
  cp -r "$work/old" "$work/jogo"
  sync
  : >"$work/nginx/access.log"
  load_run=$(cut -d' ' -f1 /proc/loadavg)
  SSL_CERT_FILE=$work/nginx/ca.pem /usr/bin/time -o "$work/update.time" -f '%e %M' \
    "$update" --servidor "$1" --pasta "$work/jogo" --chave "$key" 2>"$work/update.log"
  read -r t_run rss_run <"$work/update.time"
  bytes_run=$(log_bytes "$work/nginx/access.log")
  requests_run=$(wc -l <"$work/nginx/access.log")
  diff -r -x 'atualizacao.*' -x versao.txt "$work/jogo" "$work/new" >/dev/null || { echo "the updated folder differs from the new release" >&2; exit 1; }
}

step "cindermark-update: old release -> new"
update_once "$origin"
t_ours=$t_run bytes_ours=$bytes_run rss_ours=$rss_run requests_ours=$requests_run load_ours=$load_run

# The same update through the relay, at each round trip; the relay's delay is added to every packet.
relay_rows=()
for rtt in ${CM_BENCH_RTT_MS:-60 150}; do
  rate=${CM_BENCH_RATE_MBIT:-200}
  step "cindermark-update through the relay: $rtt ms, $rate Mbit/s"
  "$build/bench/latency_relay" --upstream "${origin#https://}" --rtt-ms "$rtt" --rate-mbit "$rate" --listen-port 0 >"$work/relay.port" 2>"$work/relay.log" &
  relay_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$work/relay.port" ] && break
    sleep 0.02
  done
  # The loopback update again right before, so that both meet the same machine.
  update_once "$origin"
  t_near=$t_run load_near=$load_run
  update_once "https://127.0.0.1:$(cat "$work/relay.port")"
  kill -TERM "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
  # The link alone: the bytes at the rate, plus one round trip per request if they went one at a time.
  relay_rows+=("$(printf '| update through the relay, %s ms %s Mbit/s, s (vs the same update on loopback; goal <= 1.2) | %.2f | %.2f | %s |' \
    "$rtt" "$rate" "$t_run" "$t_near" "$(ratio "$t_run" "$t_near")")")
  relay_rows+=("$(printf '|   %s requests, %d bytes; the bytes alone at the rate: %.2f s; peak RSS %.1f MiB (goal <= 48); load %s / %s | | | |' \
    "$requests_run" "$bytes_run" "$(echo "$bytes_run * 8 / ($rate * 1000000)" | bc -l)" "$(echo "$rss_run / 1024" | bc -l)" "$load_near" "$load_run")")
done

step "casync extract --seed old tree"
rm -rf "$work/casync-out"
: >"$work/plain/access.log"
t0=$(now)
casync extract --store="$plain/casync/store" --seed="$work/old" "$plain/casync/new.caidx" "$work/casync-out" >/dev/null 2>&1
t_casync=$(echo "$(now) - $t0" | bc -l)
bytes_casync=$(log_bytes "$work/plain/access.log")
diff -r "$work/casync-out" "$work/new" >/dev/null || { echo "casync's tree differs from the new release" >&2; exit 1; }

step "zsync of the .pak with the old one as input"
rm -rf "$work/zs"
mkdir -p "$work/zs"
: >"$work/plain/access.log"
t0=$(now)
(cd "$work/zs" && zsync -q -i "$work/old/data/mundo.pak" -o mundo.pak "$plain/zsync/mundo.pak.zsync" >/dev/null 2>&1)
t_zsync=$(echo "$(now) - $t0" | bc -l)
bytes_zsync=$(log_bytes "$work/plain/access.log")
cmp -s "$work/zs/mundo.pak" "$work/new/data/mundo.pak" || { echo "zsync's .pak differs from the new one" >&2; exit 1; }

speed=$("$build/bench/delta_bench" "$work/new/data/mundo.pak")
gib=$(echo "$old_bytes / 1073741824" | bc -l)

printf '\nDelta update, %s MiB .pak + 200 small files (10 changed); changed files %d bytes\n' "$mib" "$changed"
printf '| Figure | cindermark | peer | ratio |\n| --- | --- | --- | --- |\n'
printf '| bytes fetched (vs casync) | %d | %d | %s |\n' "$bytes_ours" "$bytes_casync" "$(ratio "$bytes_ours" "$bytes_casync")"
printf '| bytes fetched, share of the changed files | %d | %d | %s |\n' "$bytes_ours" "$changed" "$(ratio "$bytes_ours" "$changed")"
printf '| bytes fetched for the .pak (zsync: .pak alone) | %d (whole update) | %d | %s |\n' "$bytes_ours" "$bytes_zsync" "$(ratio "$bytes_ours" "$bytes_zsync")"
printf '| update wall time, s (vs casync extract) | %.2f | %.2f | %s |\n' "$t_ours" "$t_casync" "$(ratio "$t_ours" "$t_casync")"
printf '| zsync wall time, s | | %.2f | |\n' "$t_zsync"
printf '| peak RSS of the update on loopback, MiB (goal <= 48); %s requests; load %s | %.1f | | |\n' "$requests_ours" "$load_ours" "$(echo "$rss_ours / 1024" | bc -l)"
printf '%s\n' "${relay_rows[@]}"
printf '| publishing, s per GiB (zstd %d; vs casync make) | %.1f | %.1f | %s |\n' "$level" "$(echo "$t_publish / $gib" | bc -l)" \
  "$(echo "$t_casync_make / $gib" | bc -l)" "$(ratio "$t_publish" "$t_casync_make")"
printf '| chunking / SHA-256 one core, GB/s | %s | %s | %s |\n' "$(echo "$speed" | cut -d' ' -f2)" "$(echo "$speed" | cut -d' ' -f4)" \
  "$(ratio "$(echo "$speed" | cut -d' ' -f2)" "$(echo "$speed" | cut -d' ' -f4)")"
printf 'load average: %s at the start, %s at the end (%d cores)\n' "$load_start" "$(load)" "$(nproc)"
