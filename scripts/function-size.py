#!/usr/bin/env python3
"""Fails on a C++ function of the program longer than 60 lines, from its
first line to its closing brace: the return type and a signature over
several lines, a constructor's initialiser list and a lambda's capture all
count, as do comments and blank lines. A function that long does several
things, each of which wants a name; past about a screen one no longer reads
it as one step. clang-tidy's own size check counts a body from its opening
brace, which let a long signature or initialiser list hide lines.

Functions, methods, constructors, destructors, conversions, templates and
lambdas (a lambda counts alone and inside the function that holds it) of
every unit under src/, tools/ and fuzz/ in the build's compile database
(scripts/build.sh makes it; the fuzz targets read as scripts/tidy.sh reads
them), and of the headers of those folders that the
units include, are read with libclang (Debian's python3-clang-14). Tests
and benchmarks are left out: each is one scenario read from top to bottom.

A unit that passed is not read again while nothing it reads has changed:
the key is the SHA-256 of the unit preprocessed (its directives carried out,
so every header it includes), its command and this script, kept as an
empty file in scripts/tidy.sh's cache (KELSA_TIDY_CACHE; empty, it turns
the cache off).

    scripts/function-size.py [build folder] [files]; KELSA_JOBS sets how
    many units at once.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

LIMIT = 60
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ("src", "tools", "fuzz")
# GCC's precompiled header, and a warning option clang does not know
# (scripts/tidy.sh drops the same).
GCC_ONLY = r" -include \S*cmake_pch\.hxx| -Winvalid-pch| -Wno-subobject-linkage"
FUNCTION_KINDS = {"FUNCTION_DECL", "CXX_METHOD", "CONSTRUCTOR", "DESTRUCTOR", "CONVERSION_FUNCTION",
                  "FUNCTION_TEMPLATE", "LAMBDA_EXPR"}


def checked(path, root=ROOT):
    return any(path.startswith(os.path.join(root, folder, "")) for folder in FOLDERS)


def units(build, root=ROOT):
    """The database's entries for units of the checked folders, each unit
    once, the units a batch (CMAKE_UNITY_BUILD) includes each on its own."""
    out, seen = [], set()
    for entry in json.load(open(os.path.join(build, "compile_commands.json"), encoding="utf-8")):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        command = entry.get("command") or shlex.join(entry["arguments"])
        files = [path]
        if re.fullmatch(r"unity_\d+_cxx\.cxx", os.path.basename(path)):
            files = re.findall(r'^#include "([^"]+)"', open(path, encoding="utf-8").read(), re.M)
        for unit in files:
            if unit in seen or not checked(unit, root):
                continue
            seen.add(unit)
            out.append({"directory": entry["directory"], "file": unit,
                        "command": re.sub(GCC_ONLY, "", command.replace(entry["file"], unit))})
    # The fuzz targets are built by a clang tree of their own, which may not
    # exist: they are read with the flags of the HTTP server's unit, whose
    # headers they include (as scripts/tidy.sh reads them).
    server = next((e for e in out if e["file"] == os.path.join(root, "src", "http", "server.cpp")), None)
    fuzz = os.path.join(root, "fuzz")
    for name in sorted(os.listdir(fuzz)) if server and os.path.isdir(fuzz) else []:
        path = os.path.join(fuzz, name)
        if name.endswith(".cpp") and path not in seen:
            out.append(dict(server, file=path, command=server["command"].replace(server["file"], path)))
    return out


def compiler_args(entry):
    """The unit's compiler arguments without the compiler, file, output or -c."""
    out, skip = [], False
    for arg in shlex.split(entry["command"])[1:]:
        if skip:
            skip = False
        elif arg in ("-o", "-c"):
            skip = arg == "-o"
        elif arg != entry["file"]:
            out.append(arg)
    # The compiler's warnings are the GCC build's to judge: clang warns where
    # GCC does not (-Wsign-conversion on a char compared as unsigned), and
    # -Werror would make that a unit that "does not parse".
    return out + ["-Wno-error"]


