#!/usr/bin/env bash
# The whole test run: set-up; the C++ layout check; pyflakes over the Python
# (scripts/lint-python.sh); the build, with compiler warnings as errors; every
# C++ and engine suite; clang-tidy over the C++ of src/, tests/, tools/, bench/
# and fuzz/; the C++ unit test programs under AddressSanitizer and UBSan, and
# the engine and store tests under ThreadSanitizer; the front-end lint and
# suites. A failing step fails the run and the others still run; each says how
# long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELSA_BUILD_DIR:-$root/build}
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $((SECONDS - start)) s"
}
# Set-up and build stop the run when they fail: nothing after them can run.
timed "set-up" "$root/scripts/setup.sh"
export KELSA_OCR_PYTHON=/usr/bin/python3 NO_COLOR=1 NO_AT_BRIDGE=1
status=0
step() {
  local name=$1 start=$SECONDS
  shift
  if ! "$@"; then
    echo "test.sh: $name failed"
    status=1
  fi
  echo "test.sh: $name took $((SECONDS - start)) s"
}
step "C++ layout" "$root/scripts/check-format.sh"
step "Python lint" "$root/scripts/lint-python.sh"
# The fuzz targets are built and run (about a minute each) with everything else;
# the benchmarks are built so that they keep compiling.
timed "build" "$root/scripts/build.sh" -DKELSA_FUZZ=ON -DKELSA_BENCH=ON -DKELSA_WERROR=ON
step "ctest" bash -c "cd '$build' && ctest --output-on-failure -j\"\$(nproc)\" --timeout 900"
step "clang-tidy" "$root/scripts/tidy.sh" "$build"
step "AddressSanitizer and UBSan" "$root/scripts/sanitized-tests.sh" address
step "ThreadSanitizer" env KELSA_SANITIZED_TARGETS="engine_tests store_tests" \
  "$root/scripts/sanitized-tests.sh" thread -L 'gtest_(engine|store)'
if [ -f "$root/web/package.json" ]; then
  step "front end" bash -c "cd '$root/web' && npm run lint --silent && npm test --silent && npm run test:browser --silent"
fi
exit $status
