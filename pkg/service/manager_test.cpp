/*
 * Runs the service manager through whole start and stop cycles on a project folder and checks what
 * is left behind: journal entries, their payloads, log messages, open handles and the order in
 * which components were called. Many of the tests swap in fakes that write to one shared call log,
 * so order is asserted by comparing positions in that log. The config file and any seeded fake
 * have to be in place before the manager is built or started, since that is when they are read.
 * Lifecycle entries are often read after the stop, which shows that they outlive the manager. The
 * last two tests use the default factories with real files and poll the journal until an entry
 * appears.
 */
#include "pkg/service/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/blob/blob.h"
#include "pkg/service/global_config.h"
#include "pkg/service/testing/manager_test_fixture.h"

namespace quirn::service {
namespace {

namespace fs = std::filesystem;
using base::Context;
using testing::CallLog;
using ::testing::ElementsAre;
using testing::FakeCatchup;
using testing::LogCapture;
using testing::ProjectTest;

// The payload's keys in stored order, and the whole object.
std::vector<std::string> PayloadKeys(const journal::Entry& entry) {
  std::vector<std::string> keys;
  // The ordered parse keeps the keys as they stand in the stored text, so the ElementsAre checks
  // on the result pin the written order as well as the set of keys.
  auto object = base::json::ParseOrdered(entry.Payload).value();
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}
base::json::Json Payload(const journal::Entry& entry) {
  return base::json::Parse(entry.Payload).value();
}

using ManagerTest = ProjectTest;

// One cycle with fakes, then a second stop, then a second manager on the same root. The second
// manager has not stopped yet when it is asked for the last daemon_stopped time, so the answer can
// only be the entry the first one wrote.
TEST_F(ManagerTest, StartsAndStopsTheEpisodeServices) {
  auto m = NewTestManager(RecordingFactories());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->StartServices(Context::Background()));

  EXPECT_TRUE(fs::is_regular_file(JournalPath()));
  ASSERT_TRUE(m->Journal());
  ASSERT_TRUE(m->CRDTManager());
  EXPECT_EQ(m->RunningEpisode(), "main");
  EXPECT_TRUE(m->BlobCache());
  EXPECT_TRUE(fs::is_directory(root_ + "/.quirn/blobs"));
  // Without remote sync the watcher may reconcile at once.
  EXPECT_EQ(calls_->Count("watcher.MarkInitialSyncDone"), 1);
  EXPECT_LT(calls_->IndexOf("watcher.New"), calls_->IndexOf("watcher.Start"));

