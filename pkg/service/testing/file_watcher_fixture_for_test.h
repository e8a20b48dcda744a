// For the file watcher's tests: a peer that reaches the watcher's pipeline
// and tables, one checker of the tables' and the index's invariants, a
// recording catch-up manager, and a temporary project with a real SQLite
// journal and an outbox store that is never started (so every appended
// entry's message stays in outbox_messages, in append order).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/actor/actor.h"
#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/outbox/store.h"
#include "pkg/service/testing/log_capture_for_test.h"
#include "pkg/service/watcher/file_watcher.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::service::testing {

class FileWatcherPeer {
 public:
  explicit FileWatcherPeer(FileWatcher& watcher) : w_(watcher) {}

  void Event(const std::string& abs_path, base::FsOp op) {
    w_.handleFileEvent(base::FsEvent{abs_path, op});
  }
  // What the flush task does at each tick.
  void Flush() {
    std::lock_guard lock(w_.pending_mu_);
    w_.flushAllPending();
  }
  void Reconcile() { w_.reconcileMissingFiles(); }
  // Holds the pipeline: an event being handled waits before its flushes.
  std::unique_lock<std::mutex> HoldPipeline() { return std::unique_lock(w_.pending_mu_); }

  bool WaitAppends() { return w_.appender_->WaitIdle(std::chrono::hours(1)); }

  // The payload of the large change held for `path`, if any.
  std::optional<std::string> HeldLarge(const std::string& path) {
    std::lock_guard lock(w_.large_mu_);
    auto it = w_.large_pending_.find(path);
    if (it == w_.large_pending_.end()) return std::nullopt;
    return it->second.entry.Payload;
  }
  GitStatusFilter& Filter() { return *w_.git_filter_; }
  bool AppendsIdle() { return w_.appender_->Idle(); }

  // Reads the watcher's tables under its lock.
  template <typename F>
  auto Locked(F f) {
    std::lock_guard lock(w_.pending_mu_);
    return f();
  }

  size_t PendingCreates() {
    return Locked([&] { return w_.pending_creates_by_path_.size(); });
  }
  size_t PendingRenames() {
    return Locked([&] { return w_.pending_renames_by_path_.size(); });
  }
  size_t PendingDeletes() {
    return Locked([&] { return w_.pending_deletes_by_path_.size(); });
  }
  bool HasPendingCreate(const std::string& path) {
    return Locked([&] { return w_.pending_creates_by_path_.contains(path); });
  }
  bool HasPendingRename(const std::string& path) {
    return Locked([&] { return w_.pending_renames_by_path_.contains(path); });
  }
  bool HasPendingDelete(const std::string& path) {
    return Locked([&] { return w_.pending_deletes_by_path_.contains(path); });
  }
  bool SamePathCandidate(const std::string& path) {
    return Locked([&] {
      auto it = w_.pending_creates_by_path_.find(path);
      return it != w_.pending_creates_by_path_.end() && it->second.same_path_rename_candidate;
    });
  }
  std::string RecordedHash(const std::string& path) {
    return Locked([&] {
      auto it = w_.last_hashes_.find(path);
      return it == w_.last_hashes_.end() ? std::string() : it->second;
    });
  }
  bool Known(const std::string& path) { return w_.filePreviouslySeen(path); }
  void MarkKnown(const std::string& path) { w_.ensureFileKnown(path); }
  std::vector<std::string> WatchList() { return w_.watcher_->WatchList(); }
  Status DropWatch(const std::string& dir) { return w_.watcher_->Remove(dir); }

