#!/bin/sh
# diffview_bench beside `diff -y -W 200` on the same pairs (1,000 and 10,000
# lines, 1 % and 20 % changed), median of 5 runs each. Target: the renderer
# within 3 × `diff -y`, and a viewport frame of the rendered 10,000-line
# diff under 0.1 ms.
# Usage: bench/diffview.sh [build dir, default build/release]
set -eu
build=${1:-build/release}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DIFFVIEW_BENCH_DUMP=$tmp "$build/bench/diffview_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
for lines in 1000 10000; do
  for percent in 1 20; do
    times=""
    for _ in 1 2 3 4 5; do
      start=$(date +%s%N)
      diff -y -W 200 "$tmp/$lines-$percent.a" "$tmp/$lines-$percent.b" >/dev/null || true
      end=$(date +%s%N)
      times="$times $(( (end - start) / 1000 ))"
    done
    median=$(printf '%s\n' $times | sort -n | sed -n 3p)
    echo "diff -y -W 200 lines=$lines percent=$percent: $(awk -v u="$median" 'BEGIN { printf "%.2f", u / 1000 }') ms (median of 5)"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
