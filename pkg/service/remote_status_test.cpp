// Remote sync switched on and off at run time, the blob upload hook, and
// the daemon's status report, over a manager with recording stand-ins for
// the sync client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/latch.h"
#include "pkg/service/global_config.h"
#include "pkg/service/manager.h"
#include "pkg/service/testing/manager_test_fixture.h"

namespace quirn::service {
namespace {

using base::Context;
using base::json::Json;
using testing::CallLog;
using testing::LogCapture;
using testing::ProjectTest;

// A sync client that records what reaches it. `catalog_hangs`: the catalogue
// answers only when its context ends.
class RecordingSync final : public RemoteSync {
 public:
  // Several clients can share one log, so the name leads each entry: clients "s1" and "s2" leave
  // "s1.Stop" and "s2.Start", whose order a test can compare.
  RecordingSync(std::shared_ptr<CallLog> log, std::string name)
      : log_(std::move(log)), name_(std::move(name)) {}
  Status Start(const base::Context&) override {
    log_->Add(name_ + ".Start");
    return Ok();
  }
  void Stop() override { log_->Add(name_ + ".Stop"); }
  // Tests count this entry by its exact text, such as "s1.SyncDocument", the id and "main" parted
  // by single spaces. Keep the format and those strings in step, or the checks for a count of zero
  // would pass without testing a thing.
  void SyncDocument(const std::string& document_id, const std::string& episode) override {
    log_->Add(name_ + ".SyncDocument " + document_id + " " + episode);
  }
  void SetOnInitialSyncDone(std::function<void()>) override {}
  void SetActiveEpisode(const std::string&) override {}
  // A fixed snapshot that says connected whether or not Start or Stop was called, so a state of
  // "connected" in a test shows which client the manager asked, not that a connection was made.
  RemoteStatus GetStatus() const override {
    RemoteStatus status;
    status.Enabled = true;
    status.URL = "quirn://s";
    status.State = "connected";
    status.Connected = true;
    return status;
  }
  // While hanging, the call blocks until the caller's context ends and hands back that context's
  // own error, so the caller's deadline decides how long it takes. Otherwise it returns two
  // episodes with some fields left empty, which lets a test see how empty fields are reported.
  Result<std::vector<EpisodeCatalogEntry>> EpisodeCatalog(const base::Context& ctx) override {
    if (catalog_hangs) {
      ctx.Wait();
      return Fail(ctx.Err().error());
    }
    return std::vector<EpisodeCatalogEntry>{{"main", "", "active"}, {"b", "main", ""}};
  }
  bool IsConnected() const override { return true; }
  Result<std::string> GetAuthToken(const base::Context&) override { return std::string("t"); }
  void SetPostSyncFileHandler(std::shared_ptr<PostSyncFileHandler>) override {}
  std::shared_ptr<PostSyncFileHandler> GetPostSyncFileHandler() const override { return nullptr; }
  void SetPostSyncSessionHandler(std::shared_ptr<PostSyncSessionHandler>) override {}
  void SetBlobSync(std::shared_ptr<BlobSync> blob_sync) override { blobs = std::move(blob_sync); }
  std::shared_ptr<BlobSync> GetBlobSync() const override { return blobs; }

  // Atomic because a test flips it on a client that the manager already holds.
  std::atomic<bool> catalog_hangs{false};
  std::shared_ptr<BlobSync> blobs;

