#!/usr/bin/env bash
# Time to the global history browser's first table row: in a tmux pane
# with a running daemon over the seed of bench/history.sh (one file of
# 10,000 versions and 1,000 files of one version), from typing
# `quirn history -i` to the first row of the table in `capture-pane`,
# beside `git log --oneline -50` on a git repository holding the same
# 10,000 commits, to its last line in the same pane. Median of N runs (20
# by default) of each; both are timed the same way (the send, then polling
# the pane), so the polling cost is on both sides. Beside them, for the
# breakdown, `quirn history` to its last line: one global-history call
# through the CLI, which `quirn history -i` also makes before the UI
# starts. Target: the browser within 3 × `git log`.
# Usage: bench/tui_history_first_frame.sh <release build dir> [runs] [versions] [files]
set -euo pipefail
build=${1:-build/release}
runs=${2:-20}
versions=${3:-10000}
files=${4:-1000}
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

"$seed" "$project" src/app.txt "$versions" "$files" >/dev/null 2>&1

# The same versions as commits: fast-import, one small blob per commit.
mkdir -p "$tmp/gitrepo"
git -C "$tmp/gitrepo" init -q
awk -v n="$versions" 'BEGIN {
  for (i = 0; i < n; i++) {
    data = "line " i "\n"
    printf "commit refs/heads/main\ncommitter b <b@example.com> %d +0000\n", 1700000000 + i
    printf "data %d\nv%d\n", length("v" i) + 1, i
    printf "M 644 inline src/app.txt\ndata %d\n%s\n", length(data), data
  }
}' | git -C "$tmp/gitrepo" fast-import --quiet
git -C "$tmp/gitrepo" symbolic-ref HEAD refs/heads/main
oldest_shown="v$((versions - 50))"

cd "$project"
"$quirn" service start >/dev/null 2>&1
for ((i = 0; i < 600; i++)); do
  "$quirn" history src/app.txt 2>&1 | grep -q "Showing 10 of" && break
  sleep 0.1
done
"$quirn" history src/app.txt 2>&1 | grep "Showing"

tm() { tmux -S "$sock" -f /dev/null "$@"; }
# Tall enough for the 50 lines of git log and the prompt.
tm new-session -d -s b -x 160 -y 60 -c "$project" \
  "env PS1='PROMPT\$ ' HISTFILE=/dev/null bash --norc --noprofile -i"
until tm capture-pane -p -t b | grep -q 'PROMPT\$'; do sleep 0.05; done

last_line() { tm capture-pane -p -t b | sed 's/ *$//' | grep -v '^$' | tail -1; }

# Milliseconds from sending `$1` until the pane matches the extended
# regular expression `$2`; then `$3` keys, and a wait for the prompt.
time_to() {
  local command=$1 wanted=$2 after=$3 start end
  tm send-keys -t b "clear" Enter
  until [ "$(tm capture-pane -p -t b | grep -c .)" -eq 1 ] && [ "$(last_line)" = 'PROMPT$' ]; do
    sleep 0.02
  done
  start=$EPOCHREALTIME
  tm send-keys -t b -l "$command"
  tm send-keys -t b Enter
  until tm capture-pane -p -t b | grep -qE -- "$wanted"; do :; done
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

# The selected first row: its marker, an age, a version.
first_row='→ .* v[0-9]+ '
ui=() git=() cli=()
for ((i = 0; i < runs; i++)); do
  ui+=("$(time_to "$quirn history -i" "$first_row" q)")
  git+=("$(time_to "git -C $tmp/gitrepo --no-pager log --oneline -50" " $oldest_shown *\$" "")")
  cli+=("$(time_to "$quirn history" "Showing " "")")
done
ui_median=$(printf '%s\n' "${ui[@]}" | median)
git_median=$(printf '%s\n' "${git[@]}" | median)
cli_median=$(printf '%s\n' "${cli[@]}" | median)
printf '%-44s %10s\n' "to the first row" "median ms"
printf '%-44s %10s\n' "quirn history -i ($((files + 1)) files)" "$ui_median"
printf '%-44s %10s\n' "git log --oneline -50 ($versions commits)" "$git_median"
printf '%-44s %10s\n' "quirn history (one global-history call)" "$cli_median"
awk -v u="$ui_median" -v g="$git_median" 'BEGIN { printf "ratio: %.2f (target 3)\n", u / g }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
