#!/usr/bin/env bash
# Builds the front end (when present) and every C++ target into build/.
# KELSA_WEB_BUILT=1 says the front end's bundle is built already (the test
# run builds it once for every lane that reads it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELSA_BUILD_DIR:-$root/build}
if [ -f "$root/web/package.json" ] && [ -z "${KELSA_WEB_BUILT:-}" ]; then
  (cd "$root/web" && npm run build --silent)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" -j"$(nproc)"