  auto started = LifecycleEntries("daemon_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Source, "service");
  EXPECT_EQ(started[0].Type, "lifecycle");
  // ElementsAre is an exact match: a start without catch-up operations must not carry catchupOps
  // or any other additional key.
  EXPECT_THAT(PayloadKeys(started[0]),
              ElementsAre("episode", "hostname", "pid", "projectRoot", "username"));
  base::json::Json payload = Payload(started[0]);
  EXPECT_EQ(payload["episode"], "main");
  // The payload holds text values only, so the process id is compared as a decimal string and not
  // as a number.
  EXPECT_EQ(payload["pid"], std::to_string(::getpid()));
  EXPECT_EQ(payload["projectRoot"], root_);
  EXPECT_EQ(payload["hostname"], actor::DetectActor().Hostname);

  m->StopServices();
  // A full stop drops the document manager along with the journal. The partial teardown tested
  // further down keeps it.
  EXPECT_FALSE(m->Journal());
  EXPECT_FALSE(m->CRDTManager());
  EXPECT_FALSE(m->EpisodeManager());
  EXPECT_EQ(calls_->Count("watcher.Stop"), 1);
  auto stopped = LifecycleEntries("daemon_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_THAT(PayloadKeys(stopped[0]),
              ElementsAre("episode", "hostname", "pid", "projectRoot", "username"));

  // A second stop finds nothing to do and logs nothing.
  {
    // The capture is created after the first stop has finished, so the count covers the second
    // stop alone.
    LogCapture logs;
    m->StopServices();
    EXPECT_EQ(logs.Size(), 0u);
  }
  EXPECT_EQ(LifecycleEntries("daemon_stopped").size(), 1u);

  auto next = NewTestManager(RecordingFactories());
  ASSERT_TRUE(next->StartServices(Context::Background()));
  EXPECT_EQ(next->lastLifecycleTimestamp(Context::Background(), "daemon_stopped").value(),
            stopped[0].Timestamp);
  next->StopServices();
}

// The negative value shows that the manager passes the settings on as configured: the recorded
// call reads 900 and -5, with nothing clamped or replaced by a default on the way.
TEST_F(ManagerTest, HandsTheRenameWindowsToTheWatcherBeforeItStarts) {
  config_.Rename.PendingCreateTTLMillis = 900;
  config_.Rename.PendingDeleteTTLMillis = -5;
  WriteConfig();
  auto m = NewTestManager(RecordingFactories());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  m->StopServices();
  EXPECT_EQ(calls_->Count("watcher.rename 900 -5"), 1);
  EXPECT_LT(calls_->IndexOf("watcher.rename 900 -5"), calls_->IndexOf("watcher.Start"));
}

// Each step that aborts the start-up, made to fail by an obstacle on disk or
// by a component that fails to build or start.
TEST_F(ManagerTest, EachAbortingStepFailsWithItsTextAndLeavesNoJournalOpen) {
  // One failing start. The factories hook swaps a component before the manager is built. The
  // obstacle runs afterwards, because building the manager already needs a readable episode
  // layout.
  struct Case {
    std::string name;
    std::function<void(ServiceFactories&)> factories;       // may be empty
    std::function<void(const std::string& root)> obstacle;  // may be empty; after NewManager
    // Matched as a prefix, since the tail may be text from the file system or a library. Cases
    // that inject their own error spell out that part too.
    std::string error_prefix;
  };
  // A local copy lets the lambdas in the table share the call log without capturing the fixture
  // itself.
  auto calls = calls_;
  const std::vector<Case> cases = {
      {"journal path is a folder", nullptr,
       [](const std::string& root) {
         // A folder at the database's path cannot be opened as a database file, so the journal
         // fails before any later component is built.
         ASSERT_TRUE(base::MakeDirs(root + "/.quirn/episodes/main/db/journal.db", 0755));
       },
       "failed to create journal: "},
      {"catch-up manager fails to build",
       [](ServiceFactories& f) {
         f.Catchup = [](const CatchupManagerParams&) -> Result<std::shared_ptr<CatchupService>> {
           return Fail("no tree");
         };
       },
       nullptr, "failed to create catchup manager: no tree"},
      {"crdt-storage is a file", nullptr,
       [](const std::string& root) {
         // The folder may already exist at this point, so it is removed first. A regular file
         // under the same name then makes the directory creation fail.
         ASSERT_TRUE(base::RemoveAll(root + "/.quirn/episodes/main/crdt-storage"));
         ASSERT_TRUE(base::WriteFileAtomic(root + "/.quirn/episodes/main/crdt-storage", "x", 0644));
       },
       "ensure CRDT storage directory: "},
      {"file watcher fails to build",
       [](ServiceFactories& f) {
         f.FileWatcher =
             [](const FileWatcherParams&) -> Result<std::shared_ptr<EpisodeFileWatcher>> {
           return Fail("no inotify");
         };
       },
       nullptr, "failed to create file watcher: no inotify"},
      {"file watcher fails to start",
       [calls](ServiceFactories& f) {
         f.FileWatcher =
             [calls](const FileWatcherParams&) -> Result<std::shared_ptr<EpisodeFileWatcher>> {
           // The text given to the fake is the error its start reports, so this watcher is built
           // without trouble and fails one step later than in the case above.
           return std::make_shared<testing::FakeWatcher>(calls, "too many watches");
         };
       },
       nullptr, "failed to start watcher: too many watches"},
      {"RPC server fails to start",
       [calls](ServiceFactories& f) {
         // This factory returns a plain pointer and not a Result, so the injected failure has to
         // come from starting the server.
         f.RPC = [calls](const RPCServerParams&) {
           return std::make_shared<testing::FakeRPCServer>(calls, "address in use");
         };
       },
       nullptr, "failed to start RPC server: address in use"},
      {"active episode names a folder outside the episodes", nullptr,
       [](const std::string& root) {
         // The file is written after the manager was built, so the bad name is met only when the
         // services start. It is refused for its leading dot.
         ASSERT_TRUE(base::WriteFileAtomic(root + "/.quirn/active-episode", "..", 0644));
       },
       "failed to create journal: episode name cannot start with '.'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set for every round, so that a factory swapped by one case does not carry over into
    // the next.
    ServiceFactories factories = RecordingFactories();
    if (c.factories) c.factories(factories);
    auto m = NewTestManager(factories);
    ASSERT_TRUE(m);
    if (c.obstacle) c.obstacle(root_);

    Status st = m->StartServices(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.error_prefix)) << st.error().message();
    EXPECT_FALSE(m->Journal());
    EXPECT_FALSE(m->Watcher());
    EXPECT_FALSE(m->JournalWriter());
    // Stopping after a failed start has to work too. The document manager is checked only after
    // this call, while the journal and the watcher must already be gone when the start returns.
    m->StopServices();
    EXPECT_FALSE(m->CRDTManager());
    // In two cases there is no database file to read: one has a folder at that path, the other
    // never gets as far as creating a journal.
    if (fs::is_regular_file(JournalPath())) {
      // Neither the failed start nor the stop after it journals a stop.
      EXPECT_TRUE(LifecycleEntries("daemon_stopped").empty());
    }
    // Guards the case with the name "..": an episode's database folder is .quirn/episodes/NAME/db,
    // so that name would resolve to .quirn/db, outside the episodes.
    EXPECT_FALSE(fs::exists(root_ + "/.quirn/db"));
    // Both the episodes and the active-episode marker go, so the next round's manager builds its
    // layout anew and meets no obstacle from this one.
    ASSERT_TRUE(base::RemoveAll(root_ + "/.quirn/episodes"));
    ASSERT_TRUE(base::RemoveAll(root_ + "/.quirn/active-episode"));
  }
}

// Builds one catch-up operation. A delete also gets its own path as PrevPath. Content is kept even
// for a delete, which lets a test check that such text does not reach the document.
CatchupOperation Operation(std::string type, std::string path, std::string content) {
  CatchupOperation op;
  op.Type = std::move(type);
  op.Path = std::move(path);
  if (op.Type == "delete") op.PrevPath = op.Path;
  op.Content = std::move(content);
  return op;
}

// Gives tests control over the catch-up component. A test puts a prepared fake in the slot, the
// factory copies its settings into a new fake and leaves that one in the slot. After a start,
// Last() is therefore the instance the manager uses, not the seed.
class CatchupTest : public ProjectTest {
 protected:
  ServiceFactories WithCatchup() {
    ServiceFactories factories = RecordingFactories();
    auto calls = calls_;
    auto slot = catchup_slot_;
    factories.Catchup =
        [calls,
         slot](const CatchupManagerParams& params) -> Result<std::shared_ptr<CatchupService>> {
      EXPECT_TRUE(params.Journal);
      EXPECT_TRUE(params.IgnoreFile && params.IgnoreDir && params.TraverseIgnoredDir);
      // The manager's own folder must be covered by the ignore rule, or its state files would
      // count as changes to the project.
      EXPECT_TRUE(params.IgnoreFile(params.ProjectRoot + "/.quirn/config.json"));
      auto catchup = std::make_shared<FakeCatchup>(calls);
      // A copy and not the seed itself, so runs are recorded on the new instance and the seed can
      // serve a second start with an empty list of runs.
      if (*slot) *catchup = **slot;
      // Set after the copy, which would otherwise overwrite it with the seed's value.
      catchup->blob_dir = params.ProjectRoot + "/.quirn/blobs";
      *slot = catchup;
      return catchup;
    };
    return factories;
  }
  std::shared_ptr<FakeCatchup> Last() { return *catchup_slot_; }

