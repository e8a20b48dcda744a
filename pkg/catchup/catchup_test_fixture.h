// Shared by the catch-up tests: a project in a temporary folder, its journal
// in a real SQLite file under .quirn, and a journal that fails chosen calls.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "pkg/base/files.h"
#include "pkg/catchup/catchup.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log_capture_for_test.h"

namespace quirn::catchup::testing {

using base::Context;

// Forwards to a real journal; the armed calls fail instead.
class FaultyJournal final : public journal::Journal {
 public:
  explicit FaultyJournal(std::shared_ptr<journal::Journal> inner) : inner_(std::move(inner)) {}

  // Compared with the running count in `appends`, so a single call fails: with 2 the first Append
  // passes, the second fails and the third passes again.
  std::atomic<int> fail_append_at{0};  // the n-th Append fails (1-based); 0: none
  // Counts failed calls as well as forwarded ones and is not reset here, so a test that arms a
  // fault later must add the calls already made.
  std::atomic<int> appends{0};
  // Unlike the append fault this one stays armed: every session save fails until it is cleared,
  // including the one with which Run records a failed or partial session.
  std::atomic<bool> fail_session_save{false};
  // Reached by the bootstrap, both refreshes and the last store of Run. With a complete bootstrap
  // and changes to record, arming it before Run makes the session end as "partial", with its
  // entries already journalled.
  std::atomic<bool> fail_replace{false};
  // Makes UpsertSnapshotEntry fail after its dirty mark is written, so the flag file stays behind
  // for the test to see.
  std::atomic<bool> fail_upsert{false};

  Status Append(const Context& ctx, const journal::Entry& e) override {
    // The count goes up first, so it is 1 on the first call and the default of 0 matches none. The
    // inner journal is not called on a failure, hence no entry is written.
    if (++appends == fail_append_at) return Fail("disk full");
    return inner_->Append(ctx, e);
  }
  Status Close(const Context& ctx) override { return inner_->Close(ctx); }
  Status Compact(const Context& ctx, base::Time before) override {
    return inner_->Compact(ctx, before);
  }
  Result<int64_t> Count(const Context& ctx, const journal::Filter& f) override {
    return inner_->Count(ctx, f);
  }
  Status CreateSlackDocThread(const Context& ctx, const journal::SlackDocThread& t) override {
    return inner_->CreateSlackDocThread(ctx, t);
  }
  Status CreateSlackThread(const Context& ctx, const journal::SlackThread& t) override {
    return inner_->CreateSlackThread(ctx, t);
  }
  Result<journal::CatchupSession> GetCatchupSession(const Context& ctx,
                                                    const std::string& id) override {
    return inner_->GetCatchupSession(ctx, id);
  }
  Result<journal::CatchupSnapshotMeta> GetCatchupSnapshotMeta(const Context& ctx) override {
    return inner_->GetCatchupSnapshotMeta(ctx);
  }
  Result<journal::Entry> GetLatest(const Context& ctx) override { return inner_->GetLatest(ctx); }
  Result<journal::CatchupSession> GetLatestCatchupSession(const Context& ctx) override {
    return inner_->GetLatestCatchupSession(ctx);
  }
  Result<journal::SlackDocThread> GetSlackDocThread(const Context& ctx,
                                                    const std::string& p) override {
    return inner_->GetSlackDocThread(ctx, p);
  }
  Result<journal::SlackThread> GetSlackThread(const Context& ctx, const std::string& s) override {
    return inner_->GetSlackThread(ctx, s);
  }
  Status IterateCatchupSnapshot(
      const Context& ctx,
      const std::function<Status(const journal::CatchupSnapshotFile&)>& fn) override {
    return inner_->IterateCatchupSnapshot(ctx, fn);
  }
  Result<std::vector<journal::CatchupSnapshotFile>> ListCatchupSnapshotFiles(
      const Context& ctx) override {
    return inner_->ListCatchupSnapshotFiles(ctx);
  }
  Status MarkMatched(const Context& ctx, const std::string& id, const std::string& x) override {
    return inner_->MarkMatched(ctx, id, x);
  }
  Status MarkProcessed(const Context& ctx, const std::string& id) override {
    return inner_->MarkProcessed(ctx, id);
  }
  Status MarkProcessedWithPayload(const Context& ctx, const std::string& id,
                                  const std::string& p) override {
    return inner_->MarkProcessedWithPayload(ctx, id, p);
  }
  Status MarkSuppressed(const Context& ctx, const std::string& id, const std::string& by,
                        const std::string& reason) override {
    return inner_->MarkSuppressed(ctx, id, by, reason);
  }
  Result<std::vector<journal::Entry>> Query(const Context& ctx, const journal::Filter& f) override {
    return inner_->Query(ctx, f);
  }
  Status RemoveCatchupSnapshotFiles(const Context& ctx,
                                    const std::vector<std::string>& paths) override {
    return inner_->RemoveCatchupSnapshotFiles(ctx, paths);
  }
  Status ReplaceCatchupSnapshot(const Context& ctx,
                                const std::vector<journal::CatchupSnapshotFile>& files,
                                const journal::CatchupSnapshotMeta& meta) override {
    if (fail_replace) return Fail("clear snapshot table: database is locked");
    return inner_->ReplaceCatchupSnapshot(ctx, files, meta);
  }
  Status SaveCatchupSession(const Context& ctx, const journal::CatchupSession& s) override {
    if (fail_session_save) return Fail("save catchup session: database is locked");
    return inner_->SaveCatchupSession(ctx, s);
  }
  Result<journal::EntryFeed> Stream(const Context& ctx, const std::string& cursor,
                                    const journal::Filter& f) override {
    return inner_->Stream(ctx, cursor, f);
  }
  Status UpdateCatchupSnapshotMeta(const Context& ctx,
                                   const journal::CatchupSnapshotMeta& meta) override {
    return inner_->UpdateCatchupSnapshotMeta(ctx, meta);
  }
  Status UpdateSlackDocThread(const Context& ctx, const std::string& p, const std::string& h,
                              const std::string& s) override {
    return inner_->UpdateSlackDocThread(ctx, p, h, s);
  }
  Status UpdateSlackThread(const Context& ctx, const std::string& s, int64_t v,
                           const std::string& ts) override {
    return inner_->UpdateSlackThread(ctx, s, v, ts);
  }
  Status UpsertCatchupSnapshotFiles(const Context& ctx,
                                    const std::vector<journal::CatchupSnapshotFile>& f) override {
    if (fail_upsert) return Fail("upsert snapshot row (a.txt): database is locked");
    return inner_->UpsertCatchupSnapshotFiles(ctx, f);
  }
  Result<journal::EntryFeed> Watch(const Context& ctx, const journal::Filter& f) override {
    return inner_->Watch(ctx, f);
  }