  // Empty when the index and the pending tables agree with each other;
  // otherwise what is wrong.
  std::string CheckInvariants() {
    std::lock_guard lock(w_.pending_mu_);
    std::ostringstream out;
    for (const auto& [path, hash] : w_.last_hashes_) {
      if (hash.empty()) out << "empty hash recorded for " << path << "; ";
      auto bucket = w_.hash_to_paths_.find(hash);
      if (bucket == w_.hash_to_paths_.end() || !bucket->second.contains(path)) {
        out << path << " missing from the paths of its hash; ";
      }
    }
    for (const auto& [hash, paths] : w_.hash_to_paths_) {
      if (hash.empty() || paths.empty()) out << "empty hash or bucket in the index; ";
      for (const std::string& p : paths) {
        auto it = w_.last_hashes_.find(p);
        if (it == w_.last_hashes_.end() || it->second != hash) {
          out << p << " in a bucket that is not its hash; ";
        }
      }
    }
    for (const auto& [path, create] : w_.pending_creates_by_path_) {
      if (create.entry.FilePath != path) out << "pending create keyed " << path << "; ";
      const std::string& hash = create.entry.ContentHash;
      if (!hash.empty()) {
        auto bucket = w_.pending_creates_by_hash_.find(hash);
        if (bucket == w_.pending_creates_by_hash_.end() || !bucket->second.contains(path)) {
          out << "pending create " << path << " not under its hash; ";
        }
      }
    }
    for (const auto& [hash, paths] : w_.pending_creates_by_hash_) {
      if (hash.empty() || paths.empty()) out << "empty create bucket; ";
      for (const std::string& p : paths) {
        auto it = w_.pending_creates_by_path_.find(p);
        if (it == w_.pending_creates_by_path_.end() || it->second.entry.ContentHash != hash) {
          out << "create bucket holds " << p << " under a stale hash; ";
        }
      }
    }
    for (const auto& [path, rename] : w_.pending_renames_by_path_) {
      if (rename.old_path != path) out << "pending rename keyed " << path << "; ";
      if (!rename.hash.empty()) {
        auto bucket = w_.pending_renames_by_hash_.find(rename.hash);
        if (bucket == w_.pending_renames_by_hash_.end() || !bucket->second.contains(path)) {
          out << "pending rename " << path << " not under its hash; ";
        }
      }
    }
    for (const auto& [hash, paths] : w_.pending_renames_by_hash_) {
      if (hash.empty() || paths.empty()) out << "empty rename bucket; ";
      for (const std::string& p : paths) {
        auto it = w_.pending_renames_by_path_.find(p);
        if (it == w_.pending_renames_by_path_.end() || it->second.hash != hash) {
          out << "rename bucket holds " << p << " under a stale hash; ";
        }
      }
    }
    for (const auto& [path, pending] : w_.pending_deletes_by_path_) {
      if (pending.entry.FilePath != path || pending.entry.ChangeType != "delete") {
        out << "pending delete keyed " << path << "; ";
      }
    }
    return out.str();
  }

 private:
  FileWatcher& w_;
};

// The catch-up manager's snapshot calls, as "upsert <path> <hash> <size>"
// and "remove <path>".
class RecordingCatchup : public CatchupManager {
 public:
  Status UpsertSnapshotEntry(const base::Context&, const journal::CatchupSnapshotFile& f) override {
    std::lock_guard lock(mu_);
    calls_.push_back("upsert " + f.Path + " " + f.ContentHash + " " + std::to_string(f.Size));
    rows_.push_back(f);
    return Ok();
  }
  Status RemoveSnapshotEntry(const base::Context&, const std::string& path) override {
    std::lock_guard lock(mu_);
    calls_.push_back("remove " + path);
    return Ok();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<journal::CatchupSnapshotFile> Rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }
  Result<std::optional<std::map<std::string, std::string>>> StoredHashes(
      const base::Context&) override {
    std::lock_guard lock(mu_);
    return stored;
  }
  // The snapshot a watcher starts from; none kept by default.
  std::optional<std::map<std::string, std::string>> stored;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<journal::CatchupSnapshotFile> rows_;
};

inline std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// Polls `done` (real time, a safety net of 20 s): a way to wait for the
// watcher's tasks, never a measure of them.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// 2024-05-01T10:00:00.25Z: a fraction, so detectedAt shows how it is written.
inline base::Time FakeStart() { return *base::ParseRFC3339("2024-05-01T10:00:00.25Z"); }

// Public throughout, so that tables of steps can drive it.
class WatcherFixture : public ::testing::Test {
 public:
  void SetUp() override {
    root = RealPath(*base::MakeTempDir("", "quirn-watcher-"));
    staging = RealPath(*base::MakeTempDir("", "quirn-watcher-staging-"));
    journal = *journal::NewSQLiteJournal(root + "/.quirn/episodes/main/db/journal.db");
    store = *outbox::NewStore(journal->DB(), nullptr, {});
    writer = journal::NewOutboxWriter(journal, store);
    clock = std::make_shared<base::FakeClock>(FakeStart());
    resolver = std::make_shared<actor::Resolver>(actor::Info{"ada", "lab-host"});
    catchup = std::make_shared<RecordingCatchup>();
    skip_list = NewSkipList(clock);
    blob_cache = *blob::NewCache(root + "/.quirn");
  }

  void TearDown() override {
    watcher.reset();
    skip_list->Stop();
    writer.reset();
    store.reset();
    (void)journal->Close(base::Context::Background());
    journal.reset();
    (void)base::RemoveAll(root);
    (void)base::RemoveAll(staging);
  }

