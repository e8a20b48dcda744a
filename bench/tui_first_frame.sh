#!/usr/bin/env bash
# Time to the terminal UI's first frame: in a tmux pane with a running
# daemon, from typing `quirn -i` to the menu's title in `capture-pane`,
# beside `quirn status` to its first line in the same pane. Median of N runs
# (20 by default) of each; both are timed the same way (the send, then
# polling the pane), so the polling cost is on both sides. Target: the UI
# within 1.5 × `quirn status`.
# Usage: bench/tui_first_frame.sh <release build dir> [runs]
set -euo pipefail
build=${1:-build/release}
runs=${2:-20}
quirn="$(cd "$build" && pwd)/cmd/quirn"
[ -x "$quirn" ] || { echo "no $quirn" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }

tmp=$(mktemp -d)
project="$tmp/project"
sock="$tmp/tmux.sock"
cleanup() {
  tmux -S "$sock" kill-server >/dev/null 2>&1 || true
  (cd "$project" 2>/dev/null && HOME="$tmp/home" "$quirn" service stop >/dev/null 2>&1) || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$project"
export HOME="$tmp/home" QUIRN_ANALYTICS_DISABLED=1
(cd "$project" && git init -q && printf '# demo\n' >README.md && git add -A &&
  git -c user.name=b -c user.email=b@example.com commit -qm start)
(cd "$project" && "$quirn" init >/dev/null 2>&1)
for ((i = 0; i < 600; i++)); do
  grep -q "Background service started" "$project/.quirn/service.log" 2>/dev/null && break
  sleep 0.1
done

tm() { tmux -S "$sock" -f /dev/null "$@"; }
tm new-session -d -s b -x 120 -y 40 -c "$project" \
  "env PS1='PROMPT\$ ' HISTFILE=/dev/null bash --norc --noprofile -i"
until tm capture-pane -p -t b | grep -q 'PROMPT\$'; do sleep 0.05; done

# Milliseconds from sending `$1` to `$2` in the pane; then `$3` keys, and
# a wait for the prompt to come back.
last_line() { tm capture-pane -p -t b | sed 's/ *$//' | grep -v '^$' | tail -1; }

time_to() {
  local command=$1 wanted=$2 after=$3 start end
  tm send-keys -t b "clear" Enter
  until [ "$(tm capture-pane -p -t b | grep -c .)" -eq 1 ] && [ "$(last_line)" = 'PROMPT$' ]; do
    sleep 0.02
  done
  start=$EPOCHREALTIME
  tm send-keys -t b -l "$command"
  tm send-keys -t b Enter
  until tm capture-pane -p -t b | grep -qF -- "$wanted"; do :; done
  end=$EPOCHREALTIME
  [ -n "$after" ] && tm send-keys -t b "$after"
  until [ "$(tm display-message -p -t b '#{alternate_on}')" = 0 ] &&
    [ "$(last_line)" = 'PROMPT$' ]; do sleep 0.02; done
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", (e - s) * 1000 }'
}

median() {
  sort -g | awk '{a[NR]=$1} END {
    if (NR % 2) m = a[(NR + 1) / 2]; else m = (a[NR / 2] + a[NR / 2 + 1]) / 2;
    printf "%.1f", m }'
}

first_status_line=$(cd "$project" && "$quirn" status 2>&1 | grep -m1 -v '^[[:space:]]*$' |
  sed 's/^[[:space:]]*//' | cut -c1-20)
ui=() status=()
for ((i = 0; i < runs; i++)); do
  ui+=("$(time_to "$quirn -i" "Quirn Version Control" q)")
  status+=("$(time_to "$quirn status" "$first_status_line" "")")
done
ui_median=$(printf '%s\n' "${ui[@]}" | median)
status_median=$(printf '%s\n' "${status[@]}" | median)
printf '%-30s %10s\n' "to the first frame" "median ms"
printf '%-30s %10s\n' "quirn -i (menu title)" "$ui_median"
printf '%-30s %10s\n' "quirn status (first line)" "$status_median"
awk -v u="$ui_median" -v s="$status_median" 'BEGIN { printf "ratio: %.2f (target 1.5)\n", u / s }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