def unit_key(entry, root):
    """The hash of all the unit reads and of this check, or None when it
    cannot be preprocessed (the parse then says why)."""
    compiler = shlex.split(entry["command"])[0]
    pre = subprocess.run([compiler, *compiler_args(entry), "-E", "-fdirectives-only", entry["file"]],
                         cwd=entry["directory"], capture_output=True)
    if pre.returncode != 0:
        return None
    h = hashlib.sha256()
    for part in (open(os.path.abspath(__file__), "rb").read(), entry["command"].encode(), pre.stdout):
        part = part.replace(os.fsencode(root), b"<root>")
        h.update(len(part).to_bytes(8, "little"))
        h.update(part)
    return h.hexdigest()


def name_of(cursor):
    if cursor.kind.name == "LAMBDA_EXPR":
        return "a lambda"
    parent = cursor.semantic_parent
    if parent is not None and parent.kind.name in ("CLASS_DECL", "STRUCT_DECL", "CLASS_TEMPLATE"):
        return f"{parent.spelling}::{cursor.spelling}"
    return cursor.spelling


def long_functions(entry, root=ROOT):
    """(file, first line, name, length) of each function of the unit and its
    checked headers past the limit, and the unit's compile errors."""
    from clang import cindex

    index = cindex.Index.create()
    tu = index.parse(entry["file"], args=compiler_args(entry))
    errors = [f"{d.location.file}:{d.location.line}: {d.spelling}" for d in tu.diagnostics
              if d.severity >= cindex.Diagnostic.Error]
    found = []

    def walk(cursor):
        for child in cursor.get_children():
            where = child.location.file
            if where is None or not checked(os.path.normpath(where.name), root):
                continue
            kind = child.kind.name
            if kind in FUNCTION_KINDS and (kind == "LAMBDA_EXPR" or child.is_definition()):
                length = child.extent.end.line - child.extent.start.line + 1
                if length > LIMIT:
                    found.append((os.path.normpath(where.name), child.extent.start.line, name_of(child), length))
            walk(child)

    walk(tu.cursor)
    return found, errors


def check(entry, root, cache):
    """The unit's findings and errors; a unit whose pass is cached is not parsed."""
    mark = None
    if cache:
        key = unit_key(entry, root)
        mark = key and os.path.join(cache, "function-size-" + key)
        if mark and os.path.exists(mark):
            return [], [], True
    found, errors = long_functions(entry, root)
    if mark and not found and not errors:
        open(mark, "wb").close()
    return found, errors, False


def main(argv):
    build = os.path.abspath(argv[0] if argv else os.environ.get("KELSA_BUILD_DIR", os.path.join(ROOT, "build")))
    entries = units(build)
    if argv[1:]:
        wanted = {os.path.abspath(p) for p in argv[1:]}
        entries = [e for e in entries if e["file"] in wanted]
    cache_home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    cache = os.environ.get("KELSA_TIDY_CACHE", os.path.join(cache_home, "kelsa-tidy"))
    if cache:
        os.makedirs(cache, exist_ok=True)
    jobs = int(os.environ.get("KELSA_JOBS") or os.cpu_count() or 1)
    reported, failed, cached = set(), 0, 0
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        results = pool.map(check, entries, [ROOT] * len(entries), [cache] * len(entries))
        for entry, (found, errors, hit) in zip(entries, results):
            cached += hit
            for error in errors:
                print(f"function-size.py: {os.path.relpath(entry['file'], ROOT)} does not parse: {error}")
            failed += bool(errors)
            for path, line, name, length in found:
                if (path, line) not in reported:
                    reported.add((path, line))
                    print(f"{os.path.relpath(path, ROOT)}:{line}: {name} is {length} lines long (at most {LIMIT})")
    print(f"function-size.py: {len(entries)} units, {cached} unchanged since they passed; "
          f"{len(reported)} functions over {LIMIT} lines")
    return 1 if reported or failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
