#!/usr/bin/env bash
# The whole test run: set-up, build, every C++ and engine suite, the front-end lint and suites.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELSA_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
# The fuzz targets are built and run (about a minute each) with everything else;
# the benchmarks are built so that they keep compiling.
"$root/scripts/build.sh" -DKELSA_FUZZ=ON -DKELSA_BENCH=ON
export KELSA_OCR_PYTHON=/usr/bin/python3 NO_COLOR=1 NO_AT_BRIDGE=1
status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 900) || status=1
if [ -f "$root/web/package.json" ]; then
  (cd "$root/web" && npm run lint --silent && npm test --silent && npm run test:browser --silent) || status=1
fi
exit $status
