#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, over every C++ unit of the
# program, its tests, tools, benchmarks and fuzz targets (src/, tests/,
# tools/, bench/, fuzz/) in the build's compile_commands.json (scripts/build.sh
# makes it); fails on any finding.
#
# The build's own compiler is GCC, whose precompiled headers clang cannot
# read: they are dropped from a copy of the database, so each file includes
# its headers itself. Records are made with braces or constructors, never
# parenthesised aggregate initialisation, which GCC 12 compiles and clang 14
# does not. The fuzz targets are built by a clang tree of their own, which
# may not exist: they are checked with the flags of the HTTP server's unit,
# whose headers they include.
#
# A unit that passed is not read again while nothing it reads has changed:
# the key of a pass is the SHA-256 of the unit preprocessed (so every header
# it includes), its command (both with the checkout's and the build's paths
# taken out), the .clang-tidy files that apply to it and
# clang-tidy's version, kept as an empty file under ~/.cache/kelsa-tidy
# (KELSA_TIDY_CACHE moves it; empty, it turns the cache off). Findings are
# never kept: a failing unit runs again.
# Usage: scripts/tidy.sh [build folder] [files]; KELSA_JOBS sets how many
# units at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${KELSA_BUILD_DIR:-$root/build}}
[ $# -gt 0 ] && shift
export KELSA_TIDY_CACHE=${KELSA_TIDY_CACHE-${XDG_CACHE_HOME:-$HOME/.cache}/kelsa-tidy}
exec /usr/bin/python3 - "$root" "$build" "${KELSA_JOBS:-$(nproc)}" "$@" <<'PY'
import concurrent.futures, hashlib, json, os, re, shlex, subprocess, sys

root, build, jobs, *only = sys.argv[1:]
build = os.path.abspath(build)
folders = [f"{root}/{d}/" for d in ("src", "tests", "tools", "bench", "fuzz")]
db = os.path.join(build, "tidy")
os.makedirs(db, exist_ok=True)

entries, seen = [], set()
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    path = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if path in seen or not any(path.startswith(f) for f in folders):
        continue
    seen.add(path)
    e["file"] = path
    e["command"] = re.sub(r" -include \S*cmake_pch\.hxx| -Winvalid-pch", "", e["command"])
    entries.append(e)
server = next((e for e in entries if e["file"] == f"{root}/src/http/server.cpp"), None)
if server and f"{root}/fuzz/" in folders:
    for name in sorted(os.listdir(f"{root}/fuzz")):
        path = f"{root}/fuzz/{name}"
        if name.endswith(".cpp") and path not in seen:
            command = server["command"].replace(server["file"], path)
            command = re.sub(r" -o \S+", " -o /dev/null", command)
            entries.append({"directory": server["directory"], "command": command, "file": path})
json.dump(entries, open(os.path.join(db, "compile_commands.json"), "w"), indent=1)
if only:
    wanted = {os.path.abspath(p) for p in only}
    entries = [e for e in entries if e["file"] in wanted]

cache = os.environ.get("KELSA_TIDY_CACHE", "")
if cache:
    os.makedirs(cache, exist_ok=True)
version = subprocess.run(["clang-tidy", "--version"], capture_output=True, check=True).stdout


def configs(path):
    """The .clang-tidy files that apply to `path`: the nearest, and those it
    inherits from up to the checkout's own."""
    found, folder = b"", os.path.dirname(path)
    while True:
        name = os.path.join(folder, ".clang-tidy")
        if os.path.exists(name):
            found = open(name, "rb").read() + found
        if folder == root or folder == os.path.dirname(folder):
            return found
        folder = os.path.dirname(folder)


def key(e):
    """The hash of everything the unit's check reads, or None when the unit
    cannot be preprocessed (clang-tidy then says why)."""
    args = shlex.split(e["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-c"):
            skip = a == "-o"
        elif a != e["file"]:
            out.append(a)
    pre = subprocess.run(out + ["-E", e["file"]], cwd=e["directory"], capture_output=True)
    if pre.returncode != 0:
        return None
    h = hashlib.sha256()
    # Where the checkout and its build lie changes no finding: a clone at
    # another path reads the passes of this one.
    def placed(text):
        return text.replace(os.fsencode(build), b"<build>").replace(os.fsencode(root), b"<root>")
    for part in (version, configs(e["file"]), placed(e["command"].encode()), placed(pre.stdout)):
        h.update(len(part).to_bytes(8, "little"))
        h.update(part)
    return h.hexdigest()


def check(e):
    k = key(e) if cache else None
    mark = os.path.join(cache, k) if k else None
    if mark and os.path.exists(mark):
        return e["file"], True, b"", True
    run = subprocess.run(["clang-tidy", "--quiet", "-p", db, e["file"]],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if run.returncode == 0 and mark:
        open(mark, "wb").close()
    return e["file"], run.returncode == 0, run.stdout, False


failed = cached = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=int(jobs)) as pool:
    for path, ok, output, hit in pool.map(check, entries):
        cached += hit
        if not ok:
            failed += 1
            sys.stdout.buffer.write(output)
            print(f"tidy.sh: findings in {os.path.relpath(path, root)}", flush=True)
print(f"tidy.sh: {len(entries)} units, {cached} unchanged since they passed, {failed} with findings")
sys.exit(1 if failed else 0)
PY
