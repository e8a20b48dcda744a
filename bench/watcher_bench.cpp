// The file watcher's figures, on real inotify and a real SQLite journal with
// its outbox in a temporary project (release build):
//
//   watcher_bench rate <create|modify> <changes/s> <seconds> [git] [no-snapshot]
//     A writer makes changes at a fixed rate: new files of distinct contents,
//     or in-place rewrites of 10,000 existing 4 KB files (each with new
//     contents). Every change must be journalled exactly once: the entries'
//     paths and hashes are checked against what was written. Reports the
//     watcher's CPU (the process less the writer and the journal reader) and
//     the time from the last write to the last entry (inside a git
//     repository the whole run is one burst of the git status filter).
//     "no-snapshot" leaves the catch-up snapshot out, to show its share.
//   watcher_bench latency <create|modify|git> <samples>
//     One change at a time, from the writer's write returning to the entry
//     being readable in the journal (the reader polls every 100 us). "git":
//     a burst is opened by a first change, the measured change is held by the
//     filter, and the time beyond its 300 ms quiet window is reported.
//   watcher_bench scan <project root> <runs>
//     Times the watcher's Start on an existing tree and the resident memory
//     it adds (bench/watcher_scan.sh builds the tree).
//   watcher_bench make-tree <dir> <folders> <subfolders each> <files each>
//     Writes the scan tree.
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/blob/blob.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log.h"
#include "pkg/outbox/store.h"
#include "pkg/service/watcher/file_watcher.h"

namespace quirn::service {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::milliseconds;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "watcher_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().message());
  return std::move(*r);
}
void Must(const Status& st, const std::string& what) {
  if (!st) Die(what + ": " + st.error().message());
}

double Ms(Clock::duration d) { return duration<double, std::milli>(d).count(); }

double CpuSeconds(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

void Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-c", "user.name=Bench", "-c",
                                "user.email=bench@example.org"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions options;
  options.dir = dir;
  auto run = Must(base::Run(base::Context::Background(), argv, options), "git");
  if (!run.Success()) Die("git " + args[0] + ": " + run.stderr_text);
}

void WriteAll(int fd, const std::string& content, off_t offset) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done,
                         offset + static_cast<off_t>(done));
    if (n <= 0) Die("pwrite failed");
    done += static_cast<size_t>(n);
  }
}

void PlainWrite(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + path);
  WriteAll(fd, content, 0);
  ::close(fd);
}

// 4 KB of text unique to `tag`.
std::string Content(const std::string& tag) {
  std::string text = tag + "\n";
  while (text.size() < 4096) text += "the quick brown fox jumps over the lazy dog " + tag + "\n";
  text.resize(4095);
  text += "\n";
  return text;
}

// The watcher's catch-up snapshot, kept in the journal as the daemon does.
class JournalCatchup : public CatchupManager {
 public:
  explicit JournalCatchup(std::shared_ptr<journal::SQLiteJournal> j) : journal_(std::move(j)) {}
  Status UpsertSnapshotEntry(const base::Context& ctx,
                             const journal::CatchupSnapshotFile& file) override {
    return journal_->UpsertCatchupSnapshotFiles(ctx, {file});
  }
  Status RemoveSnapshotEntry(const base::Context& ctx, const std::string& path) override {
    return journal_->RemoveCatchupSnapshotFiles(ctx, {path});
  }

 private:
  std::shared_ptr<journal::SQLiteJournal> journal_;
};

// A second connection on the journal that reads the entries as they are
// committed, in rowid order.
class EntryReader {
 public:
  struct Row {
    std::string path;
    std::string hash;
    Clock::time_point seen;
  };

  explicit EntryReader(const std::string& db_path) {
    if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      Die("open journal for reading");
    }
    sqlite3_busy_timeout(db_, 1000);
    if (sqlite3_prepare_v2(db_,
                           "SELECT rowid, file_path, content_hash FROM events "
                           "WHERE rowid > ? AND source = 'filesystem' ORDER BY rowid",
                           -1, &stmt_, nullptr) != SQLITE_OK) {
      Die(std::string("prepare: ") + sqlite3_errmsg(db_));
    }
  }
  ~EntryReader() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }

  // Reads what has been committed since the last call.
  std::vector<Row> Poll() {
    std::vector<Row> rows;
    sqlite3_bind_int64(stmt_, 1, last_rowid_);
    const auto now = Clock::now();
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      last_rowid_ = sqlite3_column_int64(stmt_, 0);
      auto text = [&](int col) {
        const unsigned char* t = sqlite3_column_text(stmt_, col);
        return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
      };
      rows.push_back(Row{text(1), text(2), now});
    }
    sqlite3_reset(stmt_);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int64_t last_rowid_ = 0;
};