  // Two levels of pointer: the factory lambda and the fixture share the outer one, so when either
  // replaces the inner fake the other sees it.
  std::shared_ptr<std::shared_ptr<FakeCatchup>> catchup_slot_ =
      std::make_shared<std::shared_ptr<FakeCatchup>>();
};

// Follows two operations from the catch-up run into the documents, the daemon_started payload and
// the stop, then starts again to check that the offline window carries on from that stop.
TEST_F(CatchupTest, RunsAtStartAndSavesEachOperationAsAnOfflineChange) {
  auto seed = std::make_shared<FakeCatchup>(calls_);
  seed->dirty = true;
  seed->run_result.Session.SessionID = "s-1";
  seed->run_result.Session.Hostname = "laptop";
  seed->run_result.Session.CreateCount = 1;
  seed->run_result.Session.DeleteCount = 1;
  seed->run_result.Manifest = "m-1";
  seed->run_result.Ops = {
      Operation("create", "a.txt", "hello\n"),
      Operation("delete", "gone.txt", "ignored"),
  };
  *catchup_slot_ = seed;

  auto m = NewTestManager(WithCatchup());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  std::shared_ptr<FakeCatchup> catchup = Last();
  ASSERT_EQ(catchup->runs.size(), 1u);
  EXPECT_EQ(catchup->runs[0].Reason, "daemon_startup");
  // With no earlier stop in the journal there is no known start of the offline time, so the window
  // opens at the zero time and only its end is set.
  EXPECT_TRUE(base::IsZero(catchup->runs[0].OfflineStart));  // empty journal
  EXPECT_FALSE(base::IsZero(catchup->runs[0].OfflineEnd));
  // A start that runs catch-up leaves the dirty snapshot for the run to
  // compare against: a refresh first would hide what it has to journal.
  EXPECT_EQ(calls_->Count("catchup.RefreshSnapshot"), 0);
  // The blob cache is there before the workspace and the catch-up need it.
  EXPECT_TRUE(catchup->blob_dir_at_run);

  auto crdt = m->CRDTManager();
  std::string doc = crdt->GetDocumentIDForFileInEpisode("main", "a.txt").value();
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(automerge::GetText(crdt->GetDocumentByID("main", doc).value(), "content"), "hello\n");
  auto history = crdt->GetFileHistory("main", "a.txt", 0).value();
  ASSERT_EQ(history.size(), 1u);
  // The catch-up session's id serves as the exchange id of each change saved from it, so the
  // version can be traced back to that run.
  EXPECT_EQ(history[0].ExchangeID, "s-1");
  EXPECT_EQ(history[0].AgentType, "offline-catchup");
  std::string gone = crdt->GetDocumentIDForFileInEpisode("main", "gone.txt").value();
  ASSERT_FALSE(gone.empty());
  // The deleted file still has a document, and its text is empty although the operation carried
  // the text "ignored".
  EXPECT_EQ(automerge::GetText(crdt->GetDocumentByID("main", gone).value(), "content"), "");

  auto started = LifecycleEntries("daemon_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_THAT(PayloadKeys(started[0]),
              ElementsAre("catchupOps", "catchupSessionId", "episode", "hostname", "manifestHash",
                          "pid", "projectRoot", "username"));
  EXPECT_EQ(Payload(started[0])["catchupOps"], "2");

  m->StopServices();
  // The full stop refreshes the snapshot from what the record holds, before
  // anything stops; never from the disk alone.
  EXPECT_EQ(calls_->Count("catchup.RefreshSnapshot"), 0);
  EXPECT_EQ(calls_->Count("catchup.RefreshSnapshotFromRecord"), 1);
  {
    std::vector<std::string> calls = calls_->Calls();
    auto last_refresh =
        std::find(calls.rbegin(), calls.rend(), "catchup.RefreshSnapshotFromRecord");
    auto watcher_stop = std::find(calls.rbegin(), calls.rend(), "watcher.Stop");
    // The iterators run backwards, so the greater one lies earlier in the log. With the refresh
    // directly before the stop, the stop is at distance 0 and the refresh at 1. A missing refresh
    // would yield rend() and pass, which is why its count is checked above.
    EXPECT_GT(last_refresh, watcher_stop);  // counted from the end
  }
  auto stopped = LifecycleEntries("daemon_stopped");
  ASSERT_EQ(stopped.size(), 1u);

  // The next start's offline window begins at that stop.
  seed->run_result = {};
  seed->dirty = false;
  *catchup_slot_ = seed;
  auto next = NewTestManager(WithCatchup());
  ASSERT_TRUE(next->StartServices(Context::Background()));
  ASSERT_EQ(Last()->runs.size(), 1u);
  EXPECT_EQ(Last()->runs[0].OfflineStart, stopped[0].Timestamp);
  next->StopServices();
  // No operations: no catch-up keys.
  auto all = LifecycleEntries("daemon_started");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(PayloadKeys(all[1]),
              ElementsAre("episode", "hostname", "pid", "projectRoot", "username"));
}

TEST_F(CatchupTest, AFailedRunIsJournalledAndTheStartGoesOn) {
  auto seed = std::make_shared<FakeCatchup>(calls_);
  seed->run_error = "scan failed";
  *catchup_slot_ = seed;
  auto m = NewTestManager(WithCatchup());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  m->StopServices();
  auto started = LifecycleEntries("daemon_started");
  ASSERT_EQ(started.size(), 1u);
  // The run's error text is stored as it is, without a prefix.
  EXPECT_EQ(Payload(started[0])["catchupError"], "scan failed");
}

TEST_F(CatchupTest, APartialTeardownKeepsTheDocumentsAndJournalsNoStop) {
  auto m = NewTestManager(WithCatchup());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  // Passing false ends the episode's services but keeps the document manager and the catch-up
  // component for a reload. It writes no daemon_stopped entry and leaves the snapshot alone.
  m->stopEpisodeServices(false);
  EXPECT_FALSE(m->Journal());
  EXPECT_TRUE(m->CRDTManager());
  EXPECT_TRUE(m->Catchup());
  EXPECT_EQ(calls_->Count("catchup.RefreshSnapshot"), 0);
  EXPECT_TRUE(LifecycleEntries("daemon_stopped").empty());

  // An episode reload: a daemon_started entry, no run, so a dirty snapshot is
  // refreshed at once.
  Last()->dirty = true;
  ASSERT_TRUE(m->startEpisodeServices(Context::Background(), "main", true, ""));
  // The single run is the one from the first start. The reload adds none.
  EXPECT_EQ(calls_->Count("catchup.Run"), 1);
  EXPECT_EQ(calls_->Count("catchup.RefreshSnapshot"), 1);
  m->StopServices();
  auto started = LifecycleEntries("daemon_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_THAT(PayloadKeys(started[1]),
              ElementsAre("episode", "hostname", "pid", "projectRoot", "username"));
  EXPECT_EQ(LifecycleEntries("daemon_stopped").size(), 1u);
}

TEST_F(ManagerTest, WithoutASocketServerNoneIsOpenedAndTheStartGoesOn) {
  auto m = NewTestManager(RecordingFactories());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  EXPECT_FALSE(fs::exists(root_ + "/.quirn/daemon.sock"));
  m->StopServices();
}

TEST_F(ManagerTest, TheSocketServerStopsBeforeTheWatcherAndAFailedStopIsOnlyLogged) {
  ServiceFactories factories = RecordingFactories();
  auto calls = calls_;
  std::string socket_seen;
  // The capture by reference holds because socket_seen is declared before the manager and so
  // outlives it.
  factories.RPC = [calls, &socket_seen](const RPCServerParams& p) {
    socket_seen = p.SocketPath;
    EXPECT_TRUE(p.Manager != nullptr);
    EXPECT_TRUE(p.CRDT);
    return std::make_shared<testing::FakeRPCServer>(calls, std::nullopt);
  };
  factories.SelfClient = [calls](const std::string&) {
    return std::make_shared<testing::FakeSelfClient>(calls);
  };
  // A stale socket file is removed before the server binds.
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.quirn/daemon.sock", "old", 0644));
  LogCapture logs;
  auto m = NewTestManager(factories);
  ASSERT_TRUE(m->StartServices(Context::Background()));
  EXPECT_EQ(socket_seen, root_ + "/.quirn/daemon.sock");
  // The fake binds no socket, so the path stays empty once the stale file has been removed.
  EXPECT_FALSE(fs::exists(socket_seen));
  EXPECT_EQ(calls_->Count("client.Connect"), 1);
  // The client that connects back to the server fails here. That costs a warning under the
  // enrichment component and does not abort the start.
  auto warned = logs.WithMessage("Failed to connect RPC client for enrichment");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs["component"], "enrichment");