 private:
  std::shared_ptr<journal::Journal> inner_;
};

// GoogleTest builds a new fixture object for each test, so the folder, the database and the armed
// faults are not carried from one to the next. Managers work through journal_, where faults can be
// armed, while the checks read through sqlite_, where they cannot.
class ProjectTest : public ::testing::Test {
 public:
  void SetUp() override {
    tmp_ = base::MakeTempDir("", "catchup-test-").value();
    // The temporary folder may itself be reached through a link, as on macOS; with the real path,
    // Abs gives the same spelling that resolving a file yields.
    tmp_ = std::filesystem::canonical(tmp_).string();
    root_ = tmp_ + "/project";
    ASSERT_TRUE(base::MakeDirs(root_ + "/.quirn/db", 0755));
    auto j = journal::NewSQLiteJournal(root_ + "/.quirn/db/journal.db");
    ASSERT_TRUE(j) << j.error().message();
    sqlite_ = *j;
    journal_ = std::make_shared<FaultyJournal>(sqlite_);
  }
  // GoogleTest runs this even when SetUp stopped at a failed assertion, so sqlite_ may still be
  // null here.
  void TearDown() override {
    // The fixture lets go of the manager and the wrapper before the journal is closed. A test that
    // keeps its own pointer to a manager must not use it past this point.
    mgr_.reset();
    journal_.reset();
    if (sqlite_) (void)sqlite_->Close(Context::Background());
    sqlite_.reset();
    (void)base::RemoveAll(tmp_);
  }

  std::string Abs(const std::string& rel) const { return root_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(Abs(rel)).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(Abs(rel), content, mode)) << rel;
  }
  void Remove(const std::string& rel) { std::filesystem::remove_all(Abs(rel)); }
  // The content is untouched, so the hash stays the same and the diff can pair the old path with
  // the new one as a rename.
  void Move(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(Abs(to)).parent_path());
    std::filesystem::rename(Abs(from), Abs(to));
  }
  // The target is stored as given: a relative one is resolved from the folder of the link, not
  // from the project root. The parent folder must exist already.
  void Symlink(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), Abs(rel).c_str()), 0) << rel;
  }
  std::string StateFile(std::string_view name) const {
    return root_ + "/.quirn/state/" + std::string(name);
  }
  bool Exists(std::string_view name) const {
    struct stat st {};
    return ::lstat(StateFile(name).c_str(), &st) == 0;
  }

  // Each call builds a new manager over the same journal and state files, which is how a test can
  // play a daemon restart. The fixture keeps only the newest one.
  std::shared_ptr<Manager> Mgr(IgnoreFunc ignore = {}, IgnoreDirFunc ignore_dir = {},
                               TraverseIgnoredDirFunc traverse = {}) {
    auto m = NewManager(root_, journal_, nullptr, std::move(ignore), std::move(ignore_dir),
                        std::move(traverse));
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void. The caller gets null when creation failed.
    EXPECT_TRUE(m) << m.error().message();
    mgr_ = m ? *m : nullptr;
    return mgr_;
  }

  std::vector<journal::CatchupSnapshotFile> Rows() {
    return sqlite_->ListCatchupSnapshotFiles(Context::Background()).value();
  }
  std::vector<std::string> RowPaths() {
    std::vector<std::string> out;
    for (const auto& r : Rows()) out.push_back(r.Path);
    // Sorted here so that a test can compare the list without relying on the order in which the
    // store returns its rows.
    std::sort(out.begin(), out.end());
    return out;
  }
  journal::CatchupSnapshotMeta Meta() {
    return sqlite_->GetCatchupSnapshotMeta(Context::Background()).value();
  }

  std::string tmp_;
  std::string root_;
  std::shared_ptr<journal::SQLiteJournal> sqlite_;
  std::shared_ptr<FaultyJournal> journal_;
  std::shared_ptr<Manager> mgr_;
};

}  // namespace quirn::catchup::testing
