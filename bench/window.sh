#!/usr/bin/env bash
# Start-up of the launcher's window against a bare WebKitGTK window, side by side in one run on one
# virtual display: the time from starting the program until its artwork area is painted on the
# screen, and the memory (PSS and RSS) of the program with the web view's processes once it has
# settled. The bare window is shown at once with a plain page of the same size whose artwork area
# is one golden block; the launcher starts with an unreachable server, so only its window is timed.
#
# The runs alternate between the two programs, so a change of load on the machine hits both alike.
# Each figure is the median of CM_BENCH_RUNS runs (default 10).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${CM_BENCH_RUNS:-10}
build=${CM_BENCH_BUILD:-$root/build/bench-release}

step() { printf '==> %s\n' "$*" >&2; }

cd "$root"
step "Release build in $build"
cmake --preset release -B "$build" -DCINDERMARK_TEST_LAUNCHER=ON -DCMAKE_CXX_FLAGS="-Wno-error=restrict" >/dev/null
cmake --build "$build" --target CindermarkLauncher-test window_bare window_probe -j "${CM_BENCH_JOBS:-2}" >/dev/null
launcher=$build/src/launcher/CindermarkLauncher-test
bare=$build/bench/window_bare
probe=$build/bench/window_probe

source "$root/scripts/lib/launcher-xvfb.sh"
work=$(mktemp -d)
cleanup() {
  cm_xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
cm_xvfb_start
# Each program keeps its web view's data in a folder of its own, empty at every run, and no
# accessibility bus is looked for. GStreamer's registry of plug-ins is kept warm between runs, as it
# is on a player's machine after the first start of anything that plays media.
export NO_AT_BRIDGE=1
export GST_REGISTRY=$work/gstreamer-registry.bin

one() {
  local kind=$1 i=$2 out
  rm -rf "$work/home" && mkdir -p "$work/home" "$work/jogo"
  if [ "$kind" = launcher ]; then
    out=$(XDG_DATA_HOME=$work/home XDG_CACHE_HOME=$work/home "$probe" "$launcher" --servidor https://127.0.0.1:9 --pasta "$work/jogo" 2>/dev/null)
  else
    out=$(XDG_DATA_HOME=$work/home XDG_CACHE_HOME=$work/home "$probe" "$bare" 2>/dev/null)
  fi
  echo "$kind $i $out" >>"$work/results"
  echo "$kind $i $out" >&2
}

step "One run of each to warm the caches, not counted"
one bare 0
one launcher 0
: >"$work/results"

step "$runs runs of each, alternating; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq 1 "$runs"); do
  one bare "$i"
  one launcher "$i"
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { grep "^$1 " "$work/results" | sed -n "s/.* $2=\([-0-9]*\).*/\1/p"; }

bare_shown=$(field bare shown_ms | median)
launcher_shown=$(field launcher shown_ms | median)
bare_ms=$(field bare painted_ms | median)
launcher_ms=$(field launcher painted_ms | median)
bare_pss=$(field bare pss_kib | median)
launcher_pss=$(field launcher pss_kib | median)
bare_rss=$(field bare rss_kib | median)
launcher_rss=$(field launcher rss_kib | median)

echo
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-34s %10s %10s %8s\n' "" "launcher" "bare" "ratio"
printf '%-34s %10s %10s\n' "start to window on screen (ms)" "$launcher_shown" "$bare_shown"
printf '%-34s %10s %10s %8s\n' "start to artwork painted (ms)" "$launcher_ms" "$bare_ms" "$(echo "scale=2; $launcher_ms / $bare_ms" | bc)"
printf '%-34s %10s %10s %8s\n' "memory, PSS of all processes (MiB)" "$((launcher_pss / 1024))" "$((bare_pss / 1024))" "$(echo "scale=2; $launcher_pss / $bare_pss" | bc)"
printf '%-34s %10s %10s %8s\n' "memory, RSS of all processes (MiB)" "$((launcher_rss / 1024))" "$((bare_rss / 1024))" "$(echo "scale=2; $launcher_rss / $bare_rss" | bc)"
echo "goal: start to artwork painted at most 1.15 x the bare window's"
