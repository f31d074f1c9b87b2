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
# Most checks read a unit's whole tree, the standard library and the JSON
# and test headers included, and that parse and walk is most of their cost:
# they run over batches of up to eight units of one command and one
# configuration, a file of #includes under the build's tidy/ folder. The few
# that read the main file alone (the analyzer, the unused using and alias
# declarations, .cpp includes) run unit by unit, each unit parsed alone, so
# that a unit that misses an include still fails. Units whose file-local
# names clash in a batch are read alone. tests/tidy/batches_test.py plants
# a fault of each kind in a batch.
#
# A run that passed is not read again while nothing it reads has changed:
# the key of a pass is the SHA-256 of the unit preprocessed (its directives
# carried out, so every header it includes and every macro it defines), its
# command (both with the checkout's and the build's paths taken out), the
# .clang-tidy files that apply to it and clang-tidy's version (a batch's,
# those of its units), kept as an empty file under ~/.cache/kelsa-tidy
# (KELSA_TIDY_CACHE moves it; empty, it turns the cache off). Findings are
# never kept: a failing run runs again.
# Usage: scripts/tidy.sh [build folder] [files]; KELSA_JOBS sets how many
# units at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${KELSA_BUILD_DIR:-$root/build}}
[ $# -gt 0 ] && shift
export KELSA_TIDY_CACHE=${KELSA_TIDY_CACHE-${XDG_CACHE_HOME:-$HOME/.cache}/kelsa-tidy}
# clang-tidy builds its trees in a few hundred megabytes of malloc'd memory.
# Where the kernel gives huge pages on request (transparent_hugepage set to
# "madvise", as on Debian), glibc's malloc asks for them with this tunable:
# a run then takes a fifth of the page faults and 13-18 % less processor
# time. Elsewhere the tunable changes nothing.
export GLIBC_TUNABLES=${GLIBC_TUNABLES:-glibc.malloc.hugetlb=1}
exec /usr/bin/python3 - "$root" "$build" "${KELSA_JOBS:-$(nproc)}" "$@" <<'PY'
import concurrent.futures, fnmatch, hashlib, json, os, re, shlex, subprocess, sys, time

root, build, jobs, *only = sys.argv[1:]
build = os.path.abspath(build)
folders = [f"{root}/{d}/" for d in ("src", "tests", "tools", "bench", "fuzz")]
db = os.path.join(build, "tidy")
os.makedirs(db, exist_ok=True)

# GCC's precompiled header, and a warning option clang does not know (the
# batched trees' -Wno-subobject-linkage, CMakeLists.txt).
GCC_ONLY = r" -include \S*cmake_pch\.hxx| -Winvalid-pch| -Wno-subobject-linkage"


def units_of(e):
    """The units an entry compiles, each with its own entry: a unit, or the
    units a batch of a tree built in batches (CMAKE_UNITY_BUILD) includes,
    each compiled with the batch's command."""
    path = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if not re.fullmatch(r"unity_\d+_cxx\.cxx", os.path.basename(path)):
        return [dict(e, file=path)]
    included = re.findall(r'^#include "([^"]+)"', open(path).read(), re.M)
    return [dict(e, file=unit, command=e["command"].replace(e["file"], unit)) for unit in included]


entries, seen = [], set()
for batch in json.load(open(os.path.join(build, "compile_commands.json"))):
    for e in units_of(batch):
        path = e["file"]
        if path in seen or not any(path.startswith(f) for f in folders):
            continue
        seen.add(path)
        e["command"] = re.sub(GCC_ONLY, "", e["command"])
        entries.append(e)
server = next((e for e in entries if e["file"] == f"{root}/src/http/server.cpp"), None)
if server and f"{root}/fuzz/" in folders:
    for name in sorted(os.listdir(f"{root}/fuzz")):
        path = f"{root}/fuzz/{name}"
        if name.endswith(".cpp") and path not in seen:
            command = server["command"].replace(server["file"], path)
            command = re.sub(r" -o \S+", " -o /dev/null", command)
            entries.append({"directory": server["directory"], "command": command, "file": path})
if only:
    wanted = {os.path.abspath(p) for p in only}
    entries = [e for e in entries if e["file"] in wanted]

cache = os.environ.get("KELSA_TIDY_CACHE", "")
if cache:
    os.makedirs(cache, exist_ok=True)
version = subprocess.run(["clang-tidy", "--version"], capture_output=True, check=True).stdout
# Checks that must see a unit as the file being compiled: the analyzer
# follows the functions of the main file alone, the unused using and alias
# checks read the main file's declarations alone, and the suspicious-include
# check reads the main file's own #include lines (a batch is all #includes
# of .cpp files). Every other check reads the whole tree of a unit, its
# headers included, and reports through the header filter: those run over
# batches, a parse of the standard library and the JSON headers for several
# units.
UNIT_ONLY = ["clang-analyzer-*", "bugprone-suspicious-include", "misc-unused-using-decls", "misc-unused-alias-decls"]
BATCH_SIZE = 8
BATCH_CHECKS = ",".join("-" + c for c in UNIT_ONLY)
# The compiler's own warnings are the GCC build's to keep (warnings as
# errors there); the configuration's "-*" turns them off here. A run with no
# analyzer check reports the ones -Werror makes errors all the same: the
# batches read them as warnings, which the checks list leaves out.
BATCH_ARGS = ["--extra-arg=-Wno-error"]
# The analyzer reads the units that only exercise the program (tests,
# benchmarks, fuzz targets) in its shallow mode: each function's own paths
# are followed, but it does not inline deep into the test framework's
# assertion templates, which took three quarters of the analyzer's time on
# the test units (every EXPECT_ is a call chain of its own). The program's
# units (src/, tools/) keep the deep mode.
SHALLOW_ARGS = ["--extra-arg=-Xclang", "--extra-arg=-analyzer-config", "--extra-arg=-Xclang",
                "--extra-arg=mode=shallow"]


def analyzer_args(path):
    """The analyzer's depth for the unit at `path`."""
    shallow = any(path.startswith(os.path.join(root, folder, "")) for folder in ("tests", "bench", "fuzz"))
    return SHALLOW_ARGS if shallow else []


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


def compiler_args(e):
    """The unit's compiler command without its file, output or -c."""
    out, skip = [], False
    for a in shlex.split(e["command"]):
        if skip:
            skip = False
        elif a in ("-o", "-c"):
            skip = a == "-o"
        elif a != e["file"]:
            out.append(a)
    return out


def placed(text):
    """Where the checkout and its build lie changes no finding: a clone at
    another path reads the passes of this one."""
    return text.replace(os.fsencode(build), b"<build>").replace(os.fsencode(root), b"<root>")


keys = {}


def key(e):
    """The hash of everything the unit's check reads, or None when the unit
    cannot be preprocessed (clang-tidy then says why); worked out once a
    unit, whose batch and own run both ask for it."""
    if e["file"] not in keys:
        keys[e["file"]] = unit_key(e)
    return keys[e["file"]]


def unit_key(e):
    # The directives alone are carried out (the includes, the conditions;
    # macros are kept as their #define lines, not expanded): the text holds
    # all the unit reads, in half the time of a whole preprocessing.
    pre = subprocess.run(compiler_args(e) + ["-E", "-fdirectives-only", e["file"]], cwd=e["directory"],
                         capture_output=True)
    if pre.returncode != 0:
        pre = subprocess.run(compiler_args(e) + ["-E", e["file"]], cwd=e["directory"], capture_output=True)
    if pre.returncode != 0:
        return None
    h = hashlib.sha256()
    for part in (version, configs(e["file"]), placed(e["command"].encode()), placed(pre.stdout)):
        h.update(len(part).to_bytes(8, "little"))
        h.update(part)
    return h.hexdigest()


config_files = {}


def config_file(path):
    """The whole configuration that applies to `path`, written out once per
    set of .clang-tidy files: a batch lies in the build folder, where none
    of them would be found."""
    text = configs(path)
    name = config_files.get(text)
    if name is None:
        dump = subprocess.run(["clang-tidy", "--dump-config", path, "--"], capture_output=True, check=True).stdout
        name = os.path.join(db, f"config-{len(config_files)}.yaml")
        open(name, "wb").write(dump)
        config_files[text] = name
    return name


unit_checks = {}


def unit_only_checks(config):
    """The enabled checks of `config` that run unit by unit, as a --checks
    list that turns every other one off."""
    if config not in unit_checks:
        listed = subprocess.run(["clang-tidy", "--list-checks", f"--config-file={config}", "x.cpp", "--"],
                                capture_output=True, text=True).stdout.split()
        unit_checks[config] = ",".join(["-*"] + [c for c in listed if any(fnmatch.fnmatch(c, p) for p in UNIT_ONLY)])
    return unit_checks[config]


class Task:
    """One clang-tidy run: a unit with the unit-only checks ("unit"), a batch
    of units of one target, command and configuration with the rest
    ("batch"), or the one unit of a target with every check ("whole": a batch
    of one would parse it twice)."""

    def __init__(self, units, kind):
        self.units, self.kind = units, kind
        self.seconds = 0.0

    def run(self):
        hashes = [key(e) for e in self.units] if cache else [None]
        mark = None
        if cache and all(hashes):
            depth = " ".join(analyzer_args(self.units[0]["file"]))
            h = hashlib.sha256(self.kind.encode() + depth.encode() + "".join(hashes).encode())
            mark = os.path.join(cache, h.hexdigest())
            if os.path.exists(mark):
                return self, True, b"", True
        start = time.monotonic()
        ok, output = self.tidy()
        self.seconds = time.monotonic() - start
        if ok and mark:
            open(mark, "wb").close()
        return self, ok, output, False

    def tidy(self):
        path = self.units[0]["file"]
        config = config_file(path)
        if self.kind == "whole":
            return clang_tidy(path, config, extra=analyzer_args(path))
        if self.kind == "unit":
            return clang_tidy(path, config, unit_only_checks(config), analyzer_args(path))
        return tidy_batch(self.units, config)

    def name(self):
        return ", ".join(os.path.relpath(e["file"], root) for e in self.units)


def batch_source(units):
    """The batch as one unit of #includes in a folder of its own, beside a
    database that gives it the command of its first unit."""
    text = "".join(f'#include "{e["file"]}"\n' for e in units)
    folder = os.path.join(db, "batches", hashlib.sha256(text.encode()).hexdigest()[:16])
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "batch.cpp")
    open(path, "w").write(text)
    first = units[0]
    entry = {"directory": first["directory"], "file": path, "command": first["command"].replace(first["file"], path)}
    json.dump([entry], open(os.path.join(folder, "compile_commands.json"), "w"), indent=1)
    return path


