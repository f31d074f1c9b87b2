#!/bin/sh
# Runs one fuzz target for a bounded time from the seed corpus in the
# repository; what it learns goes into a working corpus in the build folder,
# and a crash leaves its input there as crash-* (add it to the seed corpus
# once fixed).
#   run.sh FUZZER SEED_DIR WORK_DIR SECONDS
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "$seeds"
