#!/usr/bin/env bash
# The global history browser over many files: in a tmux pane with a
# running daemon over 10,000 recorded files of one version each (the seed
# of bench/history_seed), the time from typing `quirn history -i` to the
# first table row, and from typing a filter for one of the oldest files
# (far beyond the first page) to its row; beside them
# `git log --name-only -n 50` on a git repository of the same 10,000 files
# (one commit each) to its last line in the same pane. Median of N runs
# (5 by default) of each, all timed the same way (the send, then polling
# the pane).
# Usage: bench/tui_history_filter.sh <release build dir> [runs] [files]
set -euo pipefail
build=${1:-build/release}
runs=${2:-5}
files=${3:-10000}
build="$(cd "$build" && pwd)"
quirn="$build/cmd/quirn"
seed="$build/bench/history_seed"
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

# One file of one version and files-1 others: src/d<i/10>/f<i>.txt.
"$seed" "$project" src/app.txt 1 "$((files - 1))" >/dev/null 2>&1
# The filter's target: the oldest of the others, far beyond the first page.
target="src/d0/f1.txt"
filter="/f1.txt"

mkdir -p "$tmp/gitrepo"
git -C "$tmp/gitrepo" init -q
awk -v n="$files" 'BEGIN {
  for (i = 0; i < n; i++) {
    path = "src/d" int(i / 10) "/f" i ".txt"
    data = "file " i "\n"
    printf "commit refs/heads/main\ncommitter b <b@example.com> %d +0000\n", 1700000000 + i
    printf "data %d\nc%d\n", length("c" i) + 1, i
    printf "M 644 inline %s\ndata %d\n%s\n", path, length(data), data
  }
}' | git -C "$tmp/gitrepo" fast-import --quiet
git -C "$tmp/gitrepo" symbolic-ref HEAD refs/heads/main
oldest_listed="src/d$(((files - 50) / 10))/f$((files - 50)).txt"

cd "$project"
"$quirn" service start >/dev/null 2>&1
for ((i = 0; i < 600; i++)); do
  "$quirn" history "$target" 2>&1 | grep -qi "create" && break
  sleep 0.1
done

tm() { tmux -S "$sock" -f /dev/null "$@"; }
tm new-session -d -s b -x 160 -y 60 -c "$project" \
  "env PS1='PROMPT\$ ' HISTFILE=/dev/null bash --norc --noprofile -i"
until tm capture-pane -p -t b | grep -q 'PROMPT\$'; do sleep 0.05; done

last_line() { tm capture-pane -p -t b | sed 's/ *$//' | grep -v '^$' | tail -1; }
now_ms() { awk -v t="$EPOCHREALTIME" 'BEGIN { printf "%.3f", t * 1000 }'; }
clear_pane() {
  tm send-keys -t b "clear" Enter
  until [ "$(tm capture-pane -p -t b | grep -c .)" -eq 1 ] && [ "$(last_line)" = 'PROMPT$' ]; do
    sleep 0.02
  done
}
wait_for() { until tm capture-pane -p -t b | grep -qE -- "$1"; do :; done; }
back_to_prompt() {
  until [ "$(tm display-message -p -t b '#{alternate_on}')" = 0 ] &&
    [ "$(last_line)" = 'PROMPT$' ]; do sleep 0.02; done
}

median() {
  sort -g | awk '{a[NR]=$1} END {
    if (NR % 2) m = a[(NR + 1) / 2]; else m = (a[NR / 2] + a[NR / 2 + 1]) / 2;
    printf "%.1f", m }'
}

# Milliseconds from typing `$1` (then Enter when `$3` is set) until the
# pane matches the extended regular expression `$2`.
typed_until() {
  local start end
  start=$(now_ms)
  tm send-keys -t b -l "$1"
  [ -n "$3" ] && tm send-keys -t b Enter
  wait_for "$2"
  end=$(now_ms)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

first=() filtered=() git=()
for ((i = 0; i < runs; i++)); do
  clear_pane
  first+=("$(typed_until "$quirn history -i" '→ .* v[0-9]+ ' enter)")
  filtered+=("$(typed_until "$filter" "→ .*$target" "")")
  # The open filter takes "q" as text: enter closes it first.
  tm send-keys -t b Enter
  tm send-keys -t b q
  back_to_prompt
  clear_pane
  git+=("$(typed_until "git -C $tmp/gitrepo --no-pager log --name-only -n 50" \
    "^$oldest_listed *\$" enter)")
done
printf '%-52s %10s\n' "" "median ms"
printf '%-52s %10s\n' "quirn history -i, first row ($files files)" "$(printf '%s\n' "${first[@]}" | median)"
printf '%-52s %10s\n' "the filter's answer ('$filter', beyond the first page)" \
  "$(printf '%s\n' "${filtered[@]}" | median)"
printf '%-52s %10s\n' "git log --name-only -n 50 ($files commits)" "$(printf '%s\n' "${git[@]}" | median)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
