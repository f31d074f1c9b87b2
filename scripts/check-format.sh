#!/usr/bin/env bash
# Fails when a C++ file of the checkout is not laid out as .clang-format says,
# naming each such file; `clang-format -i FILE` lays it out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
else
  mapfile -t sources < <(find src tests tools bench fuzz -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc')
fi
status=0
for f in "${sources[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --dry-run -Werror "$f" 2>/dev/null; then
    echo "check-format: $f is not laid out as .clang-format says (clang-format -i $f)"
    status=1
  fi
done
exit $status
