// The git layer against git run directly, on a repository of 10,000 commits
// made with git fast-import, each carrying an exchanges note of 3 exchanges
// over 5 files, and a 2,000-line file that every commit touches.
//
//   build/release/bench/git_bench
//
// WriteNote vs git notes add, ProvenanceFromNotes vs git notes show,
// BlameFile (with its parse) vs git blame -p, the trace index built cold
// (10,000 notes, 150,000 range rows) and again with nothing new, and
// MapHistoricalToCurrentLines on the 2,000-line file beside git blame -p.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/git/git.h"
#include "pkg/service/provenance/ambrel_db.h"
#include "pkg/service/provenance/trace_index.h"

namespace {

using namespace quirn;

// Commit marks run from 1 to this value, the notes refer back to those marks, and the cold index
// build is checked against it. It must be at least 2, because one benchmark picks the last commit
// but one.
constexpr int kCommits = 10000;

base::ProcessOptions Options(const std::string& dir, bool combined) {
  base::ProcessOptions options;
  options.dir = dir;
  options.combined_output = combined;
  return options;
}
// Shares no factor with the step of 7 used below, so any 2,000 consecutive commits rewrite each
// line once. Over 10,000 commits each line is rewritten five times, and the final owners are the
// last 2,000 commits.
constexpr int kLines = 2000;

// The text varies only in the exchange ids, such as ex-12-0 to ex-12-2 for commit 12. Paths, hash
// and line range repeat in every note, which gives 3 × 5 = 15 ranges a note.
std::string NoteJSON(int i) {
  std::string out = R"({"version":"1","exchanges":[)";
  for (int x = 0; x < 3; ++x) {
    if (x > 0) out += ",";
    out += R"({"id":"ex-)" + std::to_string(i) + "-" + std::to_string(x) +
           R"(","sessionId":"s1","timestamp":"2024-05-01T10:00:00Z","agentType":"claude-code",)"
           R"("userPrompt":"Change the parser","files":[)";
    for (int f = 0; f < 5; ++f) {
      if (f > 0) out += ",";
      out += R"({"path":"src/file)" + std::to_string(f) +
             R"(.c","changeType":"modify","contentHash":")" + std::string(64, 'a') +
             R"(","lines":[{"start":1,"end":10}]})";
    }
    out += "]}";
  }
  return out + "]}";
}

// History and notes go into one fast-import stream, because a note names its commit by a mark that
// is known only within that run. The hashes are read back afterwards, so commits[i] is the commit
// with mark i + 1.
struct Fixture {
  std::string dir;
  std::vector<std::string> commits;  // oldest first

