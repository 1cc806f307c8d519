#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset: clang 19, ASan, UBSan, coverage) and runs each for a
# short fixed time, starting from its seed corpus in fuzz/corpus/<target>. Fails on any crash, time-out,
# leak or sanitizer report; the input that caused it is kept in build/fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh [seconds per target] [target...]
#
# Debian 12's default clang 14 and clang 15/16 report a concepts level that leaves libstdc++ 12's
# <expected> empty, so the fuzzers need clang 19.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(fuzz_manifest fuzz_signature fuzz_paths fuzz_status fuzz_options fuzz_quote)
fi

packages=(clang-19 libclang-rt-19-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "installing: ${missing[*]}" >&2
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build=build/fuzz
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=()
for t in "${targets[@]}"; do
  # libFuzzer adds what it finds to the first corpus folder: a scratch copy, so the seeds stay as they are.
  work=$build/corpus/$t
  artifacts=$build/artifacts/$t
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
    -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "fuzz/$t.dict" ] && flags+=(-dict="fuzz/$t.dict")
  printf '\n--> %s for %ss\n' "$t" "$seconds"
  log=$build/$t.log
  if "$build/fuzz/$t" "${flags[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  else
    tail -n 60 "$log"
    echo "FAILED: $t (log $log, inputs in $artifacts/)" >&2
    failed+=("$t")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzers that failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzers: all passed"
