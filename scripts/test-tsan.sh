#!/usr/bin/env bash
# The threaded parts under ThreadSanitizer: the controller's threads (the update task, the play task and
# the event handlers share two atomic cells and nothing else), the updater's parallel transfers
# (worker threads that share one counter with the run's thread, and the HTTPS client's pool; a delta's
# chunk fetches, which hand their chunks to the writing thread through a bounded window; the one pool
# of transfer jobs and its limit; the speed cap and pause that every request shares; the mirror set), and the
# comparison's hashing pool (workers that share a job index and a byte count with the run's thread).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$(nproc)" --target controller_test update_transfers_test update_server_test transfer_scheduler_test net_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build/tsan -R '^(Controller|ParallelTransfers|RangedLastFile|MirroredTransfers|TransferScheduler|Flow|FlowOverTls|TokenBucket)\.|^UpdateServer\.FullCheck' --output-on-failure
