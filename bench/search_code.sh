#!/usr/bin/env bash
# search_code for one word over 1,000 file versions (a real SQLite journal's
# full-text index and a real document manager in a temporary project), cold
# and warm per-question cache, beside `grep -rin` of the same word over the
# same files on disk, all in one run. Target: within 3 × grep.
# Usage: bench/search_code.sh <release build dir>
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/search_code_bench"
[ -x "$bench" ] || { echo "no $bench (build the search_code_bench target)" >&2; exit 1; }
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