struct Project {
  std::string root;
  std::string db_path;
  std::shared_ptr<journal::SQLiteJournal> journal;
  std::shared_ptr<outbox::Store> store;
  std::shared_ptr<journal::OutboxWriter> writer;
  std::shared_ptr<SkipList> skip_list;
  std::shared_ptr<FileWatcher> watcher;
  bool snapshot = true;  // keep the catch-up snapshot, as the daemon does

  explicit Project(bool git) {
    root = Must(base::MakeTempDir("", "quirn-watcher-bench-"), "temp dir");
    db_path = root + "/.quirn/episodes/main/db/journal.db";
    journal = Must(journal::NewSQLiteJournal(db_path), "journal");
    store = Must(outbox::NewStore(journal->DB(), nullptr, {}), "outbox");
    writer = journal::NewOutboxWriter(journal, store);
    skip_list = NewSkipList(nullptr);
    if (git) Git(root, {"init", "-q", "."});
  }
  void Watch() {
    auto cache = Must(blob::NewCache(root + "/.quirn"), "blob cache");
    watcher =
        Must(NewFileWatcherWithActor(root, nullptr, journal, writer, skip_list,
                                     snapshot ? std::make_shared<JournalCatchup>(journal) : nullptr,
                                     nullptr, cache),
             "watcher");
    watcher->MarkInitialSyncDone();
    Must(watcher->Start(), "start");
  }
  ~Project() {
    if (watcher) (void)watcher->Stop();
    watcher.reset();
    skip_list->Stop();
    store->Shutdown(base::Context::Background());
    (void)journal->Close(base::Context::Background());
    (void)base::RemoveAll(root);
  }
};

constexpr int kFolders = 100;
constexpr int kModifyFiles = 10000;

std::string FolderOf(int i) { return fmt::format("d{:03d}", i % kFolders); }

void MakeFolders(const Project& p) {
  for (int d = 0; d < kFolders; ++d)
    Must(base::MakeDirs(p.root + "/" + FolderOf(d), 0755), "mkdir");
}

// Writes 10,000 files of 4 KB and returns their paths; committed when `git`.
std::vector<std::string> MakeModifyFiles(const Project& p, bool git) {
  std::vector<std::string> paths;
  for (int i = 0; i < kModifyFiles; ++i) {
    std::string rel = fmt::format("{}/m{:05d}.txt", FolderOf(i), i);
    PlainWrite(p.root + "/" + rel, Content("seed " + rel));
    paths.push_back(std::move(rel));
  }
  if (git) {
    Git(p.root, {"add", "-A"});
    Git(p.root, {"commit", "-q", "-m", "seed"});
  }
  return paths;
}

// One change: a new file with its content, or a rewrite in place of the same
// size. Returns the time the write returned.
Clock::time_point MakeChange(const Project& p, bool create, const std::string& rel,
                             const std::string& content) {
  const std::string abs = p.root + "/" + rel;
  int fd = create ? ::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                  : ::open(abs.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + abs);
  WriteAll(fd, content, 0);
  const auto written = Clock::now();
  ::close(fd);
  return written;
}

