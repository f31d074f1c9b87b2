#!/usr/bin/env bash
# Builds the C++ unit test programs with a sanitizer, in a tree of their own
# without the window, and runs them:
#   scripts/sanitized-tests.sh address [ctest arguments]   AddressSanitizer and
#       UndefinedBehaviorSanitizer in build-asan/, stopping at the first finding
#   scripts/sanitized-tests.sh thread [ctest arguments]    ThreadSanitizer in build-tsan/
# Without ctest arguments every unit test runs (label gtest_*); with them,
# those choose (for example -L 'gtest_(engine|store)' or -R JobStoreConcurrency).
# KELSA_JOBS sets how many compilers and tests run at once (all processors);
# KELSA_SANITIZED_TARGETS the targets built (kelsa_unit_tests: every test
# program and the harness), when fewer programs run; KELSA_WERROR=ON makes
# compiler warnings errors, as in the test run's main tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${KELSA_JOBS:-$(nproc)}
kind=${1:?address or thread}
shift
case "$kind" in
  address)
    build=${KELSA_ASAN_BUILD_DIR:-$root/build-asan}
    option=-DKELSA_ASAN=ON
    export ASAN_OPTIONS="detect_leaks=1 detect_stack_use_after_return=1 ${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
    ;;
  thread)
    build=${KELSA_TSAN_BUILD_DIR:-$root/build-tsan}
    option=-DKELSA_TSAN=ON
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    ;;
  *)
    echo "sanitized-tests.sh: the first argument is address or thread" >&2
    exit 2
    ;;
esac
# These trees are compiled by clang, not by the main tree's GCC: with the
# sanitizers, building and running the AddressSanitizer tree took 792
# processor-seconds against GCC's 1,081, the ThreadSanitizer tree 241
# against 322. Part of it is memory: clang allocates with malloc, which
# glibc backs with huge pages under this tunable where the kernel gives
# them on request; GCC's collector maps its own and takes a page fault for
# every 4 KB. The main tree stays GCC's, the compiler the program ships
# from; clang-tidy reads every unit with clang's front end as well. No
# precompiled headers here: clang's are passed behind -Xclang, whose paths
# ccache leaves as they are, so a clone at another path would reuse none of
# the objects that read them; the batches cost 3 % more without.
export GLIBC_TUNABLES=${GLIBC_TUNABLES:-glibc.malloc.hugetlb=1}
# configure_and_build UNITY: configures the tree, compiling in batches
# (UNITY=ON) or unit by unit, and builds the targets.
configure_and_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$option" -DKELSA_BUILD_SHELL=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
    -DKELSA_WERROR="${KELSA_WERROR:-OFF}" -DCMAKE_UNITY_BUILD="$1" >/dev/null
  # shellcheck disable=SC2086  # a list of target names
  cmake --build "$build" -j"$jobs" --target ${KELSA_SANITIZED_TARGETS:-kelsa_unit_tests}
}
# Batches (CMakeLists.txt, KELSA_UNITY_ALONE) cost a third as much. Two
# units whose file-local names clash cannot share one: when the batched build
# fails, the tree is built again unit by unit, which fails alone on a fault
# of the code and passes on a clash (give the names apart: docs/testing.md).
if ! configure_and_build ON; then
  echo "sanitized-tests.sh: the batched build failed; building unit by unit (a clash of file-local names passes this way: give the names apart, docs/testing.md)"
  configure_and_build OFF
fi
export KELSA_OCR_PYTHON=/usr/bin/python3 NO_COLOR=1
cd "$build"
if [ $# -eq 0 ]; then set -- -L gtest_; fi
ctest --output-on-failure -j"$jobs" --timeout 900 "$@"
