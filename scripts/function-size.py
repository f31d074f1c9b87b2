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

What libclang would hide is counted too: the attribute lines above a
function ([[nodiscard]] on a line of its own), a function written in a
macro's argument (by the lines it is written on), a macro's definition as a
function of its own (a body written inside one is its lines), and the code
the build leaves out under NDEBUG (a unit whose checked files test NDEBUG is
read again with it flipped). Paths are resolved, so that a checkout reached
through a link reads as itself, and a run that reads no unit or no function
fails rather than passing on nothing.

A unit that passed is not read again while nothing it reads has changed:
the key is the SHA-256 of the unit preprocessed (its directives carried out,
so every header it includes), its command and this script, kept as an
empty file in scripts/tidy.sh's cache (KELSA_TIDY_CACHE; empty, it turns
the cache off).

    scripts/function-size.py [build folder] [files]; KELSA_JOBS sets how
    many units at once.
"""

import concurrent.futures
import ctypes
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

LIMIT = 60
ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
FOLDERS = ("src", "tools", "fuzz")
# GCC's precompiled header, and a warning option clang does not know
# (scripts/tidy.sh drops the same).
GCC_ONLY = r" -include \S*cmake_pch\.hxx| -Winvalid-pch| -Wno-subobject-linkage"
FUNCTION_KINDS = {"FUNCTION_DECL", "CXX_METHOD", "CONSTRUCTOR", "DESTRUCTOR", "CONVERSION_FUNCTION",
                  "FUNCTION_TEMPLATE", "LAMBDA_EXPR"}
# A line of attributes only, which libclang leaves out of the function below it.
ATTRIBUTE_LINE = re.compile(r"\s*(\[\[.*?\]\]\s*)+")
# A conditional on NDEBUG: what it keeps out of the build is read in a second pass.
NDEBUG_TEST = re.compile(rb"^[ \t]*#[ \t]*(if|ifdef|ifndef|elif)\b.*\bNDEBUG\b", re.M)


def checked(path, root=ROOT):
    """Whether `path` (resolved) lies in a checked folder of the checkout at `root` (resolved)."""
    return any(path.startswith(os.path.join(root, folder, "")) for folder in FOLDERS)


def units(build, root=ROOT):
    """The database's entries for units of the checked folders, each unit
    once, the units a batch (CMAKE_UNITY_BUILD) includes each on its own."""
    out, seen = [], set()
    for entry in json.load(open(os.path.join(build, "compile_commands.json"), encoding="utf-8")):
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        command = entry.get("command") or shlex.join(entry["arguments"])
        files = [path]
        if re.fullmatch(r"unity_\d+_cxx\.cxx", os.path.basename(path)):
            files = re.findall(r'^#include "([^"]+)"', open(path, encoding="utf-8").read(), re.M)
        for unit in map(os.path.realpath, files):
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
    if cursor.kind.name == "MACRO_DEFINITION":
        return f"the macro {cursor.spelling}"
    parent = cursor.semantic_parent
    if parent is not None and parent.kind.name in ("CLASS_DECL", "STRUCT_DECL", "CLASS_TEMPLATE"):
        return f"{parent.spelling}::{cursor.spelling}"
    return cursor.spelling


def spelled_at(location):
    """(file, line) where the text at `location` is written: inside a macro's
    argument, not the line the macro is used on."""
    from clang import cindex

    file, line, column, offset = cindex.c_object_p(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
    cindex.conf.lib.clang_getSpellingLocation(location, ctypes.byref(file), ctypes.byref(line),
                                              ctypes.byref(column), ctypes.byref(offset))
    return (cindex.File(file).name if file else None), line.value


class Lines:
    """The lines of the checked files, read once each."""

    def __init__(self):
        self.files = {}

    def of(self, path):
        if path not in self.files:
            with open(path, encoding="utf-8", errors="replace") as f:
                self.files[path] = f.read().split("\n")
        return self.files[path]

    def first_line(self, path, line):
        """The first line of what starts at `line`, the attribute lines above it included."""
        lines = self.of(path)
        while line > 1 and ATTRIBUTE_LINE.fullmatch(lines[line - 2]):
            line -= 1
        return line


def span(cursor, path, lines):
    """The first line and the length of a function or macro, in its file."""
    first, last = cursor.extent.start.line, cursor.extent.end.line
    (start_file, start), (end_file, end) = spelled_at(cursor.extent.start), spelled_at(cursor.extent.end)
    # Written wholly inside a macro's argument, it is used on one line and
    # written on several: those count.
    if start != first and end != last and start_file == end_file and end >= start:
        first, last = start, end
    if cursor.kind.name != "MACRO_DEFINITION":
        first = lines.first_line(path, first)
    return first, last - first + 1


def parse(entry, args):
    from clang import cindex

    options = cindex.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD
    return cindex.Index.create().parse(entry["file"], args=args, options=options)


def tests_ndebug(tu, root):
    """Whether a checked file the unit reads keeps code in or out by NDEBUG."""
    files = {os.path.realpath(tu.spelling)}
    files.update(os.path.realpath(i.include.name) for i in tu.get_includes())
    for path in files:
        if checked(path, root) and os.path.isfile(path):
            with open(path, "rb") as f:
                if NDEBUG_TEST.search(f.read()):
                    return True
    return False


def flipped_ndebug(args):
    """The arguments with NDEBUG defined where they leave it undefined, and the other way round."""
    if any(a == "-DNDEBUG" or a.startswith("-DNDEBUG=") for a in args):
        return [a for a in args if not (a == "-DNDEBUG" or a.startswith("-DNDEBUG="))] + ["-UNDEBUG"]
    return args + ["-DNDEBUG"]


def read_unit(tu, root, lines, found):
    """Adds each function and macro of the unit's checked files past the
    limit to `found`; answers how many functions it read."""
    count = 0

    def walk(cursor):
        nonlocal count
        for child in cursor.get_children():
            where = child.location.file
            if where is None:
                continue
            path = os.path.realpath(where.name)
            if not checked(path, root):
                continue
            kind = child.kind.name
            is_function = kind in FUNCTION_KINDS and (kind == "LAMBDA_EXPR" or child.is_definition())
            if is_function or kind == "MACRO_DEFINITION":
                count += is_function
                first, length = span(child, path, lines)
                if length > LIMIT:
                    found[(path, first)] = (path, first, name_of(child), length)
            walk(child)

    walk(tu.cursor)
    return count


def long_functions(entry, root=ROOT):
    """(file, first line, name, length) of each function of the unit and its
    checked headers past the limit, the unit's compile errors and how many
    functions were read."""
    from clang import cindex

    args = compiler_args(entry)
    tu = parse(entry, args)
    passes = [tu, parse(entry, flipped_ndebug(args))] if tests_ndebug(tu, root) else [tu]
    found, errors, count, lines = {}, [], 0, Lines()
    for unit in passes:
        errors += [f"{d.location.file}:{d.location.line}: {d.spelling}" for d in unit.diagnostics
                   if d.severity >= cindex.Diagnostic.Error]
        count = max(count, read_unit(unit, root, lines, found))
    return list(found.values()), errors, count


def check(entry, root, cache):
    """The unit's findings, errors, how many functions it read, and whether
    its pass was cached (a unit whose pass is cached is not parsed)."""
    mark = None
    if cache:
        key = unit_key(entry, root)
        mark = key and os.path.join(cache, "function-size-" + key)
        if mark and os.path.exists(mark):
            return [], [], 0, True
    found, errors, count = long_functions(entry, root)
    if mark and not found and not errors and count:
        open(mark, "wb").close()
    return found, errors, count, False


def chosen_units(build, files):
    """The units to read: all of the database's, or those of `files`."""
    entries = units(build)
    if files:
        wanted = {os.path.realpath(p) for p in files}
        entries = [e for e in entries if e["file"] in wanted]
    return entries


