#!/usr/bin/env bash
# The controller's threads under ThreadSanitizer: the update task, the play task and the event
# handlers share two atomic cells and nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$(nproc)" --target controller_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build/tsan -R '^Controller\.' --output-on-failure
