#!/usr/bin/env bash
# Sets up, builds the program (the window and the front end it embeds; not
# the test programs) and starts it on the default data folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELSA_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
KELSA_TARGETS=kelsa_run "$root/scripts/build.sh" >/dev/null
export KELSA_OCR_PYTHON=${KELSA_OCR_PYTHON:-/usr/bin/python3}
if [ -x "$build/kelsa-ocr" ]; then
  exec "$build/kelsa-ocr" "$@"
fi
exec "$build/kelsa-ocr-cli" "$@"