  m->StopServices();
  EXPECT_LT(calls_->IndexOf("rpc.Stop"), calls_->IndexOf("watcher.Stop"));
  EXPECT_EQ(logs.WithMessage("Failed to stop RPC server").size(), 1u);
  EXPECT_EQ(LifecycleEntries("daemon_stopped").size(), 1u);  // the journal still closed cleanly
}

class RemoteTest : public ProjectTest {
 protected:
  // Call this after sync_ is set: the lambda copies the pointer as it is now, and a later
  // assignment to sync_ would not reach the manager.
  ServiceFactories WithSync() {
    ServiceFactories factories = RecordingFactories();
    auto calls = calls_;
    auto sync = sync_;
    auto seen = seen_;
    factories.Remote.NewSync =
        [sync, seen](const RemoteSyncParams& p) -> Result<std::shared_ptr<RemoteSync>> {
      seen->sync = p;
      return sync;
    };
    factories.Remote.NewPostSyncFileHandler = [seen](const PostSyncFileHandlerParams& p) {
      seen->file_handler = p;
      // No file handler is handed back, so the start also has to cope with a null one.
      return std::shared_ptr<PostSyncFileHandler>();
    };
    factories.Remote.NewPostSyncSessionHandler = [](const PostSyncSessionHandlerParams&) {
      return std::make_shared<testing::FakeSessionHandler>();
    };
    return factories;
  }