# Batches that did not compile as one and were read again in halves: each
# costs its parse and walk over again, so the run names them.
split = []


def tidy_batch(units, config):
    """The batch-wide checks over `units` at once. Two units whose file-local
    names clash cannot share a batch: a batch that does not compile is read
    again in halves, down to units alone, which fail only on a fault of their
    own."""
    if len(units) == 1:
        return clang_tidy(units[0]["file"], config, BATCH_CHECKS, BATCH_ARGS)
    ok, output = clang_tidy(batch_source(units), config, BATCH_CHECKS, BATCH_ARGS)
    if ok or b"clang-diagnostic-error" not in output:
        return ok, output
    split.append(units)
    half = len(units) // 2
    results = [tidy_batch(part, config) for part in (units[:half], units[half:])]
    return all(r[0] for r in results), b"".join(r[1] for r in results)


def clang_tidy(path, config, checks=None, extra=()):
    """clang-tidy over one file, with the database beside it (a batch's) or
    the units' own; `checks` narrows the configuration's."""
    here = os.path.dirname(path)
    database = here if os.path.exists(os.path.join(here, "compile_commands.json")) else db
    narrowed = [f"--checks={checks}"] if checks else []
    run = subprocess.run(["clang-tidy", "--quiet", "-p", database, f"--config-file={config}", *narrowed,
                          *extra, path],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return run.returncode == 0, run.stdout


def target_of(e):
    """The program or library a unit is compiled for: its object's folder
    (CMake's <target>.dir), or the unit itself when it names none (the fuzz
    targets, each a program of its own). Programs cannot share a batch: each
    has its own main and file-local helpers."""
    found = re.search(r" -o (\S*?\.dir)/", e["command"])
    return found.group(1) if found else e["file"]


def batches(entries):
    """Units of one target, one command (but for the file) and one
    configuration, in batches of at most BATCH_SIZE; a target of one unit
    is a batch of one."""
    groups = {}
    for e in entries:
        command = " ".join(compiler_args(e))
        groups.setdefault((target_of(e), command, configs(e["file"])), []).append(e)
    for units in groups.values():
        count = -(-len(units) // BATCH_SIZE)
        for i in range(count):
            yield units[i * len(units) // count:(i + 1) * len(units) // count]


json.dump(entries, open(os.path.join(db, "compile_commands.json"), "w"), indent=1)
# The batches first: the longest runs start while the pool is full.
groups = list(batches(entries))
tasks = [Task(units, "batch") for units in groups if len(units) > 1]
tasks += [Task([e], "unit") for units in groups if len(units) > 1 for e in units]
tasks += [Task(units, "whole") for units in groups if len(units) == 1]
failed = cached = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=int(jobs)) as pool:
    for task, ok, output, hit in pool.map(Task.run, tasks):
        cached += hit
        if not ok:
            failed += 1
            sys.stdout.buffer.write(output)
            kind = "the batch of" if task.kind == "batch" else "the unit"
            print(f"tidy.sh: findings in {kind} {task.name()}", flush=True)
batched = sum(t.kind == "batch" for t in tasks)
# Where the time went: each kind of run in all, and the ten longest runs
# (each one clang-tidy, on one processor).
spent = {kind: sum(t.seconds for t in tasks if t.kind == kind) for kind in ("unit", "batch", "whole")}
print("tidy.sh: runs took " + ", ".join(f"{kind} {seconds:.0f} s" for kind, seconds in spent.items()))
for task in sorted(tasks, key=lambda t: -t.seconds)[:10]:
    if task.seconds:
        print(f"tidy.sh: {task.seconds:6.1f} s  {task.kind}: {task.name()}")
print(f"tidy.sh: {len(entries)} units, read alone and in {batched} batches; "
      f"{cached} of {len(tasks)} runs unchanged since they passed, {failed} with findings")
for units in split:
    names = ", ".join(os.path.relpath(e["file"], root) for e in units)
    print(f"tidy.sh: read again in halves, its units' file-local names clash: {names}")
sys.exit(1 if failed else 0)
PY
