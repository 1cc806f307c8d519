#!/usr/bin/env bash
# Builds and runs every test: unit and integration tests under AddressSanitizer and UBSan, the
# threaded controller under ThreadSanitizer, the browser tests of the page, the release build, the
# fuzzers for a short while, and the Windows cross-build with its checks under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

# The page's browser tests drive Debian's Chromium through playwright-core; no browser is downloaded.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error

jobs=$(nproc)
step() { printf '\n==> %s\n' "$*"; }

step "source format (clang-format 14)"
bash scripts/check-format.sh

step "development build (ASan + UBSan)"
cmake --preset dev >/dev/null
cmake --build build/dev -j "$jobs"
step "tests"
ctest --test-dir build/dev --output-on-failure -j "$jobs"

step "Linux package: build, install, run under Xvfb, remove"
bash tests/e2e/deb_package.sh build/deb build/dev/artifacts/deb

for extra in scripts/test-tsan.sh scripts/fuzz.sh scripts/test-windows.sh; do
  if [ -f "$extra" ]; then
    step "$extra"
    bash "$extra"
  fi
done
step "all tests passed"
