#!/usr/bin/env bash
# How soon a daemon answers on a large project: a temporary git project of
# <files> committed files (100 per folder); `quirn init` timed to the first
# RPC answer (`quirn status --json` naming the daemon's episode, which only
# the daemon's own getStatus answer carries), and `quirn service stop; quirn
# service start` timed the same way. Beside each, `git status` on the same
# tree in the same run, alternated (ABAB) with ours. Then edits made 0.1, 0.5
# and 2 s after `init` and after `start` returned are checked for a version
# each (`quirn history <file>`).
# Usage: bench/daemon_start.sh [release build dir] [files] [runs]
set -euo pipefail
build=${1:-build/release}
files=${2:-100000}
runs=${3:-2}
quirn="$build/cmd/quirn"
[[ -x "$quirn" ]] || { echo "no $quirn: build the release preset first" >&2; exit 1; }
quirn="$(cd "$(dirname "$quirn")" && pwd)/quirn"

tmp=$(mktemp -d)
cleanup() {
  (cd "$project" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" QUIRN_ANALYTICS_DISABLED=1 TERM=dumb
project="$tmp/project"
mkdir -p "$HOME" "$project"

echo "making $files files"
for ((d = 0; d * 100 < files; d++)); do
  mkdir -p "$project/src/d$d"
  for ((f = 0; f < 100 && d * 100 + f < files; f++)); do
    printf 'file %d of folder %d\nsome text to index\n' "$f" "$d" >"$project/src/d$d/f$f.txt"
  done
done
git -C "$project" init -q .
git -C "$project" add -A
git -C "$project" -c user.name=Bench -c user.email=bench@example.org commit -q -m tree
cd "$project"

ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
answers() { "$quirn" status --json 2>/dev/null | grep -q '"episodeName"'; }
# Milliseconds from $1 until the daemon answers (at most 120 s).
until_answer() {
  local t0=$1
  for ((i = 0; i < 24000; i++)); do
    if answers; then ms "$t0"; return; fi
    sleep 0.005
  done
  echo "no answer after 120 s; log:" >&2
  tail -30 "$project/.quirn/service.log" >&2
  exit 1
}
git_ms() {
  local t0
  t0=$(date +%s%N)
  git status --porcelain >/dev/null
  ms "$t0"
}
# Edits at 0.1, 0.5 and 2 s after now, each of a file of its own; the names go
# to the array `edited`.
edited=()
edit_after_return() {
  local tag=$1 t0
  t0=$(date +%s%N)
  for at in 100 500 2000; do
    while (($(ms "$t0") < at)); do sleep 0.01; done
    local rel="src/d0/f$((${#edited[@]} + 1)).txt"
    printf 'edited %s at %d ms\n' "$tag" "$at" >>"$rel"
    edited+=("$rel")
  done
}

init_ms=() restart_ms=() git_runs=()
for ((r = 0; r < runs; r++)); do
  git_runs+=("$(git_ms)")
  rm -rf .quirn .quirnignore
  t0=$(date +%s%N)
  "$quirn" init >"$tmp/init.log" 2>&1 || { cat "$tmp/init.log" >&2; exit 1; }
  if ((r == 0)); then edit_after_return init; fi
  init_ms+=("$(until_answer "$t0")")
  git_runs+=("$(git_ms)")
  for ((s = 0; s < 2; s++)); do
    "$quirn" service stop >/dev/null 2>&1
    git_runs+=("$(git_ms)")
    t0=$(date +%s%N)
    "$quirn" service start >"$tmp/start.log" 2>&1 || { cat "$tmp/start.log" >&2; exit 1; }
    if ((r == 0 && s == 0)); then edit_after_return start; fi
    restart_ms+=("$(until_answer "$t0")")
  done
  if ((r == 0)); then
    lost=0
    for rel in "${edited[@]}"; do
      found=0
      for ((i = 0; i < 120; i++)); do
        if "$quirn" history "$rel" 2>/dev/null | grep -q "edited\|modify\|Modif"; then
          found=1
          break
        fi
        sleep 0.5
      done
      if ((found == 0)); then echo "not recorded: $rel" >&2; lost=$((lost + 1)); fi
    done
    echo "edits after init and start: ${#edited[@]} made, $lost not recorded"
  fi
  if ((r + 1 < runs)); then "$quirn" service stop >/dev/null 2>&1; fi
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
g=$(median "${git_runs[@]}")
i=$(median "${init_ms[@]}")
s=$(median "${restart_ms[@]}")
echo "files: $files; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "init to first answer (ms):    ${init_ms[*]} (median $i)"
echo "restart to first answer (ms): ${restart_ms[*]} (median $s)"
echo "git status (ms):              ${git_runs[*]} (median $g)"
awk -v i="$i" -v s="$s" -v g="$g" 'BEGIN {
  if (g < 1) g = 1
  printf "ratio to git status: init %.1f, restart %.1f\n", i / g, s / g }'