  Fixture() {
    dir = base::MakeTempDir("", "quirn-git-bench-").value();
    Git({"init", "-q", "-b", "main"});
    Git({"config", "user.email", "bench@example.com"});
    Git({"config", "user.name", "Bench"});
    std::string stream;
    std::vector<std::string> lines(kLines);
    for (int l = 0; l < kLines; ++l) lines[l] = std::to_string(l) + ":0\n";
    for (int i = 1; i <= kCommits; ++i) {
      // Each commit rewrites one line (every line is touched over the run).
      int l = (i * 7) % kLines;
      lines[l] = std::to_string(l) + ":" + std::to_string(i) + "\n";
      // The stream carries the whole file for each commit, not a delta: about 19 KB a time, so a
      // little under 200 MB is held in memory before git starts.
      std::string content;
      for (const auto& s : lines) content += s;
      std::string msg = "c" + std::to_string(i) + "\n";
      // Each data count must be the exact byte length, final newline included: "c1\n" counts 3.
      // With no "from" line, a commit follows the branch's current tip, so the commits form one
      // straight chain, one second apart.
      stream += "commit refs/heads/main\nmark :" + std::to_string(i) +
                "\ncommitter Bench <bench@example.com> " + std::to_string(1700000000 + i) +
                " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg +
                "M 100644 inline big.txt\ndata " + std::to_string(content.size()) + "\n" + content +
                "\n";
    }
    // A single commit on the notes ref holds all the notes; its message "notes\n" is the 6 bytes
    // announced.
    stream +=
        "commit refs/notes/ambrel/exchanges\ncommitter Bench <bench@example.com> "
        "1800000000 +0000\ndata 6\nnotes\n";
    for (int i = 1; i <= kCommits; ++i) {
      std::string note = NoteJSON(i);
      stream += "N inline :" + std::to_string(i) + "\ndata " + std::to_string(note.size()) + "\n" +
                note + "\n";
    }
    Git({"fast-import", "--quiet"}, std::move(stream));
    // fast-import writes objects and refs only, so big.txt has to be checked out before blame can
    // read it from the working tree.
    Git({"checkout", "-q", "main"});
    std::string log = Git({"rev-list", "--reverse", "main"});
    // Relies on a newline after every hash, the last one too: find then always succeeds and pos
    // stops exactly at log.size().
    for (size_t pos = 0; pos < log.size();) {
      size_t end = log.find('\n', pos);
      commits.push_back(log.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  ~Fixture() { (void)base::RemoveAll(dir); }

  // Covers both a git that could not be run and one that exited with an error. Either ends the
  // program, so callers use the output unchecked.
  std::string Git(std::vector<std::string> args, std::string input = "") const {
    args.insert(args.begin(), "git");
    base::ProcessOptions options;
    options.dir = dir;
    options.input = std::move(input);
    auto run = base::Run(base::Context::Background(), args, options);
    if (!run || run->exit_code != 0) {
      std::fprintf(stderr, "git %s failed: %s\n", args[1].c_str(),
                   run ? run->stderr_text.c_str() : run.error().message().c_str());
      std::abort();
    }
    return run->stdout_text;
  }
};

// Built on first use, removed when the program ends.
Fixture& Repo() {
  // Every benchmark calls this before its timing loop, so the costly setup is never measured. All
  // of them share the one repository.
  static Fixture fixture;
  return fixture;
}

// Writes to a ref of its own, leaving the exchanges notes that other benchmarks read untouched.
// The 200 iterations stay below the number of commits, so each write goes to a different commit.
void BM_WriteNote(benchmark::State& state) {
  Fixture& f = Repo();
  std::string note = NoteJSON(1);
  size_t i = 0;
  for (auto _ : state) {
    auto st =
        git::WriteNote(f.dir, "refs/notes/bench-layer", f.commits[i++ % f.commits.size()], note);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_WriteNote)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_GitNotesAddDirect(benchmark::State& state) {
  Fixture& f = Repo();
  std::string note = NoteJSON(1);
  size_t i = 0;
  for (auto _ : state) {
    auto run = base::Run(base::Context::Background(),
                         {"git", "notes", "--ref", "refs/notes/bench-direct", "add", "-f", "-m",
                          note, f.commits[i++ % f.commits.size()]},
                         Options(f.dir, true));
    if (!run || !run->Success()) state.SkipWithError("git notes add failed");
  }
}
BENCHMARK(BM_GitNotesAddDirect)->Unit(benchmark::kMillisecond)->Iterations(200);

// Steps of 37 scatter the reads over the history: 0, 37, 74 and so on, with step 271 wrapping from
// 9990 to 27. As 37 and 10,000 share no factor, the 2,000 reads hit 2,000 different commits.
void BM_ProvenanceFromNotes(benchmark::State& state) {
  Fixture& f = Repo();
  size_t i = 0;
  for (auto _ : state) {
    auto note = git::ProvenanceFromNotes(f.dir, f.commits[(i++ * 37) % f.commits.size()]);
    if (!note || !*note) state.SkipWithError("no note");
    benchmark::DoNotOptimize(note);
  }
}
BENCHMARK(BM_ProvenanceFromNotes)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Same stride as above, so these are the first 200 commits of that sequence.
void BM_GitNotesShowDirect(benchmark::State& state) {
  Fixture& f = Repo();
  size_t i = 0;
  for (auto _ : state) {
    auto run = base::Run(base::Context::Background(),
                         {"git", "notes", "--ref", "refs/notes/ambrel/exchanges", "show",
                          f.commits[(i++ * 37) % f.commits.size()]},
                         Options(f.dir, false));
    if (!run || !run->Success()) state.SkipWithError("git notes show failed");
  }
}
BENCHMARK(BM_GitNotesShowDirect)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_BlameFile(benchmark::State& state) {
  Fixture& f = Repo();
  for (auto _ : state) {
    auto blame = git::BlameFile(f.dir, "big.txt");
    if (!blame || blame->Lines.size() != kLines) state.SkipWithError("blame failed");
    benchmark::DoNotOptimize(blame);
  }
}
BENCHMARK(BM_BlameFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GitBlameDirect(benchmark::State& state) {
  Fixture& f = Repo();
  for (auto _ : state) {
    auto run = base::Run(base::Context::Background(), {"git", "blame", "-p", "--", "big.txt"},
                         Options(f.dir, false));
    if (!run || !run->Success()) state.SkipWithError("git blame failed");
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_GitBlameDirect)->Unit(benchmark::kMillisecond)->Iterations(5);

// A fresh side database in its own folder for every run.
struct TraceDB {
  // Must stay declared before db, which is opened inside this folder; members are initialised in
  // declaration order.
  std::string dir = base::MakeTempDir("", "quirn-trace-bench-").value();
  std::shared_ptr<service::SQLiteAmbrelDB> db = service::OpenAmbrelDB(dir).value();
  // The database is closed before its folder is removed.
  ~TraceDB() {
    (void)db->Close();
    (void)base::RemoveAll(dir);
  }
};

void BM_BuildIndexCold(benchmark::State& state) {
  Fixture& f = Repo();
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that both opening and teardown fall inside the paused stretches.
    auto trace = std::make_unique<TraceDB>();
    state.ResumeTiming();
    auto st = service::TraceIndexBuilder(trace->db, f.dir).BuildIndex();
    if (!st) state.SkipWithError(st.error().message().c_str());
    state.PauseTiming();
    if (trace->db->GetIndexedCommits().value().size() != kCommits) {
      state.SkipWithError("not every commit indexed");
    }
    trace.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildIndexCold)->Unit(benchmark::kSecond)->Iterations(1);

// The first build fills the database before the loop starts; the timed runs then go over the same
// database again.
void BM_BuildIndexNothingNew(benchmark::State& state) {
  Fixture& f = Repo();
  TraceDB trace;
  if (!service::TraceIndexBuilder(trace.db, f.dir).BuildIndex()) {
    state.SkipWithError("cold build failed");
  }
  for (auto _ : state) {
    auto st = service::TraceIndexBuilder(trace.db, f.dir).BuildIndex();
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_BuildIndexNothingNew)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MapHistoricalToCurrentLines(benchmark::State& state) {
  Fixture& f = Repo();
  // A late commit, so it still owns a line of the file.
  const std::string& commit = f.commits[kCommits - 2];
  for (auto _ : state) {
    auto range = service::MapHistoricalToCurrentLines(f.dir, commit, "big.txt", 1, kLines);
    if (!range.Exists) state.SkipWithError("nothing mapped");
    benchmark::DoNotOptimize(range);
  }
}
BENCHMARK(BM_MapHistoricalToCurrentLines)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
