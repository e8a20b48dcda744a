#!/usr/bin/env bash
# Time to the exchange browser's list: in a tmux pane with a running daemon
# over the seed of bench/exchange_list.sh (1,000 exchanges over 1,000
# files), `quirn -i` is started and, once the menu shows, "E" is pressed;
# the time runs from the key to the first frame that shows "100
# exchanges". Beside it, `quirn exchange list --limit 100` on the same
# daemon, from typing the command to its last line in the same pane. Both
# are timed the same way (the send, then polling the pane), so the polling
# cost is on both sides. Median of N runs (10 by default) of each.
# Target: the browser within 1.5 × the command.
# Usage: bench/tui_exchanges.sh <release build dir> [runs] [files]
set -euo pipefail
build=${1:-build/release}
runs=${2:-10}
files=${3:-1000}
build="$(cd "$build" && pwd)"
quirn="$build/cmd/quirn"
seed="$build/bench/exchange_seed"
[ -x "$quirn" ] || { echo "no $quirn" >&2; exit 1; }
[ -x "$seed" ] || { echo "no $seed" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }

tmp=$(mktemp -d)
project="$tmp/project"
sock="$tmp/tmux.sock"
cleanup() {
  tmux -S "$sock" kill-server >/dev/null 2>&1 || true
  (cd "$project" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" QUIRN_ANALYTICS_DISABLED=1
mkdir -p "$HOME" "$project/.quirn"
printf '{}' >"$project/.quirn/config.json"

"$seed" "$project" "$files" >/dev/null 2>&1

cd "$project"
"$quirn" service start >/dev/null 2>&1
for ((i = 0; i < 600; i++)); do
  "$quirn" exchange list --limit 1 2>&1 | grep -q "Showing 1 exchanges" && break
  sleep 0.1
done

tm() { tmux -S "$sock" -f /dev/null "$@"; }
tm new-session -d -s b -x 160 -y 50 -c "$project" \
  "env PS1='PROMPT\$ ' HISTFILE=/dev/null bash --norc --noprofile -i"
until tm capture-pane -p -t b | grep -q 'PROMPT\$'; do sleep 0.05; done

last_line() { tm capture-pane -p -t b | sed 's/ *$//' | grep -v '^$' | tail -1; }
clear_pane() {
  tm send-keys -t b "clear" Enter
  until [ "$(tm capture-pane -p -t b | grep -c .)" -eq 1 ] && [ "$(last_line)" = 'PROMPT$' ]; do
    sleep 0.02
  done
}
back_to_prompt() {
  until [ "$(tm display-message -p -t b '#{alternate_on}')" = 0 ] &&
    [ "$(last_line)" = 'PROMPT$' ]; do sleep 0.02; done
}
ms() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.3f\n", (e - s) * 1000 }'; }

# From "E" on the menu to the list's counts line.
browser() {
  local start end
  clear_pane
  tm send-keys -t b -l "$quirn -i"
  tm send-keys -t b Enter
  until tm capture-pane -p -t b | grep -q "Quirn Version Control"; do sleep 0.02; done
  start=$EPOCHREALTIME
  tm send-keys -t b E
  until tm capture-pane -p -t b | grep -q "100 exchanges"; do :; done
  end=$EPOCHREALTIME
  tm send-keys -t b q
  back_to_prompt
  ms "$start" "$end"
}

# From typing the command to its last line.
command_line() {
  local start end
  clear_pane
  start=$EPOCHREALTIME
  tm send-keys -t b -l "$quirn exchange list --limit 100"
  tm send-keys -t b Enter
  until tm capture-pane -p -t b | grep -q "Showing 100 exchanges"; do :; done
  end=$EPOCHREALTIME
  back_to_prompt
  ms "$start" "$end"
}

median() {
  sort -g | awk '{a[NR]=$1} END {
    if (NR % 2) m = a[(NR + 1) / 2]; else m = (a[NR / 2] + a[NR / 2 + 1]) / 2;
    printf "%.1f", m }'
}

ui=() cli=()
for ((i = 0; i < runs; i++)); do
  ui+=("$(browser)")
  cli+=("$(command_line)")
done
ui_median=$(printf '%s\n' "${ui[@]}" | median)
cli_median=$(printf '%s\n' "${cli[@]}" | median)
printf '%-48s %10s\n' "to the list of 100 ($files exchanges)" "median ms"
printf '%-48s %10s\n' "quirn -i, then E" "$ui_median"
printf '%-48s %10s\n' "quirn exchange list --limit 100" "$cli_median"
awk -v u="$ui_median" -v c="$cli_median" 'BEGIN { printf "ratio: %.2f (target 1.5)\n", u / c }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