 private:
  std::shared_ptr<CallLog> log_;
  std::string name_;
};

// Uploads wait until the test lets them go.
class GatedBlobSync final : public BlobSync {
 public:
  void SetAuthTokenProvider(std::function<Result<std::string>(const base::Context&)>) override {}
  void SetActiveEpisode(const std::string&) override {}
  Result<int> EnqueueLocalBlobUploads(const std::string&) override { return 0; }
  // Blocks on the latch under the background context, so ending the caller's context does not free
  // it; the test must set release. The reference is recorded and done is set before the failure is
  // looked at, so done means that the upload was reached, not that it succeeded.
  Status Upload(const base::Context&, const std::string& blob_ref) override {
    (void)release.Wait(base::Context::Background());
    std::lock_guard lock(mu);
    uploaded.push_back(blob_ref);
    // Set while mu is still held: a test that wakes here and then locks mu waits for this call to
    // finish and sees the new entry.
    done.Set();
    if (fail) return Fail(*fail);
    return Ok();
  }
  Result<std::string> Download(const base::Context&, const std::string&) override {
    return std::string();
  }
  base::Latch release;
  base::Latch done;
  std::mutex mu;
  std::vector<std::string> uploaded;
  // Empty means that uploads succeed; a text becomes the error's message.
  std::optional<std::string> fail;
};

// A watcher that keeps the blob-upload hook it is given.
class HookWatcher final : public EpisodeFileWatcher {
 public:
  void ApplyRenameConfig(const RenameConfig&) override {}
  Status Start() override { return Ok(); }
  Status Stop() override { return Ok(); }
  void MarkInitialSyncDone() override {}
  void SetOnBlobUpload(std::function<void(const std::string&)> callback) override {
    std::lock_guard lock(mu);
    hook = std::move(callback);
  }
  // Returns a copy, so the test runs the hook without holding mu.
  std::function<void(const std::string&)> Hook() {
    std::lock_guard lock(mu);
    return hook;
  }
  std::mutex mu;
  std::function<void(const std::string&)> hook;
};

// Fixture that scripts the sync clients a manager will receive. A test queues them with AddSync,
// builds the manager from WithSyncs, and reads the shared call log to see which client was reached
// and in what order.
class RemoteSwitchTest : public ProjectTest {
 protected:
  // Each NewSync hands out the next client of `syncs_`, or fails when none
  // is left.
  ServiceFactories WithSyncs() {
    ServiceFactories factories = RecordingFactories();
    // The lambda holds the shared list and counter rather than the fixture, so clients queued
    // after the factories were made are still found.
    auto syncs = syncs_;
    auto next = next_;
    factories.Remote.NewSync =
        [syncs, next](const RemoteSyncParams&) -> Result<std::shared_ptr<RemoteSync>> {
      // The slot is taken even when the call fails. With one client queued, the first call gets
      // index 0 and the client, the second gets index 1 and the error.
      size_t i = (*next)++;
      if (i >= syncs->size()) return Fail("invalid remote URL: no more clients");
      return std::shared_ptr<RemoteSync>((*syncs)[i]);
    };
    return factories;
  }
  std::shared_ptr<RecordingSync> AddSync(const std::string& name) {
    auto sync = std::make_shared<RecordingSync>(calls_, name);
    syncs_->push_back(sync);
    return sync;
  }
  std::string ConfigText() { return base::ReadFile(root_ + "/.quirn/config.json").value(); }
  Config ConfigOnDisk() { return LoadConfig(root_).value(); }
  // Saves a document and returns its id.
  std::string SaveDocument(Manager& m, const std::string& path) {
    crdt::FileChange change;
    change.FilePath = path;
    change.Content = "x";
    change.ChangeType = "create";
    change.Timestamp = base::Now();
    EXPECT_TRUE(m.CRDTManager()->SaveFileChange(change));
    // Looked up in episode "main", the same episode the tests expect in the SyncDocument entries.
    return m.CRDTManager()->GetDocumentIDForFileInEpisode("main", path).value();
  }
  // Needs started services, since the report has no outbox section before that. The -1 marks a
  // missing count and cannot be mistaken for a real one.
  int64_t DurableSubscribers(Manager& m) {
    Json status = m.GetStatus();
    return status["outbox"].value("durableSubscribers", int64_t{-1});
  }

