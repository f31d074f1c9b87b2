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
# One clang-format reads many files (a process a file costs more than the
# check itself); it names each misplaced line's file.
[ ${#sources[@]} -gt 0 ] || exit 0
report=$(mktemp)
trap 'rm -f "$report"' EXIT
checked=0
printf '%s\0' "${sources[@]}" | xargs -0 -n 64 -P "$(nproc)" clang-format --dry-run -Werror 2>"$report" || checked=$?
found=$(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' "$report" | sort -u)
if [ -n "$found" ]; then
  while read -r f; do
    echo "check-format: $f is not laid out as .clang-format says (clang-format -i $f)"
  done <<<"$found"
  exit 1
fi
# A failure that names no misplaced line is clang-format's own.
if [ "$checked" -ne 0 ]; then
  cat "$report" >&2
  echo "check-format: clang-format failed (exit $checked)" >&2
  exit 1
fi
