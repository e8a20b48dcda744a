#!/usr/bin/env bash
# `quirn history` (the recent changes across all files) against a running
# daemon over <files> recorded files (10,000 by default), beside
# `git log --name-only -n 50` on a git repository holding the same files in
# commits of 10 files each, run in one sitting: the two alternate (ABAB) for
# <runs> rounds (30 by default), each run one fork and exec from bash timed
# with EPOCHREALTIME, output thrown away. Prints both medians, their ratio
# and the load average. The document store is seeded by history_seed before
# the daemon starts. Target: a ratio of at most 3.
# Usage: bench/global_history.sh <release build dir> [files] [runs]
set -euo pipefail
build=${1:-build/release}
files=${2:-10000}
runs=${3:-30}
build="$(cd "$build" && pwd)"
quirn="$build/cmd/quirn"
seed="$build/bench/history_seed"
[ -x "$quirn" ] || { echo "no $quirn" >&2; exit 1; }
[ -x "$seed" ] || { echo "no $seed" >&2; exit 1; }

tmp=$(mktemp -d)
project="$tmp/project"
cleanup() {
  (cd "$project" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home"
mkdir -p "$HOME" "$project/.quirn"
printf '{}' >"$project/.quirn/config.json"

echo "seeding $files recorded files"
# One file of one version and files-1 others, as history_seed names them.
"$seed" "$project" src/app.txt 1 $((files - 1)) >/dev/null 2>&1

mkdir -p "$tmp/gitrepo"
git -C "$tmp/gitrepo" init -q
awk -v n="$files" 'BEGIN {
  printf "commit refs/heads/main\ncommitter b <b@example.com> 1700000000 +0000\ndata 4\napp\n"
  printf "M 644 inline src/app.txt\ndata 7\nline 0\n"
  for (i = 0; i < n - 1; i++) {
    if (i % 10 == 0) {
      printf "commit refs/heads/main\ncommitter b <b@example.com> %d +0000\n", 1700000001 + i
      printf "data %d\nf%d\n", length("f" i) + 1, i
    }
    data = "file " i "\n"
    printf "M 644 inline src/d%d/f%d.txt\ndata %d\n%s", int(i / 10), i, length(data), data
  }
}' | git -C "$tmp/gitrepo" fast-import --quiet
git -C "$tmp/gitrepo" symbolic-ref HEAD refs/heads/main
git -C "$tmp/gitrepo" gc -q

cd "$project"
"$quirn" service start >/dev/null 2>&1
for ((i = 0; i < 600; i++)); do
  "$quirn" history 2>&1 | grep -q "Use --limit to see more" && break
  sleep 0.1
done
"$quirn" history --limit 0 2>&1 | grep "Showing"

quirn_ms=()
git_ms=()
run_ms() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) * 1000 }'
}
for ((i = 0; i < runs; i++)); do
  quirn_ms+=("$(run_ms "$quirn" history)")
  git_ms+=("$(cd "$tmp/gitrepo" && run_ms git log --name-only -n 50)")
done
median() {
  printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {
    if (NR % 2) m = a[(NR + 1) / 2]; else m = (a[NR / 2] + a[NR / 2 + 1]) / 2;
    printf "%.2f", m }'
}
q=$(median "${quirn_ms[@]}")
g=$(median "${git_ms[@]}")
printf '%-36s %10s\n' "command ($files files, $runs runs)" "median ms"
printf '%-36s %10s\n' "quirn history" "$q"
printf '%-36s %10s\n' "git log --name-only -n 50" "$g"
printf 'ratio %.2f, load %s\n' "$(awk -v q="$q" -v g="$g" 'BEGIN { print q / g }')" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
