#!/usr/bin/env bash
# Builds the front end (when present) and every C++ target into build/;
# its arguments go to CMake's configure. KELSA_TARGETS names the targets to
# build instead (scripts/run.sh: kelsa_run, the program alone).
# KELSA_WEB_BUILT=1 says the front end's bundle is built already (the test
# run builds it once for every lane that reads it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELSA_BUILD_DIR:-$root/build}
if [ -f "$root/web/package.json" ] && [ -z "${KELSA_WEB_BUILT:-}" ]; then
  (cd "$root/web" && npm run build --silent)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
# shellcheck disable=SC2086  # KELSA_TARGETS is a list of names
cmake --build "$build" -j"$(nproc)" ${KELSA_TARGETS:+--target $KELSA_TARGETS}
