#!/usr/bin/env bash
# The quick check of the edit–test loop, not the test run: builds the C++
# unit test programs (and the harness they drive) in build/, without a
# sanitizer, and runs the unit tests (label gtest_). Arguments go to ctest
# instead, for example -R JobStore or -L gtest_store.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELSA_BUILD_DIR:-$root/build}
KELSA_WEB_BUILT=1 KELSA_TARGETS=kelsa_unit_tests "$root/scripts/build.sh" -DKELSA_UNIT_TESTS=ON
export KELSA_OCR_PYTHON=/usr/bin/python3 NO_COLOR=1
cd "$build"
if [ $# -eq 0 ]; then set -- -L gtest_; fi
ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@"