def main(argv):
    build = os.path.realpath(argv[0] if argv else os.environ.get("KELSA_BUILD_DIR", os.path.join(ROOT, "build")))
    entries = chosen_units(build, argv[1:])
    if not entries:
        print(f"function-size.py: no unit of {', '.join(FOLDERS)} of {ROOT} in {build}/compile_commands.json"
              f"{' among ' + ' '.join(argv[1:]) if argv[1:] else ''}: nothing was checked")
        return 1
    cache_home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    cache = os.environ.get("KELSA_TIDY_CACHE", os.path.join(cache_home, "kelsa-tidy"))
    if cache:
        os.makedirs(cache, exist_ok=True)
    jobs = int(os.environ.get("KELSA_JOBS") or os.cpu_count() or 1)
    reported, failed, cached, functions = set(), 0, 0, 0
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        results = pool.map(check, entries, [ROOT] * len(entries), [cache] * len(entries))
        for entry, (found, errors, count, hit) in zip(entries, results):
            cached += hit
            functions += count
            for error in errors:
                print(f"function-size.py: {os.path.relpath(entry['file'], ROOT)} does not parse: {error}")
            failed += bool(errors)
            for path, line, name, length in found:
                if (path, line) not in reported:
                    reported.add((path, line))
                    print(f"{os.path.relpath(path, ROOT)}:{line}: {name} is {length} lines long (at most {LIMIT})")
    print(f"function-size.py: {len(entries)} units, {cached} unchanged since they passed, {functions} functions "
          f"read; {len(reported)} over {LIMIT} lines")
    if cached < len(entries) and functions == 0:
        print("function-size.py: the units read hold no function of the checked folders: nothing was checked")
        return 1
    return 1 if reported or failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