int Rate(bool create, int rate, int seconds, bool git, bool snapshot) {
  Project p(git);
  p.snapshot = snapshot;
  MakeFolders(p);
  std::vector<std::string> existing;
  if (!create) existing = MakeModifyFiles(p, git);
  p.Watch();
  EntryReader reader(p.db_path);

  const int total = rate * seconds;
  std::map<std::pair<std::string, std::string>, int> expected;  // (path, hash) -> writes
  std::atomic<bool> writing{true};
  Clock::time_point last_write;
  double writer_cpu = 0;
  int behind = 0;  // writes that started later than 1 ms after their slot

  const double cpu_before = CpuSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  std::thread writer_thread([&] {
    const double cpu0 = ThreadCpuSeconds();
    for (int i = 0; i < total; ++i) {
      const auto slot = start + std::chrono::nanoseconds(int64_t{1'000'000'000} * i / rate);
      std::this_thread::sleep_until(slot);
      if (Clock::now() - slot > milliseconds(1)) ++behind;
      std::string rel;
      std::string content;
      if (create) {
        rel = fmt::format("{}/c{:07d}.txt", FolderOf(i), i);
        content = Content("create " + std::to_string(i));
      } else {
        rel = existing[static_cast<size_t>(i) % existing.size()];
        content = Content(fmt::format("modify {} of {}", i, rel));
      }
      expected[{rel, base::Sha256Hex(content)}]++;
      last_write = MakeChange(p, create, rel, content);
    }
    writer_cpu = ThreadCpuSeconds() - cpu0;
    writing = false;
  });

  // Read the entries as they come, until every write is in or nothing new
  // has come for 30 s after the writer finished.
  std::map<std::pair<std::string, std::string>, int> seen;
  int entries = 0;
  Clock::time_point last_entry{};
  Clock::time_point last_progress = Clock::now();
  double reader_cpu = 0;
  {
    const double cpu0 = ThreadCpuSeconds();
    for (;;) {
      auto rows = reader.Poll();
      for (const auto& row : rows) {
        seen[{row.path, row.hash}]++;
        ++entries;
        last_entry = row.seen;
      }
      if (!rows.empty()) last_progress = Clock::now();
      if (!writing && entries >= total) break;
      if (!writing && Clock::now() - last_progress > std::chrono::seconds(30)) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    reader_cpu = ThreadCpuSeconds() - cpu0;
  }
  writer_thread.join();
  const auto end = Clock::now();
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpu_before - writer_cpu - reader_cpu;

  int missing = 0;
  int duplicated = 0;
  for (const auto& [key, n] : expected) {
    auto it = seen.find(key);
    const int got = it == seen.end() ? 0 : it->second;
    if (got < n) missing += n - got;
    if (got > n) duplicated += got - n;
  }
  int unexpected = 0;
  for (const auto& [key, n] : seen) {
    if (!expected.contains(key)) unexpected += n;
  }
  const double wall = duration<double>(end - start).count();
  fmt::print(
      "rate {} {}/s for {} s{}{}: writes {} (late by >1 ms: {}), entries {}, missing {}, "
      "duplicated {}, unexpected {} -> {}\n"
      "  last write to last entry {:.1f} ms; watcher CPU {:.2f} s = {:.1f}% of one core over "
      "{:.1f} s; writer CPU {:.2f} s\n",
      create ? "create" : "modify", rate, seconds, git ? " in a git repository" : "",
      snapshot ? "" : " without the catch-up snapshot", total, behind,
      entries, missing, duplicated, unexpected,
      missing + duplicated + unexpected == 0 ? "lossless" : "NOT lossless",
      last_entry > last_write ? Ms(last_entry - last_write) : 0.0, cpu, 100 * cpu / wall, wall,
      writer_cpu);
  return missing + duplicated + unexpected == 0 ? 0 : 2;
}

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Waits until the entry of `hash` is readable; the time it was seen.
Clock::time_point AwaitEntry(EntryReader& reader, const std::string& hash) {
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    for (const auto& row : reader.Poll()) {
      if (row.hash == hash) return row.seen;
    }
    if (Clock::now() > give_up) Die("entry never came");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

int Latency(const std::string& mode, int samples) {
  const bool git = mode == "git";
  const bool create = mode == "create";
  Project p(git);
  MakeFolders(p);
  std::vector<std::string> existing = MakeModifyFiles(p, git);
  if (git) {
    PlainWrite(p.root + "/opener.txt", Content("opener"));
    Git(p.root, {"add", "-A"});
    Git(p.root, {"commit", "-q", "-m", "opener"});
  }
  p.Watch();
  EntryReader reader(p.db_path);

  std::vector<double> latencies;
  for (int i = 0; i < samples; ++i) {
    std::string rel = create ? fmt::format("{}/new{:05d}.txt", FolderOf(i), i)
                             : existing[static_cast<size_t>(i) * 7 % existing.size()];
    const std::string content = Content(fmt::format("sample {} {}", i, mode));
    if (git) {
      // The first change after a quiet spell passes at once and opens the
      // burst; the measured one is held until 300 ms after it.
      const std::string opener = Content(fmt::format("opener {}", i));
      MakeChange(p, false, "opener.txt", opener);
      AwaitEntry(reader, base::Sha256Hex(opener));
    }
    const auto written = MakeChange(p, create, rel, content);
    const auto seen = AwaitEntry(reader, base::Sha256Hex(content));
    double ms = Ms(seen - written);
    if (git) ms -= 300.0;
    latencies.push_back(ms);
    // Quiet between samples: windows, the burst and the appends settle.
    std::this_thread::sleep_for(milliseconds(git ? 400 : 20));
  }
  fmt::print(
      "latency {} ({} samples{}): p50 {:.2f} ms, p90 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n",
      mode, samples, git ? ", beyond the 300 ms quiet window" : "", Percentile(latencies, 0.5),
      Percentile(latencies, 0.9), Percentile(latencies, 0.99), Percentile(latencies, 1.0));
  return 0;
}

int Scan(const std::string& root, int runs) {
  const std::string dir = Must(base::MakeTempDir("", "quirn-watcher-scan-"), "temp dir");
  auto journal = Must(journal::NewSQLiteJournal(dir + "/journal.db"), "journal");
  std::vector<double> starts;
  for (int run = 0; run < runs; ++run) {
    const long rss_before = RssKiB();
    auto watcher = Must(NewFileWatcherWithActor(root, nullptr, journal, nullptr, nullptr, nullptr,
                                                nullptr, nullptr),
                        "watcher");
    const auto t0 = Clock::now();
    Must(watcher->Start(), "start");
    const auto t1 = Clock::now();
    const long rss_after = RssKiB();
    const auto stats = watcher->GetStats();
    starts.push_back(Ms(t1 - t0));
    fmt::print("scan run {}: Start {:.0f} ms, {} folders watched, resident memory +{:.1f} MB\n",
               run + 1, Ms(t1 - t0), stats.FilesWatched,
               static_cast<double>(rss_after - rss_before) / 1024.0);
    (void)watcher->Stop();
  }
  fmt::print("scan: Start median {:.0f} ms over {} runs\n", Percentile(starts, 0.5), runs);
  (void)journal->Close(base::Context::Background());
  (void)base::RemoveAll(dir);
  return 0;
}

int MakeTree(const std::string& dir, int folders, int subfolders, int files) {
  int n = 0;
  for (int f = 0; f < folders; ++f) {
    for (int s = -1; s < subfolders; ++s) {
      const std::string folder = s < 0 ? fmt::format("{}/pkg{:03d}", dir, f)
                                       : fmt::format("{}/pkg{:03d}/mod{:03d}", dir, f, s);
      Must(base::MakeDirs(folder, 0755), "mkdir");
      for (int i = 0; i < files; ++i) {
        const std::string path = fmt::format("{}/file{:03d}.c", folder, i);
        PlainWrite(path, fmt::format("int value_{} = {};\n", n, n));
        ++n;
      }
    }
  }
  fmt::print("{} files in {} folders\n", n, folders * (subfolders + 1));
  return 0;
}

}  // namespace
}  // namespace quirn::service

int main(int argc, char** argv) {
  using namespace quirn::service;
  quirn::log::SetDefault(nullptr);  // the figures, not the records
  std::vector<std::string> args(argv + 1, argv + argc);
  auto usage = [] {
    std::fprintf(stderr,
                 "usage: watcher_bench rate <create|modify> <changes/s> <seconds> [git] [no-snapshot]\n"
                 "       watcher_bench latency <create|modify|git> <samples>\n"
                 "       watcher_bench scan <project root> <runs>\n"
                 "       watcher_bench make-tree <dir> <folders> <subfolders> <files>\n");
    return 1;
  };
  if (args.empty()) return usage();
  if (args[0] == "rate" && args.size() >= 4) {
    auto has = [&](const std::string& flag) {
      return std::find(args.begin() + 4, args.end(), flag) != args.end();
    };
    return Rate(args[1] == "create", std::stoi(args[2]), std::stoi(args[3]), has("git"),
                !has("no-snapshot"));
  }
  if (args[0] == "latency" && args.size() == 3) return Latency(args[1], std::stoi(args[2]));
  if (args[0] == "scan" && args.size() == 3) return Scan(args[1], std::stoi(args[2]));
  if (args[0] == "make-tree" && args.size() == 5) {
    return MakeTree(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4]));
  }
  return usage();
}
