#!/usr/bin/env bash
# Builds a ThreadSanitizer tree (build-tsan/) and runs the concurrency tests
# (names containing "Concurren") in it. Extra arguments are passed to ctest
# instead (for example -R JobStoreConcurrency, or -L 'gtest_(engine|store)',
# which scripts/test.sh runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then set -- -R Concurren; fi
exec "$root/scripts/sanitized-tests.sh" thread "$@"
