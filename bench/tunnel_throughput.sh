#!/usr/bin/env bash
# MiB (100 by default) sent through the tunnel, from a connection to the
# loopback tunnel server's listen port to a local echo server and back,
# beside the same copy over a direct loopback TCP connection in the same run;
# also the time from the client's start to the first byte back through the
# tunnel. The median of R runs (3 by default) of each. Target: the tunnel
# within 4x of the direct copy.
# Usage: bench/tunnel_throughput.sh <release build dir> [MiB] [runs]
set -euo pipefail
build=${1:-build/release}
mib=${2:-100}
runs=${3:-3}
tool="$(cd "$build" && pwd)/bench/tunnel_throughput_tool"
[ -x "$tool" ] || { echo "no $tool" >&2; exit 1; }

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for ((r = 0; r < runs; r++)); do "$tool" "$mib" >>"$tmp"; done
median() { cut -d' ' -f"$1" "$tmp" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
tunnel=$(median 1)
direct=$(median 2)
first=$(median 4)
printf '%8s %10s %10s %7s %7s %s %s\n' MiB "tunnel ms" "direct ms" ratio target met "first byte ms"
awk -v m="$mib" -v t="$tunnel" -v d="$direct" -v f="$first" 'BEGIN {
  r = t / d; printf "%8d %10.1f %10.1f %7.2f %6sx %3s %13.1f\n", m, t, d, r, 4, (r <= 4 ? "yes" : "no"), f }'
echo "median of $runs runs each; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
