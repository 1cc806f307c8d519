#!/usr/bin/env bash
# Fails when a C++ source tracked by git differs from what clang-format makes of it (.clang-format at
# the root). One pinned version, so that every machine judges alike. `--fix` rewrites the files instead.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-14
mode=(--dry-run --Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc' | grep -v '^node_modules/')
"$formatter" "${mode[@]}" "${files[@]}"
echo "format: ${#files[@]} files checked"
