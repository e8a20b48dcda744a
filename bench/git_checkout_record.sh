#!/usr/bin/env bash
# `git checkout` between two branches that differ in <files> files, under a
# running daemon: `quirn service run-daemon` on a temporary git project whose
# branches `main` and `feature` give every file other content (and a tenth of
# the files exist on `feature` only). Once the record holds `feature`, the
# script times `git checkout main` and then the wait until the record matches
# the tree again: for every file, the newest decided journal entry of the path
# holds the file's SHA-256, or a deletion for a file the checkout removed. The
# same back to `feature`. Reports git's own time beside the record's, and the
# files still stale when the wait gave up (60 s).
# Usage: bench/git_checkout_record.sh <release build dir> [files]
set -euo pipefail
build=${1:-build/release}
files=${2:-1000}
quirn="$build/cmd/quirn"
[[ -x "$quirn" ]] || { echo "no $quirn: build the release preset first" >&2; exit 1; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home"
project="$tmp/project"
mkdir -p "$HOME" "$project/src"
git_() { git -C "$project" -c user.name=Bench -c user.email=bench@example.org "$@"; }
git_ init -q -b main .
for ((f = 0; f < files; f++)); do
  if ((f % 10 != 0)); then printf 'main %d\n' "$f" >"$project/src/f$f.txt"; fi
done
printf '.quirn/\n' >"$project/.gitignore"
git_ add -A
git_ commit -q -m main
git_ checkout -q -b feature
for ((f = 0; f < files; f++)); do printf 'feature %d\n' "$f" >"$project/src/f$f.txt"; done
git_ add -A
git_ commit -q -m feature
git_ checkout -q main
mkdir -p "$project/.quirn"
printf '{}' >"$project/.quirn/config.json"

"$quirn" service run-daemon --project-root "$project" --pid-file "$project/.quirn/service.pid" \
  --log-file "$project/.quirn/service.log" &
pid=$!
for ((i = 0; i < 600; i++)); do
  if [[ "$(cat "$project/.quirn/service.pid" 2>/dev/null)" == "$pid" ]]; then break; fi
  kill -0 "$pid" 2>/dev/null || { echo "daemon exited; log:" >&2; cat "$project/.quirn/service.log" >&2; exit 1; }
  sleep 0.1
done
sleep 3
journal=$(ls "$project"/.quirn/episodes/*/db/journal.db 2>/dev/null | head -n 1)
[[ -n "$journal" ]] || { echo "no journal database under $project/.quirn" >&2; exit 1; }
echo "daemon $pid; $files files; load: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$project" "$journal" <<'PY'
import hashlib, os, sqlite3, subprocess, sys, time
project, journal = sys.argv[1], sys.argv[2]
src = os.path.join(project, "src")

def stale(db):
    """Files whose newest decided entry is not what the tree holds."""
    newest = {}
    for path, digest, change in db.execute(
            "SELECT file_path, content_hash, change_type FROM events "
            "WHERE type = 'file_change' AND processed_at IS NOT NULL AND file_path LIKE 'src/%' "
            "ORDER BY timestamp, rowid"):
        newest[path] = (digest, change)
    on_disk = {}
    for name in os.listdir(src):
        with open(os.path.join(src, name), "rb") as f:
            on_disk["src/" + name] = hashlib.sha256(f.read()).hexdigest()
    bad = [p for p, h in on_disk.items() if newest.get(p, ("", ""))[0] != h]
    bad += [p for p, (h, c) in newest.items() if p not in on_disk and c != "delete"]
    return bad

def run(branch, limit=60.0):
    start = time.monotonic()
    subprocess.run(["git", "-C", project, "checkout", "-q", branch], check=True)
    git_done = time.monotonic() - start
    db = sqlite3.connect(f"file:{journal}?mode=ro", uri=True, timeout=30)
    while True:
        bad = stale(db)
        if not bad or time.monotonic() - start > limit:
            break
        time.sleep(0.1)
    total = time.monotonic() - start
    db.close()
    verdict = "matches the tree" if not bad else f"{len(bad)} files still stale, e.g. {sorted(bad)[:3]}"
    print(f"checkout {branch:8s} git {git_done:6.2f} s  record {total:6.2f} s  {verdict}")

run("feature", limit=120.0)  # the record learns feature's files first
run("main")
run("feature")
PY
