#!/usr/bin/env bash
# discoverListeningPorts with 20 listening test servers, beside one bare lsof
# in the same run. Usage: bench/port_picker.sh [build dir, default build/release]
set -euo pipefail
build="${1:-build/release}"
bench="$build/bench/port_picker_bench"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
for _ in $(seq 20); do
  python3 -c 'import socket,time; s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(); time.sleep(600)' &
  pids+=($!)
done
# Python starts slowly on a loaded machine: wait until all 20 listen.
for ((i = 0; i < 300; i++)); do
  [ "$(lsof -iTCP -sTCP:LISTEN -nP +c0 2>/dev/null | grep -c '^python')" -ge 20 ] && break
  sleep 0.1
done
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
