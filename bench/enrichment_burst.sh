#!/usr/bin/env bash
# A burst of agent work with decision cards: a daemon in a temporary git
# project (started by `quirn init`), a Claude Code session written by
# llm_load whose E exchanges (16 by default) write F files each (10), and a
# fake Messages API that answers each card after D ms (25000). Reports the
# Messages requests (target: one card per exchange; a session summary,
# written once the session's cards are quiet, may add one), the time until every change
# is attributed, until every exchange but the last has its snapshot (taken
# when the next exchange's first change is matched) and until every card is
# stored, and how long the card runs took (from the daemon's log), beside
# the same run with a model that answers at once. Cards and summaries run
# off the outbox workers, so the model's speed must not show in attribution
# or snapshots: target within 1.2x of the instant model's.
# Usage: bench/enrichment_burst.sh <release build dir> [exchanges] [files] [delay ms]
set -euo pipefail
build=${1:-build/release}
exchanges=${2:-16}
files=${3:-10}
delay=${4:-25000}
build="$(cd "$build" && pwd)"
quirn="$build/cmd/quirn"
load="$build/bench/llm_load"
for b in "$quirn" "$load"; do [ -x "$b" ] || { echo "no $b" >&2; exit 1; }; done
total=$((exchanges * files))

tmp=$(mktemp -d)
cleanup() {
  for p in "$tmp"/*/project; do (cd "$p" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true; done
  exec 4>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

now() { echo "$EPOCHREALTIME"; }
secs() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.2f", e - s }'; }

# run <name> <with llm: 0|1> <model delay ms>: prints
# "attributed_s cards_s requests held_s snapshots_s"
run() {
  local name=$1 llm=$2 wait_ms=${3:-0} dir="$tmp/$1"
  local project="$dir/project"
  mkdir -p "$dir/home" "$project"
  export HOME="$dir/home" QUIRN_ANALYTICS_DISABLED=1 QUIRN_HELICONE_DISABLED=1
  unset ANTHROPIC_API_KEY CLAUDE_BIN || true
  (cd "$project" && git init -q && printf '# burst\n' >README.md && git add . &&
    git -c user.name=b -c user.email=b@e commit -qm start)
  local port=""
  if [ "$llm" = 1 ]; then
    mkfifo "$dir/in"
    "$load" serve "$wait_ms" <"$dir/in" >"$dir/served" &
    exec 4>"$dir/in"
    for ((i = 0; i < 100; i++)); do [ -s "$dir/served" ] && break; sleep 0.05; done
    port=$(head -n 1 "$dir/served")
    export QUIRN_ANTHROPIC_BASE_URL="http://127.0.0.1:$port"
  else
    unset QUIRN_ANTHROPIC_BASE_URL || true
  fi
  (cd "$project" && "$quirn" init --start=false >/dev/null 2>&1)
  if [ "$llm" = 1 ]; then
    sed -i 's/^{/{\n  "llm": {"anthropicApiKey": "sk-bench"},/' "$project/.quirn/config.json"
  fi
  (cd "$project" && "$quirn" service start >/dev/null 2>&1)
  local log="$project/.quirn/service.log"
  for ((i = 0; i < 600; i++)); do
    grep -q "Now monitoring project directory for changes" "$log" 2>/dev/null && break
    sleep 0.1
  done
  local db="$project/.quirn/episodes/main/db/journal.db"
  local start attributed="" cards="" snapped="" matched stored snaps0
  snaps0=$(grep -c 'msg="Snapshot created"' "$log" || true)
  start=$(now)
  "$load" session "$HOME" "$project" "$exchanges" "$files" >/dev/null
  for ((i = 0; i < 6000; i++)); do
    read -r matched stored < <("$load" count "$db")
    if [ -z "$attributed" ] && [ "$matched" -ge "$total" ]; then attributed=$(secs "$start" "$(now)"); fi
    if [ "$llm" = 1 ] && [ -z "$cards" ] && [ "$stored" -ge "$exchanges" ]; then cards=$(secs "$start" "$(now)"); fi
    if [ -z "$snapped" ] &&
      [ $(($(grep -c 'msg="Snapshot created"' "$log" || true) - snaps0)) -ge $((exchanges - 1)) ]; then
      snapped=$(secs "$start" "$(now)")
    fi
    if [ -n "$attributed" ] && [ -n "$snapped" ] && { [ "$llm" = 0 ] || [ -n "$cards" ]; }; then break; fi
    sleep 0.1
  done
  # Let the last card runs settle before counting requests.
  sleep 1
  (cd "$project" && "$quirn" service stop >/dev/null 2>&1) || true
  local requests=0
  if [ "$llm" = 1 ]; then
    exec 4>&-
    wait
    requests=$(tail -n 1 "$dir/served")
  fi
  # Time in card runs: "Starting enrichment" to its exchange's
  # "Successfully enriched exchange" (or failure), summed.
  local held
  held=$(awk '
    function t(line,   m, s) { match(line, /time=[^ ]+/); s = substr(line, RSTART + 5, RLENGTH - 5);
      split(s, a, "T"); split(a[2], b, ":"); return b[1] * 3600 + b[2] * 60 + b[3] }
    function ex(line) { match(line, /exchangeId=[^ ]+/); return substr(line, RSTART + 11, RLENGTH - 11) }
    /msg="Starting enrichment"/ { begin[ex($0)] = t($0) }
    /msg="Successfully enriched exchange"|msg="Failed to enrich"/ { id = ex($0);
      if (id in begin) { sum += t($0) - begin[id]; delete begin[id] } }
    END { printf "%.2f", sum }' "$log")
  echo "${attributed:-timeout} ${cards:--} $requests $held ${snapped:-timeout}"
}

read -r base_attr base_cards base_requests base_held base_snap < <(run instant 1 0)
read -r llm_attr llm_cards llm_requests llm_held llm_snap < <(run slow 1 "$delay")

printf '%-36s %12s %12s\n' "run ($exchanges exchanges, $total files)" "instant" "model ${delay} ms"
printf '%-36s %12s %12s\n' "all changes attributed (s)" "$base_attr" "$llm_attr"
printf '%-36s %12s %12s\n' "exchange snapshots taken (s)" "$base_snap" "$llm_snap"
printf '%-36s %12s %12s\n' "all cards stored (s)" "$base_cards" "$llm_cards"
printf '%-36s %12s %12s\n' "Messages requests" "$base_requests" "$llm_requests"
printf '%-36s %12s %12s\n' "time in card runs (s)" "$base_held" "$llm_held"
awk -v a="$llm_attr" -v b="$base_attr" 'BEGIN { if (b > 0) printf "attribution ratio: %.2f (target 1.2)\n", a / b }'
awk -v a="$llm_snap" -v b="$base_snap" 'BEGIN { if (b > 0) printf "snapshot ratio: %.2f (target 1.2)\n", a / b }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