  struct Seen {
    RemoteSyncParams sync;
    PostSyncFileHandlerParams file_handler;
  };
  std::shared_ptr<testing::FakeSync> sync_;  // made by each test
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(RemoteTest, ARemoteThatCannotStartLeavesTheInitialSyncUnmarked) {
  struct Case {
    std::string url;
    std::string log;
  };
  // The first address fails on its scheme. The second has an accepted scheme and gets further, but
  // no sync can be built for it.
  const Case cases[] = {
      {"https://sync.example", "Invalid remote sync URL scheme"},
      {"quirn://sync.example/p", "Remote sync failed to initialize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The assertions count over the whole log, so each round needs an empty one. It has to be
    // replaced before RecordingFactories() hands it to the fakes.
    calls_ = std::make_shared<CallLog>();
    config_.Remote = {.Enabled = true, .URL = c.url, .Port = std::nullopt};
    WriteConfig();
    LogCapture logs;
    auto m = NewTestManager(RecordingFactories());  // no sync in this build
    ASSERT_TRUE(m->StartServices(Context::Background()));
    EXPECT_EQ(logs.WithMessage(c.log).size(), 1u);
    // Without a remote the mark is set once during the start. With one enabled it waits for the
    // first sync, even when the sync never comes up.
    EXPECT_EQ(calls_->Count("watcher.MarkInitialSyncDone"), 0);
    EXPECT_FALSE(m->Remote());
    m->StopServices();
  }
}

TEST_F(RemoteTest, ASyncIsWiredToTheDocumentsAndTheWatcher) {
  sync_ = std::make_shared<testing::FakeSync>(calls_);
  config_.Remote = {.Enabled = true, .URL = "ambrel://sync.example/p", .Port = 9000};
  config_.DisableMaterializer = true;
  WriteConfig();
  auto m = NewTestManager(WithSync());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  EXPECT_EQ(seen_->sync.URL, "ambrel://sync.example/p");
  EXPECT_EQ(seen_->sync.Port, 9000);
  EXPECT_EQ(seen_->sync.ActiveEpisode, "main");
  EXPECT_TRUE(seen_->sync.Engine);
  EXPECT_TRUE(seen_->file_handler.DisableMaterializer);
  EXPECT_EQ(seen_->file_handler.ActiveEpisode, "main");
  EXPECT_EQ(calls_->Count("watcher.MarkInitialSyncDone"), 0);

  sync_->FireInitialSyncDone();
  EXPECT_EQ(calls_->Count("watcher.MarkInitialSyncDone"), 1);

  crdt::FileChange change;
  change.FilePath = "a.txt";
  change.Content = "x";
  change.ChangeType = "create";
  change.Timestamp = base::Now();
  ASSERT_TRUE(m->CRDTManager()->SaveFileChange(change));
  std::string doc = m->CRDTManager()->GetDocumentIDForFileInEpisode("main", "a.txt").value();
  // The count is taken as soon as the save returns, without waiting, so the sync has to have been
  // told by then.
  EXPECT_EQ(calls_->Count("sync.SyncDocument " + doc + " main"), 1);

  auto sessions = std::dynamic_pointer_cast<testing::FakeSessionHandler>(sync_->SessionHandler());
  ASSERT_TRUE(sessions && sessions->on_mapping);

  m->StopServices();
  EXPECT_EQ(calls_->Count("sync.Stop"), 1);
  EXPECT_LT(calls_->IndexOf("sync.Stop"), calls_->IndexOf("watcher.Stop"));
  // After the stop the callbacks find no sync and no watcher.
  sync_->FireInitialSyncDone();
  EXPECT_EQ(calls_->Count("watcher.MarkInitialSyncDone"), 1);
}

TEST_F(ManagerTest, LifecycleEntriesAlwaysCarryTheManagersRoot) {
  auto m = NewTestManager(RecordingFactories());
  // Without a journal nothing happens.
  m->recordLifecycle(Context::Background(), "episode_switched", std::nullopt);
  EXPECT_TRUE(base::IsZero(m->lastLifecycleTimestamp(Context::Background(), "x").value()));

  ASSERT_TRUE(m->StartServices(Context::Background()));
  m->recordLifecycle(Context::Background(), "episode_switched",
                     std::map<std::string, std::string>{
                         {"projectRoot", "/elsewhere"}, {"from", "a<b"}, {"to", "b"}});
  EXPECT_TRUE(
      base::IsZero(m->lastLifecycleTimestamp(Context::Background(), "never_written").value()));
  m->StopServices();
  auto switched = LifecycleEntries("episode_switched");
  ASSERT_EQ(switched.size(), 1u);
  // The caller's projectRoot of /elsewhere has been replaced by the manager's own root. The keys
  // come out in sorted order, and the less-than sign is stored as an escape.
  EXPECT_EQ(switched[0].Payload,
            R"({"from":"a\u003cb","projectRoot":")" + root_ + R"(","to":"b"})");
}

// Both levels set the username and the project's wins. Only the user-wide level sets a hostname,
// so that one fills the gap.
TEST_F(ManagerTest, TheUserWideActorFillsOnlyEmptyFields) {
  config_.Actor.Username = "project-user";
  WriteConfig();
  Config user;
  user.Actor = {.Username = "global-user", .Hostname = "global-host"};
  ASSERT_TRUE(SaveGlobalConfig(&user));

  auto m = NewTestManager(RecordingFactories());
  EXPECT_EQ(m->GetConfig().Actor.Username, "project-user");
  EXPECT_EQ(m->GetConfig().Actor.Hostname, "global-host");
  // The project file itself is not changed.
  EXPECT_TRUE(LoadConfig(root_).value().Actor.Hostname.empty());

  ASSERT_TRUE(m->StartServices(Context::Background()));
  m->StopServices();
  base::json::Json payload = Payload(LifecycleEntries("daemon_started").at(0));
  EXPECT_EQ(payload["username"], "project-user");
  EXPECT_EQ(payload["hostname"], "global-host");
}

// The broken user-wide file stays in place for all three builds. Only the project's own problems,
// an unreadable active episode and then a missing config file, make the build fail.
TEST_F(ManagerTest, NewManagerFailures) {
  // A broken user-wide file is only a warning.
  ASSERT_TRUE(base::MakeDirs(home_ + "/.quirn", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.quirn/config.json", "{", 0600));
  {
    LogCapture logs;
    EXPECT_TRUE(NewTestManager(RecordingFactories()));
    EXPECT_EQ(logs.WithMessage("Failed to load global config").size(), 1u);
  }

  ASSERT_TRUE(base::RemoveAll(root_ + "/.quirn/active-episode"));
  ASSERT_TRUE(base::MakeDirs(root_ + "/.quirn/active-episode", 0755));
  // Called directly because this test needs the error, which the fixture's helper does not return.
  auto m = NewManagerWithOptions(root_, ManagerOptions{});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("ensure main episode: get active episode: "))
      << m.error().message();

  ASSERT_TRUE(base::RemoveAll(root_ + "/.quirn"));
  ASSERT_TRUE(base::MakeDirs(root_ + "/.quirn", 0755));
  m = NewManagerWithOptions(root_, ManagerOptions{});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("failed to read config: ")) << m.error().message();
}

// The path given goes through a symbolic link and ends in a slash. Every path derived from the
// root has to start from the resolved folder.
TEST_F(ManagerTest, TheRootIsKeptInItsCanonicalForm) {
  ASSERT_EQ(::symlink(root_.c_str(), (tmp_ + "/link").c_str()), 0);
  auto m = NewManagerWithOptions(
      tmp_ + "/link/", ManagerOptions{.Factories = RecordingFactories(), .Clock = nullptr});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->ProjectRoot(), root_);
  EXPECT_EQ((*m)->PIDFile(), root_ + "/.quirn/service.pid");
  EXPECT_EQ((*m)->ConfigPath(), root_ + "/.quirn/config.json");
}

}  // namespace
}  // namespace quirn::service

namespace quirn::service {
namespace {

// Moves a file written outside the tree into it: one event, so a slow run
// cannot see a temporary name in the tree and pair it late.
void MoveIntoTree(const std::string& staging, const std::string& target,
                  const std::string& content) {
  ASSERT_TRUE(base::WriteFileAtomic(staging, content, 0644));
  // A rename works only within one file system, so the staging file has to share it with the tree.
  // An assertion that fails here ends this helper but not the calling test, which then polls until
  // its deadline.
  ASSERT_EQ(::rename(staging.c_str(), target.c_str()), 0) << target;
}

TEST_F(ManagerTest, AFileWrittenIntoTheTreeBecomesAFileChangeEntry) {
  // The folder exists before the start: a folder made while the watcher runs
  // is scanned, and a notification that arrives after the scan is journalled
  // as a second entry (a modification), which this test is not about.
  ASSERT_TRUE(base::MakeDirs(root_ + "/src", 0755));
  auto m = NewTestManager(DefaultFactories());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  MoveIntoTree(tmp_ + "/staged", root_ + "/src/a.c", "int main(void) { return 0; }\n");

  journal::Filter filter;
  filter.Type = "file_change";
  // Journal paths are relative to the project root.
  filter.FilePath = "src/a.c";
  std::vector<journal::Entry> entries;
  // The limit is generous for slow machines. The loop ends with the first entry found, so a
  // passing run does not wait it out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (entries.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    entries = m->Journal()->Query(Context::Background(), filter).value();
  }
  // Stopped before the assertions, since a failing ASSERT returns from the test at once.
  m->StopServices();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Source, "filesystem");
  EXPECT_EQ(entries[0].ChangeType, "create");
  EXPECT_EQ(entries[0].Payload, "int main(void) { return 0; }\n");
}

// The start-up hands its blob cache to the watcher: a binary file is stored
// there and journalled as a pointer to it.
TEST_F(ManagerTest, ABinaryFileWrittenIntoTheTreeGoesToTheBlobCache) {
  auto m = NewTestManager(DefaultFactories());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  // The length is given because the text contains zero bytes, at which a plain C string would end.
  // It counts 8 bytes up to the second line feed, 4 more up to the carriage return and 4 letters,
  // 16 in all, the blobSize expected below.
  const std::string content("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  MoveIntoTree(tmp_ + "/staged", root_ + "/logo.png", content);

  journal::Filter filter;
  filter.Type = "file_change";
  filter.FilePath = "logo.png";
  std::vector<journal::Entry> entries;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (entries.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    entries = m->Journal()->Query(Context::Background(), filter).value();
  }
  m->StopServices();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ChangeType, "create");
  EXPECT_EQ(entries[0].Payload, "{\"blobRef\":\"" + entries[0].ContentHash + "\",\"blobSize\":16}");
  // A second cache object on the same folder, opened after the manager has stopped, so the content
  // has to come from disk.
  blob::Cache cache(root_ + "/.quirn/blobs");
  auto stored = cache.Get(entries[0].ContentHash);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, content);
}

}  // namespace
}  // namespace quirn::service
