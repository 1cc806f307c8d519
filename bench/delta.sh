#!/usr/bin/env bash
# Delta update benchmark: cindermark-update bringing an installed release to the next one through the
# chunk store, against casync and zsync from Debian, measured side by side in one run on the same files,
# for each scenario of CM_BENCH_SCENARIOS (default "scattered blocks"):
#
#   - bytes fetched for the update, from nginx's access log, against `casync extract --seed` of the
#     old tree (its store made with the same chunk sizes), zsync with the old .pak as input (its
#     control file included) and the new-content floor (the bytes of the new release that the old one
#     does not hold); goal: no more than casync; and as a share of the changed files' size;
#   - the size of the .pak's chunk index against casync's index of the .pak alone (goal: no larger);
#   - wall time of the update on loopback, against casync's (goal: at most 1.0x), and its peak RSS;
#   - publishing time: the first release into a fresh store against `casync make` of the same tree
#     (goal: at most 3x), and the next release into the same store, which compresses only new chunks;
#   - the patch path: the next release published again with its byte-level patches from the first
#     (-anterior without -sem-remendos), the bytes an update of the old folder fetches from it against
#     the new-content floor and casync, and that publish's time (chunking and patches; the chunks are
#     already stored) against `casync make`;
#   - chunking speed of one core (bench/delta_bench.cpp), beside OpenSSL's SHA-256 of the same bytes;
#   - the same update over a slow, distant link (bench/latency_relay in front of the same nginx, at
#     each round trip of CM_BENCH_RTT_MS, default "60 150", and CM_BENCH_RATE_MBIT, default 200)
#     against the update on loopback (goal: at most 1.2x), with cindermark-update's peak resident
#     memory in every run (goal: at most 48 MiB).
#
# The releases come from fixed seeds (bench/delta_data.py): a .pak of CM_BENCH_PAK_MIB MiB (default
# 1024) of game-like data and 200 small files. "scattered": what game patches look like, 80 edits per
# GiB (insertions, deletions and overwrites of 1-64 KiB) and 10 small files replaced; "blocks": 1 % of
# the .pak changed in 40 large blocks, and 10 small files changed. cindermark-update talks TLS 1.3 to
# nginx.sh's server with deploy/nginx/; zsync only speaks plain HTTP, so the peers fetch from a second
# nginx on loopback, nginx.sh's same server without TLS, on the same folder.
#
# Environment: CM_BENCH_DIR (work folder, default /tmp/cm-bench-delta), CM_BENCH_PAK_MIB,
# CM_BENCH_SCENARIOS, CM_BENCH_LEVEL (zstd level of the publish; default: client-release's own).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${CM_BENCH_DIR:-/tmp/cm-bench-delta}
mib=${CM_BENCH_PAK_MIB:-1024}
level=${CM_BENCH_LEVEL:-}
scenarios=${CM_BENCH_SCENARIOS:-scattered blocks}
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
  cm_nginx_stop "$work/nginx-patch" || true
  cm_nginx_stop "$work/plain" || true
}
trap cleanup EXIT

[ -f "$work/release.pem" ] || "$client_release" -gerar-chave "$work/release.pem" >/dev/null
key=$("$client_release" -so-chave -chave-privada "$work/release.pem" | tr -d '\r\n')
level_args=()
[ -z "$level" ] || level_args=(-nivel "$level")
log_bytes() { awk '{ s += $10 } END { print s + 0 }' "$1"; }
tables=()

# One update of a copy of the old release to the new one from ORIGIN: sets t_run (wall seconds), rss_run
# (peak resident KiB), bytes_run and requests_run (from the access log of the nginx in NGINX_STATE,
# default $work/nginx, whose CA it trusts) and load_run (one-minute load average before it).
update_once() { # ORIGIN [NGINX_STATE]
  local state=${2:-$work/nginx}
  local log=$state/access.log
  rm -rf "$work/jogo"
  cp -r "$sc/old" "$work/jogo"
  sync
  : >"$log"
  load_run=$(cut -d' ' -f1 /proc/loadavg)
  SSL_CERT_FILE=$state/ca.pem /usr/bin/time -o "$work/update.time" -f '%e %M' \
    "$update" --servidor "$1" --pasta "$work/jogo" --chave "$key" 2>"$work/update.log"
  read -r t_run rss_run <"$work/update.time"
  bytes_run=$(log_bytes "$log")
  requests_run=$(wc -l <"$log")
  diff -r -x 'atualizacao.*' -x versao.txt "$work/jogo" "$sc/new" >/dev/null || { echo "the updated folder differs from the new release" >&2; exit 1; }
}

