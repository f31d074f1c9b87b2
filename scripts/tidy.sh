#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, over every source under src/
# in the build's compile_commands.json (scripts/build.sh makes it); fails on
# any finding. The build's own compiler is GCC, whose precompiled headers
# clang cannot read: they are dropped from a copy of the database, so each
# file includes its headers itself. Records are made with braces or
# constructors, never parenthesised aggregate initialisation, which GCC 12
# compiles and clang 14 does not.
# Usage: scripts/tidy.sh [build folder]; KELSA_JOBS sets how many files at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${KELSA_BUILD_DIR:-$root/build}}
jobs=${KELSA_JOBS:-$(nproc)}
db="$build/tidy"
mkdir -p "$db"
/usr/bin/python3 - "$build/compile_commands.json" "$db/compile_commands.json" "$root/src/" <<'PY'
import json, re, sys
source, target, src = sys.argv[1:]
entries = [e for e in json.load(open(source)) if e["file"].startswith(src)]
for e in entries:
    e["command"] = re.sub(r" -include \S*cmake_pch\.hxx| -Winvalid-pch", "", e["command"])
json.dump(entries, open(target, "w"), indent=1)
PY
if command -v run-clang-tidy >/dev/null; then
  run-clang-tidy -quiet -j"$jobs" -p "$db"
else
  /usr/bin/python3 -c 'import json, sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' \
      "$db/compile_commands.json" | xargs -P"$jobs" -n1 clang-tidy --quiet -p "$db"
fi
