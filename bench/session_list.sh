#!/usr/bin/env bash
# Cost of `session.list` over a running daemon's socket for an episode of
# N session documents (1,000 by default; three exchanges and a summary each,
# written by session_tool through the document manager before the daemon
# starts), beside the bare document read of the same documents
# (ListSessionEnrichments of every session document) in the same run: the
# median of R calls (10 by default) each. Target: session.list within 1.2x
# of the bare read, and under 1 s.
# Usage: bench/session_list.sh <release build dir> [sessions] [runs]
set -euo pipefail
build=${1:-build/release}
sessions=${2:-1000}
runs=${3:-10}
build="$(cd "$build" && pwd)"
quirn="$build/cmd/quirn"
tool="$build/bench/session_tool"
for b in "$quirn" "$tool"; do [ -x "$b" ] || { echo "no $b" >&2; exit 1; }; done

tmp=$(mktemp -d)
project="$tmp/project"
cleanup() {
  (cd "$project" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" QUIRN_ANALYTICS_DISABLED=1
mkdir -p "$HOME" "$project/.quirn"
printf '{}' >"$project/.quirn/config.json"
(cd "$project" && git init -q)

"$tool" seed "$project" "$sessions"
read -r bare bare_count < <("$tool" read "$project" "$runs")

cd "$project"
"$quirn" service start >/dev/null 2>&1
socket="$project/.quirn/daemon.sock"
# Up once the session methods answer.
for ((i = 0; i < 600; i++)); do
  "$tool" rpc "$socket" session.list '{"limit":1}' 1 >/dev/null 2>&1 && break
  sleep 0.1
done
read -r list list_count < <("$tool" rpc "$socket" session.list "{\"limit\":$sessions}" "$runs")
read -r list50 _ < <("$tool" rpc "$socket" session.list '{}' "$runs")

printf '%-52s %10s %8s\n' "($sessions session documents, median of $runs)" "ms" "results"
printf '%-52s %10s %8s\n' "ListSessionEnrichments (bare document read)" "$bare" "$bare_count"
printf '%-52s %10s %8s\n' "session.list limit $sessions over the socket" "$list" "$list_count"
printf '%-52s %10s %8s\n' "session.list (default limit 50) over the socket" "$list50" "50"
awk -v a="$list" -v b="$bare" 'BEGIN { printf "ratio session.list / bare read: %.2f\n", a / b }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
