#!/usr/bin/env bash
# A burst of changes through the whole daemon (issue 66): `quirn service
# run-daemon` on a temporary git project, settled, then a writer creates
# <files> files at 100 a second and modifies them at 100 a second, then the
# same at 1,000 a second in another folder. Beside each phase, in the same
# run, the floor program (bench/inotify_floor: inotify, one read and one hash
# per file) watches the folder written. Reports per phase the daemon's CPU
# per change (user + system, from the start of the writes until every change
# is in the journal, its entry marked processed by the attribution that saved
# its version, and the outbox is empty), the floor's, their ratio, the time
# from the last write to the last change recorded, and lost and duplicated
# entries.
# Usage: bench/daemon_changes.sh <release build dir> [files] [rates]
# (FLOOR=<path> names another floor program, for a build without one.)
set -euo pipefail
build=${1:-build/release}
files=${2:-1000}
rates=${3:-"100 1000"}
quirn="$build/cmd/quirn"
floor="${FLOOR:-$build/bench/inotify_floor}"
for p in "$quirn" "$floor"; do
  [[ -x "$p" ]] || { echo "no $p: build the release preset first" >&2; exit 1; }
done

# ext4 without a journal (as on some build machines) makes each new file scan
# past the inodes its block group freed in the last minutes, and the removal
# of an earlier run's tree filled the group the next run would write in: the
# tree goes where a top folder of a random name would, a group of its own.
base=$(mktemp -d)
chattr +T "$base" 2>/dev/null || true
tmp=$(mktemp -d -p "$base")
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$base"
}
trap cleanup EXIT
export HOME="$tmp/home"
project="$tmp/project"
mkdir -p "$HOME" "$project/src"
for ((f = 0; f < 20; f++)); do printf 'seed %d\n' "$f" >"$project/src/seed$f.txt"; done
git -C "$project" init -q .
git -C "$project" add -A
git -C "$project" -c user.name=Bench -c user.email=bench@example.org commit -q -m seed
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
echo "daemon $pid; journal $journal; load: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$pid" "$project" "$journal" "$floor" "$files" $rates <<'PY'
import os, resource, sqlite3, subprocess, sys, time
pid, project, journal, floor = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
files = int(sys.argv[5])
rates = [int(r) for r in sys.argv[6:]]
tick = os.sysconf("SC_CLK_TCK")

def daemon_cpu():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

def recorded(db, folder, change):
    rows = db.execute(
        "SELECT COUNT(*), COUNT(DISTINCT file_path), COUNT(processed_at) FROM events "
        "WHERE type = 'file_change' AND source = 'filesystem' AND file_path LIKE ? "
        "AND change_type = ?",
        (folder + "/%", change)).fetchone()
    pending = db.execute("SELECT COUNT(*) FROM outbox_messages").fetchone()[0]
    return rows[0], rows[1], rows[2], pending

def phase(folder, rate, change):
    path = os.path.join(project, folder)
    os.makedirs(path, exist_ok=True)
    floor_proc = subprocess.Popen([floor, path, str(files), "300"], stdout=subprocess.PIPE,
                                  text=True)
    assert floor_proc.stdout.readline().strip() == "ready"
    before_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    start_cpu = daemon_cpu()
    start = time.monotonic()
    for i in range(files):
        due = start + i / rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        with open(os.path.join(path, f"f{i}.txt"), "w") as f:
            f.write(f"{change} {i} of {folder}\n" + "some text of the file\n" * 8)
    last_write = time.monotonic()
    floor_proc.wait()
    after_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    floor_cpu = (after_children.ru_utime - before_children.ru_utime +
                 after_children.ru_stime - before_children.ru_stime)
    db = sqlite3.connect(f"file:{journal}?mode=ro", uri=True, timeout=30)
    deadline = last_write + 300
    count = distinct = processed = pending = 0
    # A change is recorded once its version is saved: the attribution marks
    # its entry processed then (a change without an agent's hint waits out
    # the manual fallback first), and the outbox has delivered what followed.
    while time.monotonic() < deadline:
        count, distinct, processed, pending = recorded(db, folder, change)
        if distinct >= files and processed >= count and pending == 0:
            break
        time.sleep(0.02)
    done = time.monotonic()
    used = daemon_cpu() - start_cpu
    db.close()
    per = used / files * 1000
    floor_per = floor_cpu / files * 1000
    print(f"{rate:>5}/s {change:<7} {files} files: daemon {per:7.2f} ms CPU/change, "
          f"floor {floor_per:5.2f} ms ({per / floor_per if floor_per else float('inf'):6.1f}x); "
          f"writes took {last_write - start:5.2f} s; last recorded {done - last_write:6.2f} s "
          f"after the last write; recorded {distinct}, lost {files - distinct}, "
          f"duplicated {count - distinct}, unprocessed {count - processed}, "
          f"outbox left {pending}", flush=True)

for rate in rates:
    folder = f"burst{rate}"
    phase(folder, rate, "create")
    time.sleep(2)
    phase(folder, rate, "modify")
    time.sleep(2)
PY
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
