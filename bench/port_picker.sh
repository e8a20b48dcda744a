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
# Python starts slowly on a loaded machine: wait until all 20 of ours listen
# (other listeners on a shared machine do not count).
listening() { lsof -a -p "$(IFS=,; echo "${pids[*]}")" -iTCP -sTCP:LISTEN -nP -t 2>/dev/null | wc -l; }
for ((i = 0; i < 300; i++)); do
  [ "$(listening)" -ge 20 ] && break
  sleep 0.1
done
[ "$(listening)" -ge 20 ] || { echo "only $(listening) of 20 test servers listen" >&2; exit 1; }
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