  std::shared_ptr<std::vector<std::shared_ptr<RecordingSync>>> syncs_ =
      std::make_shared<std::vector<std::shared_ptr<RecordingSync>>>();
  std::shared_ptr<std::atomic<size_t>> next_ = std::make_shared<std::atomic<size_t>>(0);
};

TEST_F(RemoteSwitchTest, OnlyTheTwoSchemesAreAccepted) {
  auto m = NewTestManager(RecordingFactories());  // no sync client in this build
  ASSERT_TRUE(m->StartServices(Context::Background()));
  const std::string before = ConfigText();
  // Each address misses the exact, case-sensitive prefix: two by capitals, one by another scheme,
  // one by being empty and one by having a single slash.
  for (const char* url : {"Quirn://x", "AMBREL://x", "https://x", "", "quirn:/x"}) {
    SCOPED_TRACE(url);
    Status st = m->EnableRemoteSync(url, std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid URL scheme: must start with 'quirn://'");
    // The address is checked before the settings are touched, so the file stays the same byte for
    // byte.
    EXPECT_EQ(ConfigText(), before);
    EXPECT_FALSE(m->GetRemoteStatus().Enabled);
  }
  for (const char* url : {"quirn://sync.example/p", "ambrel://sync.example/p"}) {
    SCOPED_TRACE(url);
    LogCapture logs;
    // Succeeds although no client can be made: the setting is saved first, and the failure after
    // it is logged instead of returned. The status then reads enabled but "not_initialized".
    ASSERT_TRUE(m->EnableRemoteSync(url, 9000));
    EXPECT_EQ(logs.Count("Failed to create sync client"), 1u);
    RemoteStatus status = m->GetRemoteStatus();
    EXPECT_TRUE(status.Enabled);
    EXPECT_EQ(status.State, "not_initialized");
    EXPECT_EQ(ConfigOnDisk().Remote, (RemoteConfig{.Enabled = true, .URL = url, .Port = 9000}));
  }
  m->StopServices();
}

// The mend of saves that lost the user's edits: only "remote" is written,
// over the file as it is now.
TEST_F(RemoteSwitchTest, EnablingRewritesOnlyRemote) {
  Config user;
  user.Actor = {.Username = "user-wide", .Hostname = "user-host"};
  ASSERT_TRUE(SaveGlobalConfig(&user));
  AddSync("s1");
  auto m = NewTestManager(WithSyncs());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  EXPECT_EQ(m->GetConfig().Actor.Username, "user-wide");  // merged into the copy

  // Edited by the user while the daemon runs.
  Config edited = ConfigOnDisk();
  // Two settings that the manager's copy, loaded earlier, does not have. Saving that copy instead
  // of rereading the file would lose both.
  edited.Debug = true;
  edited.Rename.PendingCreateTTLMillis = 1234;
  ASSERT_TRUE(SaveConfig(root_, edited));

  // Taken after the start and compared as a difference, so the number of other subscribers does
  // not matter.
  const int64_t subscribers = DurableSubscribers(*m);
  ASSERT_TRUE(m->EnableRemoteSync("quirn://sync.example/p", std::nullopt));
  Config expected = edited;
  expected.Remote = {.Enabled = true, .URL = "quirn://sync.example/p", .Port = std::nullopt};
  EXPECT_EQ(ConfigOnDisk(), expected);
  EXPECT_EQ(ConfigOnDisk().Actor.Username, "");        // the user-wide actor stays out
  EXPECT_EQ(DurableSubscribers(*m), subscribers + 1);  // the remote subscriber
  // The connection starts on a task of its own.
  for (int i = 0; i < 3000 && calls_->Count("s1.Start") == 0; ++i) {
    // At most 3000 turns of 10 ms, about 30 seconds; the check after the loop turns a timeout into
    // a failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(calls_->Count("s1.Start"), 1);

  // The save pushes the document at once; the remote subscriber's delivery of
  // the same change may push it again a moment later.
  const std::string doc = SaveDocument(*m, "a.txt");
  EXPECT_GE(calls_->Count("s1.SyncDocument " + doc + " main"), 1);

  ASSERT_TRUE(m->DisableRemoteSync());
  // Disabling writes an empty remote section, so the address goes too, while the user's two edits
  // stay.
  expected.Remote = {};
  EXPECT_EQ(ConfigOnDisk(), expected);
  m->StopServices();
}

TEST_F(RemoteSwitchTest, EnablingAgainReplacesTheConnectionAndDisablingStopsPushes) {
  auto first = AddSync("s1");
  auto second = AddSync("s2");
  auto m = NewTestManager(WithSyncs());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  const int64_t subscribers = DurableSubscribers(*m);

  ASSERT_TRUE(m->EnableRemoteSync("quirn://one", std::nullopt));
  // Capturing starts after the first enable, so the one message counted below belongs to the
  // second.
  LogCapture logs;
  ASSERT_TRUE(m->EnableRemoteSync("ambrel://two", 7));
  EXPECT_EQ(logs.Count("Stopping existing remote sync connection"), 1u);
  // Checked without polling, because the old client is stopped inside EnableRemoteSync before it
  // returns.
  EXPECT_EQ(calls_->Count("s1.Stop"), 1);
  // The new connection starts on a task of its own, after the old one stopped.
  for (int i = 0; i < 3000 && calls_->Count("s2.Start") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(calls_->IndexOf("s1.Stop"), calls_->IndexOf("s2.Start"));
  const std::string doc = SaveDocument(*m, "a.txt");
  EXPECT_EQ(calls_->Count("s1.SyncDocument " + doc + " main"), 0);
  EXPECT_GE(calls_->Count("s2.SyncDocument " + doc + " main"), 1);
  EXPECT_EQ(m->GetRemoteStatus().State, "connected");

  // The second round finds no connection left and must still succeed. The count of one Stop below
  // shows that the client was not stopped twice.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(m->DisableRemoteSync());
    EXPECT_FALSE(ConfigOnDisk().Remote.Enabled);
    EXPECT_FALSE(m->GetRemoteStatus().Enabled);
  }
  EXPECT_EQ(calls_->Count("s2.Stop"), 1);
  // Back to the count from before the first enable: two enables and two disables leave no
  // subscriber behind.
  EXPECT_EQ(DurableSubscribers(*m), subscribers);
  const std::string later = SaveDocument(*m, "b.txt");
  EXPECT_EQ(calls_->Count("s2.SyncDocument " + later + " main"), 0);
  m->StopServices();
}

// The save reads the file before writing it, so broken JSON ends the call before the file, the
// setting in memory or a connection is changed. No client is queued because none is asked for.
TEST_F(RemoteSwitchTest, ASaveThatFailsChangesNothing) {
  auto m = NewTestManager(WithSyncs());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  // A settings file the user broke while editing is not overwritten.
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.quirn/config.json", "{\"debug\": tru", 0600));
  Status st = m->EnableRemoteSync("quirn://x", std::nullopt);
  ASSERT_FALSE(st);
  // Just the prefix is compared, as the rest of the text comes from the loader.
  EXPECT_TRUE(st.error().message().starts_with("failed to save config: ")) << st.error().message();
  EXPECT_EQ(ConfigText(), "{\"debug\": tru");
  EXPECT_FALSE(m->GetRemoteStatus().Enabled);
  m->StopServices();
}

TEST_F(RemoteSwitchTest, BlobUploadsRunOffTheWatchersTask) {
  auto sync = AddSync("s1");
  auto blobs = std::make_shared<GatedBlobSync>();
  auto watcher = std::make_shared<HookWatcher>();
  ServiceFactories factories = WithSyncs();
  factories.FileWatcher =
      [watcher](const FileWatcherParams&) -> Result<std::shared_ptr<EpisodeFileWatcher>> {
    return watcher;
  };
  // Receives a copy of the parameters, callbacks included, so they can be checked and called after
  // enabling has returned.
  auto seen = std::make_shared<BlobSyncParams>();
  factories.Remote.NewBlobSync =
      [blobs, seen](const BlobSyncParams& p) -> Result<std::shared_ptr<BlobSync>> {
    *seen = p;
    return blobs;
  };
  auto m = NewTestManager(std::move(factories));
  // The services must run first: blob sync is set up only when the CRDT manager and the blob cache
  // exist, and the hook goes to the watcher present at that moment.
  ASSERT_TRUE(m->StartServices(Context::Background()));
  ASSERT_TRUE(m->EnableRemoteSync("quirn://sync.example/p", 9443));
  EXPECT_EQ(sync->GetBlobSync(), blobs);
  EXPECT_EQ(seen->URL, "quirn://sync.example/p");
  EXPECT_EQ(seen->Port, 9443);
  EXPECT_EQ(seen->ConfigDir, root_ + "/.quirn");
  EXPECT_EQ(seen->Episode, "main");
  // The callback reaches the client through a weak pointer; it answers true here because the
  // manager still holds "s1".
  EXPECT_TRUE(seen->IsConnected && seen->IsConnected());

  auto hook = watcher->Hook();
  ASSERT_TRUE(hook);
  hook("sha256-abc");  // returns while the upload still waits
  // The upload cannot record anything before release is set, so the list is empty whether or not
  // its task has begun.
  EXPECT_TRUE(blobs->uploaded.empty());
  blobs->release.Set();
  ASSERT_TRUE(blobs->done.WaitFor(std::chrono::seconds(30)));
  std::lock_guard lock(blobs->mu);
  EXPECT_EQ(blobs->uploaded, std::vector<std::string>{"sha256-abc"});
  m->StopServices();
}

class StatusTest : public RemoteSwitchTest {};

TEST_F(StatusTest, TheReportKeyByKey) {
  auto m = NewTestManager(RecordingFactories());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  // The outbox's part is bounded in time and reports an error instead when
  // the journal is slow to answer, as it may be on a busy machine at start.
  Json status = m->GetStatus();
  for (int i = 0; i < 300 && !status["automerge"]["outbox"].is_object(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = m->GetStatus();
  }
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["projectRoot"], root_);
  EXPECT_EQ(status["episode"], Json({{"active", "main"}}));
  EXPECT_EQ(status["journal"], Json({{"path", JournalPath()}}));
  // Remote off: three keys and the cursor.
  EXPECT_EQ(status["remote"],
            Json({{"enabled", false}, {"state", ""}, {"connected", false}, {"lastCursor", 0}}));
  EXPECT_EQ(status["automerge"]["enabled"], true);
  EXPECT_EQ(status["automerge"]["mode"], "synchronous");
  ASSERT_TRUE(status.contains("outbox"));
  EXPECT_EQ(status["outbox"]["enabled"], true);
  EXPECT_TRUE(status["automerge"]["outbox"].is_object());
  // The subscriber count belongs to the top-level outbox section, which is where
  // DurableSubscribers reads it.
  EXPECT_FALSE(status["automerge"]["outbox"].contains("durableSubscribers"));
  EXPECT_EQ(status["build"]["gitSHA"], buildinfo::GitCommit());
  EXPECT_EQ(status["build"]["buildDate"], "dev");
  EXPECT_EQ(status["build"]["projectRoot"], root_);
  EXPECT_FALSE(status["build"]["binaryPathHint"].get<std::string>().empty());
  EXPECT_TRUE(status.contains("stats"));  // filesTracked of the documents
  m->StopServices();
}

TEST_F(StatusTest, BeforeTheServicesStartOnlyTheFixedKeysAreThere) {
  auto m = NewTestManager(RecordingFactories());
  Json status = m->GetStatus();
  EXPECT_FALSE(status.contains("outbox"));
  EXPECT_FALSE(status.contains("watcher"));
  EXPECT_FALSE(status.contains("stats"));
  EXPECT_FALSE(status.contains("correlation"));
  // Here outbox is the string "disabled", whereas with running services it is an object. A reader
  // has to check the type first, as the polling loop in the test above does.
  EXPECT_EQ(status["automerge"],
            Json({{"enabled", false}, {"mode", "synchronous"}, {"outbox", "disabled"}}));
  EXPECT_EQ(status["remote"], Json({{"enabled", false}, {"state", ""}, {"connected", false}}));
  // True with no service started, so this key does not tell whether the services run.
  EXPECT_EQ(status["running"], true);
}

TEST_F(StatusTest, AHangingCatalogueIsADeadlineError) {
  auto sync = AddSync("s1");
  sync->catalog_hangs = true;
  auto m = NewTestManager(WithSyncs());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  ASSERT_TRUE(m->EnableRemoteSync("quirn://s", std::nullopt));
  // The client would wait without end, so this returns because the report puts a deadline of its
  // own on the catalogue call. The rest of the remote section is still filled in.
  Json remote = m->GetStatus()["remote"];
  EXPECT_EQ(remote["enabled"], true);
  EXPECT_EQ(remote["state"], "connected");
  EXPECT_EQ(remote["url"], "quirn://s");
  EXPECT_EQ(remote["episodesError"], "context deadline exceeded");
  EXPECT_FALSE(remote.contains("episodes"));

  // The same client now answers, which shows that an earlier timeout is not remembered.
  sync->catalog_hangs = false;
  remote = m->GetStatus()["remote"];
  // Empty fields are left out: "main" has no parentEpisode and "b" has no status.
  EXPECT_EQ(remote["episodes"], Json::parse(R"([{"name":"main","status":"active"},
                                                {"name":"b","parentEpisode":"main"}])"));
  m->StopServices();
}

// An engine whose counters the test sets by hand. Run does no work and blocks until its context
// ends, so stopping the services is what lets it return.
class FakeEngine final : public CorrelationEngine {
 public:
  void SetOutboxStore(std::shared_ptr<outbox::Store>) override {}
  void SetPollInterval(std::chrono::nanoseconds) override {}
  void Run(const base::Context& ctx) override { ctx.Wait(); }
  Status ProcessStreamEvent(const base::Context&, const journal::Entry&) override { return Ok(); }
  Status ProcessHintEvent(const base::Context&, const journal::Entry&) override { return Ok(); }
  service::CorrelationStats Stats() const override { return stats; }
  service::CorrelationStats stats;
};

TEST_F(StatusTest, CorrelationStatistics) {
  auto engine = std::make_shared<FakeEngine>();
  ServiceFactories factories = RecordingFactories();
  factories.Correlation =
      [engine](const CorrelationEngineParams&) -> std::shared_ptr<CorrelationEngine> {
    return engine;
  };
  auto m = NewTestManager(std::move(factories));
  {
    // Nothing running: the zero snapshot.
    auto [snapshot, err] = m->CorrelationStats(Context::Background());
    // Despite its name, err is a status that is true on success: asking before the start is no
    // error.
    EXPECT_TRUE(err);
    EXPECT_FALSE(snapshot.EngineAvailable);
  }
  ASSERT_TRUE(m->StartServices(Context::Background()));
  journal::Entry entry;
  entry.ID = "e1";
  entry.Timestamp = base::Now();
  entry.Source = "filesystem";
  entry.Type = "file_change";
  entry.FilePath = "a.txt";
  // One filesystem entry that this engine leaves unprocessed; it is the backlog of 1 expected
  // below.
  ASSERT_TRUE(m->Journal()->Append(Context::Background(), entry));

  // With no matches there is nothing to divide by, and the average must come out as 0.0.
  engine->stats = {.Matched = 0, .Unmatched = 3, .Conflicts = 1, .TotalScore = 0};
  auto [zero, zero_err] = m->CorrelationStats(Context::Background());
  ASSERT_TRUE(zero_err);
  EXPECT_TRUE(zero.EngineAvailable);
  EXPECT_EQ(zero.AverageScore, 0.0);
  EXPECT_EQ(zero.Unmatched, 3);
  EXPECT_EQ(zero.Backlog, 1);

  // A total of 10 over 4 matches gives the average of 2.5.
  engine->stats = {.Matched = 4, .Unmatched = 3, .Conflicts = 1, .TotalScore = 10};
  auto [some, some_err] = m->CorrelationStats(Context::Background());
  ASSERT_TRUE(some_err);
  EXPECT_EQ(some.AverageScore, 2.5);
  EXPECT_EQ(m->GetStatus()["correlation"], Json({{"matched", 4}, {"unmatched", 3}}));

  // A count that fails still returns the counters.
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancelled before the call, so the count over the journal fails while the engine's counters,
  // which need no context, are still read.
  cancel();
  auto [failed, failed_err] = m->CorrelationStats(ctx);
  ASSERT_FALSE(failed_err);
  EXPECT_TRUE(failed_err.error().message().starts_with("count unmatched events: "))
      << failed_err.error().message();
  EXPECT_EQ(failed.Matched, 4);
  // Zero because the count failed, though the entry is still in the journal.
  EXPECT_EQ(failed.Backlog, 0);
  m->StopServices();
}

TEST_F(RemoteSwitchTest, BaselineBlobsGoToTheRunningBlobClientAndFailuresAreLogged) {
  auto sync = AddSync("s1");
  auto blobs = std::make_shared<GatedBlobSync>();
  blobs->fail = "server error: 503";
  ServiceFactories factories = WithSyncs();
  factories.Remote.NewBlobSync = [blobs](const BlobSyncParams&) -> Result<std::shared_ptr<BlobSync>> {
    return blobs;
  };
  auto m = NewTestManager(std::move(factories));
  ASSERT_TRUE(m->StartServices(Context::Background()));
  auto upload = m->BaselineBlobUploader();
  // The uploader looks for the blob client when it is called, not when it is made. Finding none,
  // it drops "ref-0" instead of queueing it, as the list of uploads confirms later.
  upload("before.png", "ref-0");  // no remote sync yet: nothing to hand it to
  ASSERT_TRUE(m->EnableRemoteSync("quirn://sync.example/p", std::nullopt));
  LogCapture logs;
  m->BaselineBlobUploader()("img/a.png", "ref-1");
  blobs->release.Set();
  ASSERT_TRUE(blobs->done.WaitFor(std::chrono::seconds(30)));
  {
    std::lock_guard lock(blobs->mu);
    EXPECT_EQ(blobs->uploaded, std::vector<std::string>{"ref-1"});
  }
  // The fake sets done before its Upload returns, and the error is logged after that, so the log
  // line has to be polled for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (logs.Count("Baseline population blob upload failed") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto failed = logs.WithMessage("Baseline population blob upload failed");
  ASSERT_EQ(failed.size(), 1u);
  // Baseline failures are logged under "rpc", unlike those of the watcher's hook, which use
  // "remote_sync".
  EXPECT_EQ(failed[0].attrs["component"], "rpc");
  EXPECT_EQ(failed[0].attrs["path"], "img/a.png");
  EXPECT_EQ(failed[0].attrs["blobRef"], "ref-1");
  EXPECT_EQ(failed[0].attrs["error"], "server error: 503");
  m->StopServices();
}

}  // namespace
}  // namespace quirn::service
