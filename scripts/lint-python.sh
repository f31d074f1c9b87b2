#!/usr/bin/env bash
# Python lint: pyflakes (Debian's pyflakes3) over the engine, the benchmarks
# and the tests: unused imports and names, undefined names, redefinitions;
# then no function of the engine (its package, training, tools and tests) or
# the benchmarks longer than 60 lines (scripts/long-functions.py). It fails
# on any finding.
# Usage: scripts/lint-python.sh [folders]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ $# -eq 0 ]; then set -- engine bench tests; fi
pyflakes3 "$@"
/usr/bin/python3 scripts/long-functions.py engine bench