  // A watcher over every collaborator (log capture first, so that it sees
  // the watcher's records).
  FileWatcher& MakeWatcher(std::shared_ptr<IgnoreManager> ignore = nullptr) {
    auto made = NewFileWatcherWithActor(root, std::move(ignore), journal, writer, skip_list,
                                        catchup, resolver, blob_cache, clock);
    EXPECT_TRUE(made) << made.error().message();
    watcher = std::move(*made);
    peer = std::make_unique<FileWatcherPeer>(*watcher);
    return *watcher;
  }

  std::string Abs(const std::string& rel) const { return base::path::Join(root, rel); }

  // Writes the file in place (creating it when missing).
  void Write(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(base::MakeDirs(base::path::Join(root, rel + "/.."), 0755));
    int fd = ::open(Abs(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_TRUE(base::WriteFull(fd, content));
    ::close(fd);
  }
  // Makes the file appear whole at once: written outside the project, then
  // moved in (one create notification, as with an editor's final rename).
  void Put(const std::string& rel, const std::string& content) {
    const std::string temp = staging + "/put-" + std::to_string(puts_++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << temp;
    ASSERT_TRUE(base::WriteFull(fd, content));
    ::close(fd);
    ASSERT_EQ(::rename(temp.c_str(), Abs(rel).c_str()), 0) << rel;
  }
  void Move(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(Abs(from).c_str(), Abs(to).c_str()), 0) << from << " -> " << to;
  }
  void Remove(const std::string& rel) { ASSERT_EQ(::unlink(Abs(rel).c_str()), 0) << rel; }
  base::Time ModTime(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(Abs(rel).c_str(), &st), 0) << rel;
    return base::Time(std::chrono::duration_cast<base::Time::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }

  // Every journalled entry in the order its outbox message was written,
  // once the appends handed over so far are done.
  std::vector<journal::Entry> Entries(bool wait_for_appends = true) {
    if (peer && wait_for_appends) {
      EXPECT_TRUE(peer->WaitAppends());
    }
    std::vector<journal::Entry> entries;
    const std::string rows = sqlite::testing::QueryText(
        *journal->DB(),
        "SELECT payload FROM outbox_messages WHERE topic = 'journal.entry' ORDER BY id");
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      auto payload = base::json::Parse(line);
      EXPECT_TRUE(payload);
      if (!payload) continue;
      auto entry =
          journal->GetEntryByID(base::Context::Background(), base::json::GetString(*payload, "id"));
      EXPECT_TRUE(entry);
      if (entry) entries.push_back(std::move(*entry));
    }
    return entries;
  }
  // "<changeType> <path>" of each entry, in journal order, leaving out the
  // barrier files.
  std::vector<std::string> Summary() {
    std::vector<std::string> out;
    for (const journal::Entry& e : Entries()) {
      if (e.FilePath.starts_with("barrier-")) continue;
      out.push_back(e.ChangeType + " " + e.FilePath);
    }
    return out;
  }

  // Waits until the watcher has handled every notification made so far: a
  // new file is put and its pending create awaited (one inotify queue keeps
  // the order of events).
  void Barrier() {
    const std::string name = "barrier-" + std::to_string(barriers_++);
    Put(name, "barrier " + name);
    ASSERT_TRUE(WaitUntil([&] { return peer->HasPendingCreate(name); })) << name;
  }
  // Lets every window close on the clock and waits for the flush task and
  // the appends to finish.
  void CloseWindows() {
    clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(WaitUntil([&] {
      return peer->PendingCreates() == 0 && peer->PendingRenames() == 0 &&
             peer->PendingDeletes() == 0;
    }));
    ASSERT_TRUE(peer->WaitAppends());
  }

  LogCapture logs;
  std::string root;
  std::string staging;
  std::shared_ptr<journal::SQLiteJournal> journal;
  std::shared_ptr<outbox::Store> store;
  std::shared_ptr<journal::OutboxWriter> writer;
  std::shared_ptr<base::FakeClock> clock;
  std::shared_ptr<actor::Resolver> resolver;
  std::shared_ptr<RecordingCatchup> catchup;
  std::shared_ptr<SkipList> skip_list;
  std::shared_ptr<blob::Cache> blob_cache;
  std::shared_ptr<FileWatcher> watcher;
  std::unique_ptr<FileWatcherPeer> peer;

 private:
  int puts_ = 0;
  int barriers_ = 0;
};

}  // namespace quirn::service::testing
