#!/usr/bin/env bash
# Start-up of the Factory Droid watch: the initial scan over a temporary HOME
# holding 2,000 sessions of other projects (1 MB each) and 10 of the project,
# until the tenth of the project's is delivered and the watch has stopped,
# beside `find ~/.factory/sessions -name '*.jsonl' -exec head -n1 {} +` over
# the same files in the same run (target: within 2x); then the time from an
# append to the callback for a 20 MB session. R repetitions (5 by default),
# medians reported. The benchmark binary builds its HOMEs under $TMPDIR.
# Usage: bench/droid_watch_scan.sh <release build dir> [runs]
set -euo pipefail
build=${1:-build/release}
runs=${2:-5}
bench="$build/tarnwick-cli/pkg/providers/droidcli/droidcli_bench"
[ -x "$bench" ] || { echo "no $bench" >&2; exit 1; }
"$bench" --benchmark_filter='InitialScan|FindHeadBaseline|AppendToCallback20MB' \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true