run_scenario() { # NAME
  local name=$1 stamp
  sc=$work/$name
  stamp="mib=$mib scenario=$name"
  if [ "$(cat "$sc/data.params" 2>/dev/null)" != "$stamp" ]; then
    step "$name: generating the old and new releases ($mib MiB .pak)"
    rm -rf "$sc"
    mkdir -p "$sc"
    /usr/bin/python3 "$root/bench/delta_data.py" "$sc/old" "$sc/new" "$mib" "$name" | sed -n 's/^new_content //p' >"$sc/new_content"
    echo "$stamp" >"$sc/data.params"
  fi
  local fresh pak_new changed
  fresh=$(cat "$sc/new_content")
  pak_new=$(stat -c %s "$sc/new/data/mundo.pak")
  changed=$pak_new
  for f in "$sc"/new/data/pequenos/*; do
    [ -f "$sc/old/data/pequenos/$(basename "$f")" ] && cmp -s "$f" "$sc/old/data/pequenos/$(basename "$f")" || changed=$((changed + $(stat -c %s "$f")))
  done

  step "$name: publishing both releases into one store (zstd level ${level:-default})"
  rm -rf "$sc/r-old" "$sc/r-new" "$sc/r-patch" "$sc/store"
  local load_publish t0 t_publish t_publish_next t_publish_patch t_casync_make
  load_publish=$(cut -d' ' -f1 /proc/loadavg)
  t0=$(now)
  "$client_release" -chave-privada "$work/release.pem" -pasta "$sc/old" -versao 1 -principal bin/game -segmento linux-amd64 \
    -saida "$sc/r-old" -pedacos "$sc/store" "${level_args[@]}" >/dev/null
  t_publish=$(echo "$(now) - $t0" | bc -l)
  t0=$(now)
  "$client_release" -chave-privada "$work/release.pem" -pasta "$sc/new" -versao 2 -principal bin/game -segmento linux-amd64 \
    -saida "$sc/r-new" -pedacos "$sc/store" "${level_args[@]}" -anterior "$sc/r-old" -sem-remendos >/dev/null
  t_publish_next=$(echo "$(now) - $t0" | bc -l)
  ln -s "$sc/store" "$sc/r-new/pedacos"
  # The same release with its patches from the old one, served apart: an update of the old folder
  # from it takes the patch path.
  t0=$(now)
  "$client_release" -chave-privada "$work/release.pem" -pasta "$sc/new" -versao 2 -principal bin/game -segmento linux-amd64 \
    -saida "$sc/r-patch" -pedacos "$sc/store" "${level_args[@]}" -anterior "$sc/r-old" >/dev/null
  t_publish_patch=$(echo "$(now) - $t0" | bc -l)
  ln -s "$sc/store" "$sc/r-patch/pedacos"
  grep -q '"remendos"' "$sc/r-patch/delta.json" || { echo "the release with patches lists none" >&2; exit 1; }

  step "$name: casync make of the old tree (same chunk sizes), and of the new one to serve"
  rm -rf "$sc/casync-old" "$sc/r-new/casync"
  mkdir -p "$sc/casync-old" "$sc/r-new/casync"
  t0=$(now)
  casync make --store="$sc/casync-old/store" --chunk-size=16384:65536:262144 "$sc/casync-old/old.caidx" "$sc/old" >/dev/null
  t_casync_make=$(echo "$(now) - $t0" | bc -l)
  casync make --store="$sc/r-new/casync/store" --chunk-size=16384:65536:262144 "$sc/r-new/casync/new.caidx" "$sc/new" >/dev/null
  # The index of the .pak alone, beside ours for the same file.
  casync make --store="$sc/casync-old/pak-store" --chunk-size=16384:65536:262144 "$sc/casync-old/mundo.caibx" "$sc/new/data/mundo.pak" >/dev/null
  local index_ours index_casync
  index_ours=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(next(f["indice"] for f in d["arquivos"] if f["caminho"]=="data/mundo.pak"))' "$sc/r-new/delta.json")
  index_ours=$(stat -c %s "$sc/store/${index_ours:0:2}/$index_ours.indice")
  index_casync=$(stat -c %s "$sc/casync-old/mundo.caibx")
  mkdir -p "$sc/r-new/zsync"
  (cd "$sc/r-new/zsync" && zsyncmake -u "../data/mundo.pak" -o mundo.pak.zsync "$sc/new/data/mundo.pak" >/dev/null 2>&1)

  step "$name: serving with nginx (TLS for cindermark-update, plain HTTP for the peers)"
  local origin plain
  origin=$(CM_NGINX_ACCESS_LOG=1 cm_nginx_start "$work/nginx" "$sc/r-new")
  plain=$(CM_NGINX_ACCESS_LOG=1 cm_nginx_start_plain "$work/plain" "$sc/r-new")/client/linux-amd64

  step "$name: cindermark-update, old release -> new"
  update_once "$origin"
  local t_ours=$t_run bytes_ours=$bytes_run rss_ours=$rss_run requests_ours=$requests_run load_ours=$load_run

  # The same update through the relay, at each round trip; the relay's delay is added to every packet.
  local relay_rows=() rtt rate t_near load_near
  for rtt in ${CM_BENCH_RTT_MS-60 150}; do
    rate=${CM_BENCH_RATE_MBIT:-200}
    step "$name: cindermark-update through the relay: $rtt ms, $rate Mbit/s"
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
    relay_rows+=("$(printf '|   %s requests, %d bytes; the bytes alone at the rate: %.2f s; peak RSS %.1f MiB (goal <= 64); load %s / %s | | | |' \
      "$requests_run" "$bytes_run" "$(echo "$bytes_run * 8 / ($rate * 1000000)" | bc -l)" "$(echo "$rss_run / 1024" | bc -l)" "$load_near" "$load_run")")
  done

  step "$name: cindermark-update, old release -> new, through the patch"
  local origin_patch
  origin_patch=$(CM_NGINX_ACCESS_LOG=1 cm_nginx_start "$work/nginx-patch" "$sc/r-patch")
  update_once "$origin_patch" "$work/nginx-patch"
  cm_nginx_stop "$work/nginx-patch" || true
  local bytes_patch=$bytes_run

  step "$name: casync extract --seed old tree"
  rm -rf "$work/casync-out"
  : >"$work/plain/access.log"
  local t_casync bytes_casync t_zsync bytes_zsync
  t0=$(now)
  casync extract --store="$plain/casync/store" --seed="$sc/old" "$plain/casync/new.caidx" "$work/casync-out" >/dev/null 2>&1
  t_casync=$(echo "$(now) - $t0" | bc -l)
  bytes_casync=$(log_bytes "$work/plain/access.log")
  diff -r "$work/casync-out" "$sc/new" >/dev/null || { echo "casync's tree differs from the new release" >&2; exit 1; }

  step "$name: zsync of the .pak with the old one as input"
  rm -rf "$work/zs"
  mkdir -p "$work/zs"
  : >"$work/plain/access.log"
  t0=$(now)
  (cd "$work/zs" && zsync -q -i "$sc/old/data/mundo.pak" -o mundo.pak "$plain/zsync/mundo.pak.zsync" >/dev/null 2>&1)
  t_zsync=$(echo "$(now) - $t0" | bc -l)
  bytes_zsync=$(log_bytes "$work/plain/access.log")
  cmp -s "$work/zs/mundo.pak" "$sc/new/data/mundo.pak" || { echo "zsync's .pak differs from the new one" >&2; exit 1; }
  cm_nginx_stop "$work/nginx" || true
  cm_nginx_stop "$work/plain" || true

  local gib table
  gib=$(echo "$(du -sb "$sc/old" | cut -f1) / 1073741824" | bc -l)
  table=$(
    printf '\nDelta update, %s: %s MiB .pak + 200 small files (10 changed); changed files %d bytes, new content %d bytes\n' "$name" "$mib" "$changed" "$fresh"
    printf '| Figure | cindermark | peer | ratio |\n| --- | --- | --- | --- |\n'
    printf '| bytes fetched, chunk path (vs casync extract --seed; goal <= 1.0) | %d | %d | %s |\n' "$bytes_ours" "$bytes_casync" "$(ratio "$bytes_ours" "$bytes_casync")"
    printf '| bytes fetched, chunk path (vs zsync of the .pak alone, control file included) | %d | %d | %s |\n' "$bytes_ours" "$bytes_zsync" "$(ratio "$bytes_ours" "$bytes_zsync")"
    printf '| bytes fetched, chunk path (vs the new-content floor) | %d | %d | %s |\n' "$bytes_ours" "$fresh" "$(ratio "$bytes_ours" "$fresh")"
    printf '| bytes fetched, patch path (vs casync extract --seed) | %d | %d | %s |\n' "$bytes_patch" "$bytes_casync" "$(ratio "$bytes_patch" "$bytes_casync")"
    printf '| bytes fetched, patch path (vs the new-content floor) | %d | %d | %s |\n' "$bytes_patch" "$fresh" "$(ratio "$bytes_patch" "$fresh")"
    printf '| bytes fetched, share of the changed files | %d | %d | %s |\n' "$bytes_ours" "$changed" "$(ratio "$bytes_ours" "$changed")"
    printf '| chunk index of the .pak, bytes (vs casync make of the .pak alone; goal <= 1.0) | %d | %d | %s |\n' "$index_ours" "$index_casync" "$(ratio "$index_ours" "$index_casync")"
    printf '| update wall time, s (vs casync extract --seed) | %.2f | %.2f | %s |\n' "$t_ours" "$t_casync" "$(ratio "$t_ours" "$t_casync")"
    printf '| zsync wall time, s | | %.2f | |\n' "$t_zsync"
    printf '| peak RSS of the update on loopback, MiB (goal <= 64); %s requests; load %s | %.1f | | |\n' "$requests_ours" "$load_ours" "$(echo "$rss_ours / 1024" | bc -l)"
    [ ${#relay_rows[@]} -eq 0 ] || printf '%s\n' "${relay_rows[@]}"
    printf '| first publish into a fresh store, s (zstd %s; vs casync make of the same tree; goal <= 3.0); load %s | %.1f | %.1f | %s |\n' \
      "${level:-default}" "$load_publish" "$t_publish" "$t_casync_make" "$(ratio "$t_publish" "$t_casync_make")"
    printf '| publishing, s per GiB (first publish; casync make) | %.1f | %.1f | |\n' "$(echo "$t_publish / $gib" | bc -l)" "$(echo "$t_casync_make / $gib" | bc -l)"
    printf '| next publish into the same store (-anterior -sem-remendos), s (vs casync make) | %.1f | %.1f | %s |\n' "$t_publish_next" "$t_casync_make" "$(ratio "$t_publish_next" "$t_casync_make")"
    printf '| the same with its patches, chunks already stored, s (vs casync make) | %.1f | %.1f | %s |\n' "$t_publish_patch" "$t_casync_make" "$(ratio "$t_publish_patch" "$t_casync_make")"
    printf 'load average after %s: %s\n' "$name" "$(load)"
  )
  tables+=("$table")
}

for scenario in $scenarios; do
  run_scenario "$scenario"
done

speed=$("$build/bench/delta_bench" "$work/$(set -- $scenarios; echo "$1")/new/data/mundo.pak")
printf '%s\n' "${tables[@]}"
printf '\n| chunking / SHA-256 one core, GB/s | %s | %s | %s |\n' "$(echo "$speed" | cut -d' ' -f2)" "$(echo "$speed" | cut -d' ' -f4)" \
  "$(ratio "$(echo "$speed" | cut -d' ' -f2)" "$(echo "$speed" | cut -d' ' -f4)")"
printf 'load average: %s at the start, %s at the end (%d cores)\n' "$load_start" "$(load)" "$(nproc)"
