// Shared by the service manager's tests: a project in a temporary folder with
// HOME pointed at another one, recording stand-ins for the components that
// other packages provide, and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/service/components.h"
#include "pkg/service/config.h"
#include "pkg/service/manager.h"
#include "pkg/service/testing/log_capture_for_test.h"

namespace quirn::service::testing {

// Calls in the order they happened, across every stand-in of one test.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test can walk the list while further calls are still
  // being added.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Matches the whole text, arguments included: "sync.SyncDocument" alone does not count an entry
  // such as "sync.SyncDocument doc-1 main".
  int Count(const std::string& call) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  // The position of the first such call; -1 when there is none.
  int IndexOf(const std::string& call) const {
    std::lock_guard lock(mu_);
    auto it = std::find(calls_.begin(), calls_.end(), call);
    // Two positions can be compared to check order, but -1 sorts before every real position, so a
    // test should also check that the earlier call was found.
    return it == calls_.end() ? -1 : static_cast<int>(it - calls_.begin());
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeWatcher final : public EpisodeFileWatcher {
 public:
  FakeWatcher(std::shared_ptr<CallLog> log, std::optional<std::string> start_error)
      : log_(std::move(log)), start_error_(std::move(start_error)) {}
  // Puts both windows into the entry, create before delete: 200 and 500 are logged as
  // "watcher.rename 200 500".
  void ApplyRenameConfig(const RenameConfig& config) override {
    log_->Add("watcher.rename " + std::to_string(config.PendingCreateTTLMillis) + " " +
              std::to_string(config.PendingDeleteTTLMillis));
  }
  Status Start() override {
    // Logged before the error is returned, so a start that fails still shows in the log.
    log_->Add("watcher.Start");
    if (start_error_) return Fail(*start_error_);
    return Ok();
  }
  Status Stop() override {
    log_->Add("watcher.Stop");
    return Ok();
  }
  void MarkInitialSyncDone() override { log_->Add("watcher.MarkInitialSyncDone"); }

 private:
  std::shared_ptr<CallLog> log_;
  std::optional<std::string> start_error_;
};

// A test sets dirty, run_error, run_result and blob_dir beforehand, and reads runs and
// blob_dir_at_run afterwards. These fields have no lock, so read them once the call to Run is
// over.
class FakeCatchup final : public CatchupService {
 public:
  explicit FakeCatchup(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  Result<CatchupBootstrapResult> Bootstrap(const base::Context&) override {
    log_->Add("catchup.Bootstrap");
    CatchupBootstrapResult result;
    // A fixed count; no folder is scanned.
    result.FileCount = 3;
    return result;
  }
  Result<bool> IsDirty() override {
    log_->Add("catchup.IsDirty");
    return dirty;
  }
  Result<std::string> RefreshSnapshot(const base::Context&) override {
    log_->Add("catchup.RefreshSnapshot");
    return std::string("manifest-after-refresh");
  }
  // Returns the same manifest text as RefreshSnapshot, so the log entry is what tells the two
  // apart.
  Result<std::string> RefreshSnapshotFromRecord(const base::Context&,
                                                const RecordedTest&) override {
    log_->Add("catchup.RefreshSnapshotFromRecord");
    return std::string("manifest-after-refresh");
  }
  Result<CatchupRunResult> Run(const base::Context&, const CatchupRunOptions& options) override {
    log_->Add("catchup.Run");
    // Kept before run_error is looked at, so runs holds the options of failed runs too.
    runs.push_back(options);
    // Looked up during the call, because the folder may come or go before the test can check. Each
    // run overwrites the flag, and with no blob_dir set it keeps its value.
    if (!blob_dir.empty()) blob_dir_at_run = base::FileExists(blob_dir);
    if (run_error) return Fail(*run_error);
    return run_result;
  }
  // Snapshot updates succeed without being logged, so they do not disturb checks on the order of
  // calls.
  Status UpsertSnapshotEntry(const base::Context&, const journal::CatchupSnapshotFile&) override {
    return Ok();
  }
  Status RemoveSnapshotEntry(const base::Context&, const std::string&) override { return Ok(); }

  bool dirty = false;
  std::optional<std::string> run_error;
  CatchupRunResult run_result;
  std::vector<CatchupRunOptions> runs;
  std::string blob_dir;  // checked for at Run
  bool blob_dir_at_run = false;

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeRPCServer final : public RPCServer {
 public:
  FakeRPCServer(std::shared_ptr<CallLog> log, std::optional<std::string> start_error)
      : log_(std::move(log)), start_error_(std::move(start_error)) {}
  Status Start() override {
    log_->Add("rpc.Start");
    if (start_error_) return Fail(*start_error_);
    return Ok();
  }
  Status Stop() override {
    log_->Add("rpc.Stop");
    // Stopping fails every time, after being logged, so whoever stops the server has to deal with
    // an error at that point.
    return Fail("socket already gone");
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::optional<std::string> start_error_;
};

class FakeSelfClient final : public SelfRPCClient {
 public:
  explicit FakeSelfClient(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  Status Connect() override {
    log_->Add("client.Connect");
    // Connecting is logged and then fails every time; no socket is opened.
    return Fail("connection refused");
  }

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeSessionHandler final : public PostSyncSessionHandler {
 public:
  void SetOnMappingUpdate(
      std::function<void(const std::string&, const std::string&, const std::string&)> callback)
      override {
    // Kept in a public field so that a test can call it directly as if a mapping had changed. It
    // is empty until set, and calling an empty std::function throws.
    on_mapping = std::move(callback);
  }
  void SetActiveEpisode(const std::string&) override {}
  std::function<void(const std::string&, const std::string&, const std::string&)> on_mapping;
};

class FakeSync final : public RemoteSync {
 public:
  explicit FakeSync(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  Status Start(const base::Context&) override {
    log_->Add("sync.Start");
    return Ok();
  }
  void Stop() override { log_->Add("sync.Stop"); }
  void SyncDocument(const std::string& document_id, const std::string& episode) override {
    log_->Add("sync.SyncDocument " + document_id + " " + episode);
  }
  void SetOnInitialSyncDone(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    // Only stored here; it runs when the test calls FireInitialSyncDone, and a later callback
    // replaces this one.
    on_initial_sync_ = std::move(callback);
  }
  void SetActiveEpisode(const std::string&) override {}
  RemoteStatus GetStatus() const override { return {}; }
  Result<std::vector<EpisodeCatalogEntry>> EpisodeCatalog(const base::Context&) override {
    return std::vector<EpisodeCatalogEntry>{};
  }
  bool IsConnected() const override { return false; }
  Result<std::string> GetAuthToken(const base::Context&) override { return std::string(); }
  void SetPostSyncFileHandler(std::shared_ptr<PostSyncFileHandler> handler) override {
    std::lock_guard lock(mu_);
    file_handler_ = std::move(handler);
  }
  std::shared_ptr<PostSyncFileHandler> GetPostSyncFileHandler() const override {
    std::lock_guard lock(mu_);
    return file_handler_;
  }
  void SetPostSyncSessionHandler(std::shared_ptr<PostSyncSessionHandler> handler) override {
    std::lock_guard lock(mu_);
    session_handler_ = std::move(handler);
  }
  // The argument is dropped, so GetBlobSync returns null even after a call to this.
  void SetBlobSync(std::shared_ptr<BlobSync>) override {}
  std::shared_ptr<BlobSync> GetBlobSync() const override { return nullptr; }

  void FireInitialSyncDone() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and called after it is released: the callback may come back into
      // this object, for example through SessionHandler, and locking the same std::mutex twice on
      // one thread would deadlock.
      callback = on_initial_sync_;
    }
    if (callback) callback();
  }
  std::shared_ptr<PostSyncSessionHandler> SessionHandler() const {
    std::lock_guard lock(mu_);
    return session_handler_;
  }

 private:
  std::shared_ptr<CallLog> log_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::function<void()> on_initial_sync_;
  std::shared_ptr<PostSyncFileHandler> file_handler_;
  std::shared_ptr<PostSyncSessionHandler> session_handler_;
};

// A project with a settings file in a temporary folder, HOME pointed at an
// empty temporary folder of its own.
class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = base::MakeTempDir("", "manager-test-").value();
    // The canonical spelling, as the manager keeps it.
    tmp_ = pathutil::CanonicalPath(tmp_).value();
    // Both folders lie under tmp_, so removing tmp_ in TearDown clears them together.
    home_ = tmp_ + "/home";
    root_ = tmp_ + "/project";
    ASSERT_TRUE(base::MakeDirs(home_, 0755));
    ASSERT_TRUE(base::MakeDirs(root_ + "/.quirn", 0755));
    // Must come before the setenv below, which replaces the value. It is copied into a string
    // because the pointer from getenv may not stay valid after that change.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", home_.c_str(), 1);
    config_.Version = "1";
    config_.ProjectRoot = root_;
    WriteConfig();
    calls_ = std::make_shared<CallLog>();
  }
  void TearDown() override {
    // An unset HOME is told apart from an empty one, so the environment goes back to exactly what
    // was saved.
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    (void)base::RemoveAll(tmp_);
  }

  // Saves config_ as it is now; a change a test makes to config_ afterwards stays in memory until
  // this is called again.
  void WriteConfig() { ASSERT_TRUE(SaveConfig(root_, config_)); }

  // Factories with a recording file watcher; the rest absent.
  ServiceFactories RecordingFactories(std::optional<std::string> watcher_start_error = {}) {
    ServiceFactories factories;
    // A local copy lets the factory capture the shared log by value instead of the fixture, so the
    // log lives as long as the factory or a watcher made by it.
    auto calls = calls_;
    factories.FileWatcher =
        [calls, watcher_start_error](
            const FileWatcherParams&) -> Result<std::shared_ptr<EpisodeFileWatcher>> {
      // Logged once for each watcher made, which lets a test count them; each one gets the same
      // start error.
      calls->Add("watcher.New");
      return std::make_shared<FakeWatcher>(calls, watcher_start_error);
    };
    return factories;
  }

  std::shared_ptr<Manager> NewTestManager(ServiceFactories factories,
                                          std::shared_ptr<base::Clock> clock = nullptr) {
    auto m = NewManagerWithOptions(
        root_, ManagerOptions{.Factories = std::move(factories), .Clock = std::move(clock)});
    EXPECT_TRUE(m) << m.error().message();
    // A failure is recorded without ending the test, and null is returned, so a caller should
    // check the pointer before using it.
    return m ? *m : nullptr;
  }

  std::string JournalPath(const std::string& episode = "main") const {
    return root_ + "/.quirn/episodes/" + episode + "/db/journal.db";
  }

  // The lifecycle entries of an episode's journal, oldest first, read through
  // a journal of the test's own.
  std::vector<journal::Entry> LifecycleEntries(const std::string& operation,
                                               const std::string& episode = "main") {
    // Failing to open the journal fails the test but still returns an empty list, so the caller
    // carries on.
    auto journal = journal::NewSQLiteJournal(JournalPath(episode));
    EXPECT_TRUE(journal) << journal.error().message();
    if (!journal) return {};
    journal::Filter filter;
    filter.Type = "lifecycle";
    filter.Operation = operation;
    // The result is checked after the close below, so the journal is closed even when the query
    // fails.
    auto entries = (*journal)->Query(base::Context::Background(), filter);
    (void)(*journal)->Close(base::Context::Background());
    EXPECT_TRUE(entries);
    return entries.value_or(std::vector<journal::Entry>{});
  }

  std::string tmp_;
  std::string home_;
  std::string root_;
  Config config_;
  std::shared_ptr<CallLog> calls_;
  // Holds nothing when HOME was not set.
  std::optional<std::string> saved_home_;
};

}  // namespace quirn::service::testing
