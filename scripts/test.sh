#!/usr/bin/env bash
# The whole test run: set-up; the C++ layout check; pyflakes over the Python
# (scripts/lint-python.sh); the build, with compiler warnings as errors in
# every tree; the engine, window, package, fuzz and other suites; clang-tidy
# and the function-size limit over the C++; the C++ unit tests under AddressSanitizer and UBSan (each
# unit test runs there only, but for the few a sanitizer changes, which run
# in the main tree: tests/CMakeLists.txt), and the engine and store tests
# under ThreadSanitizer; the front-end lint and suites. A failing step fails
# the run and the others still run; each says how long it took, on the clock
# and in processor time (user + system).
#
# The steps that do not need each other run side by side, in lanes: the
# checks of the sources; the main build, then its suites beside clang-tidy;
# the AddressSanitizer tree; the ThreadSanitizer tree; the front end. Each
# step writes to a log of its own (build/test-logs/, KELSA_TEST_LOGS moves
# it), which is printed whole when the step fails and by its last lines when
# it passes, once every lane has ended.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELSA_BUILD_DIR:-$root/build}
logs=${KELSA_TEST_LOGS:-$build/test-logs}
cpus=$(nproc)
run_start=$SECONDS

rm -rf "$logs"
mkdir -p "$logs"

# Sets `processor` to the processor time, user + system in whole seconds, of
# the children this shell has waited for. `times` runs in this shell itself,
# never in a pipe or $(...), whose subshell has children of its own.
processor_seconds() {
  local file="$logs/.times.$BASHPID"
  times >"$file"
  processor=$(awk 'NR == 2 {
    s = 0
    for (i = 1; i <= 2; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] }
    printf "%d", s
  }' "$file")
  rm -f "$file"
}

# step NAME COMMAND...: runs one step into its log; says when it ends, how
# long it took on the clock and in processor time, and whether it failed (a
# file failed.<name> marks a failure).
step() {
  local name=$1 start=$SECONDS processor cpu_start
  processor_seconds
  cpu_start=$processor
  shift
  local log="$logs/$name.log" ok=0
  "$@" >"$log" 2>&1 || ok=$?
  processor_seconds
  local took="$((SECONDS - start)) s (processor $((processor - cpu_start)) s)"
  if [ "$ok" -eq 0 ]; then
    echo "test.sh: $name took $took"
  else
    echo "test.sh: $name failed after $took"
    : >"$logs/failed.$name"
    return 1
  fi
}

# Set-up stops the run when it fails: nothing after it can run.
start=$SECONDS
"$root/scripts/setup.sh"
processor_seconds
echo "test.sh: set-up took $((SECONDS - start)) s (processor $processor s)"
export KELSA_OCR_PYTHON=/usr/bin/python3 NO_COLOR=1 NO_AT_BRIDGE=1

sources_lane() {
  step "C++ layout" "$root/scripts/check-format.sh" || true
  step "Python lint" "$root/scripts/lint-python.sh" || true
}

