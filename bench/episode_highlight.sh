#!/bin/sh
# episode_highlight_bench beside `source-highlight -f esc256` (the same
# library as a program) on the same 2,000- and 20,000-line C++ files, median
# of 5 runs each. Target: highlightContent within 1.2 × the program, and the
# first preview of the 2,000-line file under 50 ms. The program is installed
# here for this baseline only.
# Usage: bench/episode_highlight.sh [build dir, default build/release]
set -eu
build=${1:-build/release}
if ! command -v source-highlight >/dev/null 2>&1; then
  apt-get install -y -q source-highlight >/dev/null
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
EPISODE_HIGHLIGHT_DUMP=$tmp "$build/bench/episode_highlight_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
for lines in 2000 20000; do
  times=""
  for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    source-highlight -f esc256 -s cpp -i "$tmp/sample$lines.cpp" -o STDOUT >/dev/null
    end=$(date +%s%N)
    times="$times $(( (end - start) / 1000 ))"
  done
  median=$(printf '%s\n' $times | sort -n | sed -n 3p)
  echo "source-highlight -f esc256 lines=$lines: $(awk -v u="$median" 'BEGIN { printf "%.2f", u / 1000 }') ms (median of 5)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
