#!/bin/sh
# difflib_bench beside `diff -u` on the same inputs.
# Usage: bench/difflib.sh [build dir, default build/release]
set -eu
build=${1:-build/release}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DIFFLIB_BENCH_DUMP=$tmp "$build/bench/difflib_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true
for name in scattered moved; do
  start=$(date +%s%N)
  for _ in 1 2 3 4 5; do diff -u "$tmp/$name.a" "$tmp/$name.b" >/dev/null || true; done
  end=$(date +%s%N)
  echo "diff -u $name: $(( (end - start) / 5000000 )) ms per run (mean of 5)"
done
