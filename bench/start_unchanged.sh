#!/usr/bin/env bash
# The cost of a daemon start over an unchanged tree: a temporary git project
# of <files> committed files (100 per folder) is initialised with `quirn init
# track-existing` (every file gets its first version), the daemon is stopped,
# and the next start is timed from the spawn of `service run-daemon` until its
# pid file names it (written once the services, the workspace pass and the
# catch-up run included, are up). Beside it, `git status` on the same tree.
# Checks that the start wrote no file: every file keeps its inode and time.
# Usage: bench/start_unchanged.sh <release build dir> [files] [runs]
set -euo pipefail
build=${1:-build/release}
files=${2:-10000}
runs=${3:-5}
quirn="$build/cmd/quirn"
[[ -x "$quirn" ]] || { echo "no $quirn: build the release preset first" >&2; exit 1; }
quirn="$(cd "$(dirname "$quirn")" && pwd)/quirn"

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
  fi
  (cd "$project" && "$quirn" service stop >/dev/null 2>&1) || true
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
last="src/d$(((files - 1) / 100))/f$(((files - 1) % 100)).txt"
git -C "$project" init -q .
git -C "$project" add -A
git -C "$project" -c user.name=Bench -c user.email=bench@example.org commit -q -m tree

cd "$project"
echo "quirn init track-existing (first versions of every file)"
"$quirn" init track-existing >"$tmp/init.log" 2>&1 || { cat "$tmp/init.log" >&2; exit 1; }
# The last file's first version is the last to be recorded: wait for it, so
# that the starts below find every file recorded.
t_init=$(date +%s)
until "$quirn" history "$last" 2>&1 | grep -q "Baseline\|baseline"; do
  if (($(date +%s) - t_init > 3600)); then
    echo "no first version of $last after an hour; log:" >&2
    tail -20 "$project/.quirn/service.log" >&2
    exit 1
  fi
  sleep 1
done
echo "first versions of every file recorded in $(($(date +%s) - t_init)) s"
"$quirn" service stop >/dev/null 2>&1

tree_state() { find "$project" -path "$project/.git" -prune -o -path "$project/.quirn" -prune \
  -o -type f -printf '%i %T@ %s %p\n' | sort; }
ms() { echo $((($(date +%s%N) - $1) / 1000000)); }

before=$(tree_state)
starts=()
for ((r = 0; r < runs; r++)); do
  rm -f "$project/.quirn/service.pid"
  t0=$(date +%s%N)
  "$quirn" service run-daemon --project-root "$project" --pid-file "$project/.quirn/service.pid" \
    --log-file "$project/.quirn/service.log" >/dev/null 2>&1 &
  pid=$!
  until [[ "$(cat "$project/.quirn/service.pid" 2>/dev/null)" == "$pid" ]]; do
    kill -0 "$pid" 2>/dev/null || { echo "daemon exited; log:" >&2; tail -50 "$project/.quirn/service.log" >&2; exit 1; }
    sleep 0.005
  done
  starts+=("$(ms "$t0")")
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
done
after=$(tree_state)
rewritten=$(diff <(echo "$before") <(echo "$after") | grep -c '^>' || true)

gits=()
for ((r = 0; r < runs; r++)); do
  t0=$(date +%s%N)
  git -C "$project" status --porcelain >/dev/null
  gits+=("$(ms "$t0")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
pass=$(grep 'msg="Materialized workspace"' "$project/.quirn/service.log" | tail -1 |
  grep -o 'writtenCount=[0-9]*\|durationMs=[0-9]*' | tr '\n' ' ')
echo "files $files: daemon start over the unchanged tree median $(median "${starts[@]}") ms" \
  "(runs: ${starts[*]}); git status median $(median "${gits[@]}") ms (runs: ${gits[*]})"
echo "files rewritten by the starts: $rewritten; last workspace pass: ${pass:-no record}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
