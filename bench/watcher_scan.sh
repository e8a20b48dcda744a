#!/usr/bin/env bash
# The watcher's start on a large project: a git repository of 100,000
# committed files in 5,000 folders with the 300-pattern .quirnignore of the
# ignore-rules benchmark. Times `git status --porcelain` and the watcher's
# Start on the same tree, both warm, and the resident memory Start adds.
# Usage: bench/watcher_scan.sh <release build dir> [runs]
set -euo pipefail
build=${1:-build/release}
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
bench="$build/bench/watcher_bench"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tree="$tmp/project"
mkdir -p "$tree" "$tmp/home"
# The rules of the project only: no ~/.quirnignore or user git settings.
export HOME="$tmp/home"

"$bench" make-tree "$tree" 50 99 20
sed -n '/kQuirnIgnore\[\] = {/,/^};/s/^ *R"q(\(.*\))q",$/\1/p' "$here/ignore_bench.cpp" \
  >"$tree/.quirnignore"
echo "$(wc -l <"$tree/.quirnignore") patterns in .quirnignore"
git -C "$tree" init -q .
git -C "$tree" add -A
git -C "$tree" -c user.name=Bench -c user.email=bench@example.org commit -q -m tree

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
git -C "$tree" status --porcelain >/dev/null  # warm
ms=$(for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  git -C "$tree" status --porcelain >/dev/null
  echo $((($(date +%s%N) - start) / 1000000))
done | median)
echo "git status --porcelain: median $ms ms over $runs runs"

"$bench" scan "$tree" 1 >/dev/null  # warm
"$bench" scan "$tree" "$runs"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
