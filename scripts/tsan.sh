#!/usr/bin/env bash
# Builds a ThreadSanitizer tree (build-tsan/) and runs the concurrency tests (names containing "Concurren")
# in it. Not part of scripts/test.sh: the instrumented build is slow.
# Extra arguments are passed to ctest (for example -R JobStoreConcurrency).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELSA_TSAN_BUILD_DIR:-$root/build-tsan}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELSA_TSAN=ON -DKELSA_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
export KELSA_OCR_PYTHON=/usr/bin/python3 NO_COLOR=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd "$build"
if [ $# -gt 0 ]; then
  ctest --output-on-failure --timeout 900 "$@"
else
  ctest --output-on-failure --timeout 900 -R 'Concurren'
fi
