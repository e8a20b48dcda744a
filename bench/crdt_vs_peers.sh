#!/usr/bin/env bash
# Our CRDT library beside the peer libraries of ../shared/bench/crdt-peers on
# the same editing traces, in one sitting: for each trace, our keystrokes and
# persist runs (bench/crdt_trace_bench), then the peers' keystroke and
# increments runs (bench.mjs, from a copy outside the repository, since the
# shared folder is read-only). The load average is printed before each trace.
# Usage: bench/crdt_vs_peers.sh <release build dir> [trace.json.gz ...]
# Needs node and npm (the peers install from the npm registry once per run).
set -euo pipefail
build=${1:-build/release}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
shared="$root/../shared"
traces=("$@")
if [ ${#traces[@]} -eq 0 ]; then traces=("$shared"/bench-data/*.json.gz); fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r "$shared/bench/crdt-peers/." "$tmp/peers"
(cd "$tmp/peers" && npm install --no-audit --no-fund --silent >/dev/null)
for t in "${traces[@]}"; do
  name=$(basename "$t" .json.gz)
  gzip -dc "$t" >"$tmp/$name.json"
  echo "== $name (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
  "$build/bench/crdt_trace_bench" "$tmp/$name.json" keystrokes persist
  (cd "$tmp/peers" && node --expose-gc bench.mjs "$t" keystroke &&
    node --expose-gc bench.mjs "$t" increments all 1000)
done
