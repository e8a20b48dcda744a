#!/usr/bin/env bash
# Unpacks each editing trace and replays it through the CRDT C interface.
# Usage: bench/crdt_trace_bench.sh <build dir> [trace.json.gz ...]
set -euo pipefail
build=${1:-build/release}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
traces=("$@")
if [ ${#traces[@]} -eq 0 ]; then traces=("$root"/../shared/bench-data/*.json.gz); fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for t in "${traces[@]}"; do
  name=$(basename "$t" .json.gz)
  gzip -dc "$t" >"$tmp/$name.json"
  echo "== $name"
  "$build/bench/crdt_trace_bench" "$tmp/$name.json" keystrokes saves persist
done
"$build/bench/crdt_trace_bench" big