# The fuzz targets are built and run (about a minute each) with everything
# else; the benchmarks are built so that they keep compiling. The unit test
# programs are not built here (KELSA_UNIT_TESTS=OFF): the AddressSanitizer
# tree builds and runs them. The suites and clang-tidy read the same tree, so
# they wait for the build and then run side by side.
#
# This tree compiles in batches (CMAKE_UNITY_BUILD) with line tables only
# (-g1), as the sanitizer trees do: the suites need a finding's file and
# line, not a debugger's whole view, and the batches parse the standard
# library and the JSON headers once for several units. That each unit
# compiles alone is clang-tidy's to see, which reads every unit alone. When
# the batched build fails, the tree is built again unit by unit, which fails
# alone on a fault of the code and passes on a clash of file-local names.
main_build() {
  local options=(-DKELSA_FUZZ=ON -DKELSA_BENCH=ON -DKELSA_WERROR=ON -DKELSA_UNIT_TESTS=OFF
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
  nice -n 5 "$root/scripts/build.sh" "${options[@]}" -DCMAKE_UNITY_BUILD=ON && return 0
  echo "test.sh: the batched build failed; building unit by unit (a clash of file-local names passes this way: give the names apart, docs/testing.md)"
  nice -n 5 "$root/scripts/build.sh" "${options[@]}" -DCMAKE_UNITY_BUILD=OFF
}

main_lane() {
  step "build" main_build || return 0
  step "ctest" bash -c "cd '$build' && ctest --output-on-failure -j$cpus --timeout 900" &
  step "clang-tidy" "$root/scripts/tidy.sh" "$build" &
  step "C++ function size" /usr/bin/python3 "$root/scripts/function-size.py" "$build" &
  wait
}

# The sanitizer trees build and run beside the main tree: half the
# processors each, so that three trees compiling at once do not run the
# machine out of memory, and at a lower priority, so that the suites that
# wait on a window, a worker or a timer are not starved by compilers. Two
# at least: on two processors the AddressSanitizer tree is the last lane
# running, and with one job it left a processor idle for its last quarter hour.
sanitizer_jobs=$(((cpus + 1) / 2 > 2 ? (cpus + 1) / 2 : 2))
asan_lane() {
  step "AddressSanitizer and UBSan" nice -n 10 env KELSA_JOBS=$sanitizer_jobs KELSA_WERROR=ON \
    "$root/scripts/sanitized-tests.sh" address || true
}

# Tests of a record's size limits write records of megabytes, which
# ThreadSanitizer makes minutes each; one thread writes them, so they gain
# nothing from it and run in the AddressSanitizer tree only.
tsan_needless='^(JobStoreTest\.(ARecordThatWouldPassTheLimitIsRefusedBeforeItIsWritten|AJobOfTheDensestPagesFitsWithItsCorrections|AThousandPageBookSurvivesARestart|RecordSizeLimit)|Runner\.APageResultTheRecordCannotHoldFailsThatPageAloneAndTheJobGoesOn)$'

tsan_lane() {
  step "ThreadSanitizer" nice -n 10 env KELSA_JOBS=$sanitizer_jobs KELSA_WERROR=ON \
    KELSA_SANITIZED_TARGETS="engine_tests store_tests" \
    "$root/scripts/sanitized-tests.sh" thread -L 'gtest_(engine|store)' -E "$tsan_needless" || true
}

# Half the processors start suite workers: vitest gives a worker a minute
# to start, which a machine busy with this run's compilers can take from a
# whole processor's worth of them starting at once.
front_end_lane() {
  step "front end" bash -c "cd '$root/web' && npm run lint --silent && npm test --silent -- --maxWorkers=$(((cpus + 1) / 2)) && npm run test:browser --silent" || true
}

# The front end's bundle is built once, before the lanes: the main build
# embeds it and the front end's browser checks read it.
if [ -f "$root/web/package.json" ]; then
  step "web build" bash -c "cd '$root/web' && npm run build --silent" || true
  export KELSA_WEB_BUILT=1
fi
lanes=(sources_lane main_lane asan_lane tsan_lane)
[ -f "$root/web/package.json" ] && lanes+=(front_end_lane)
for lane in "${lanes[@]}"; do
  "$lane" &
done
wait

# What each step printed, in the order of the run.
for log in "$logs"/*.log; do
  name=$(basename "$log" .log)
  if [ -f "$logs/failed.$name" ]; then
    echo "=== $name: failed; its output:"
    cat "$log"
  else
    echo "=== $name: passed; its last lines:"
    tail -n 5 "$log"
  fi
done
processor_seconds
echo "test.sh: the whole run took $((SECONDS - run_start)) s (processor $processor s, set-up included)"
if compgen -G "$logs/failed.*" >/dev/null; then
  echo "test.sh: failed: $(cd "$logs" && ls failed.* | sed 's/^failed\.//' | paste -sd, -)"
  exit 1
fi
