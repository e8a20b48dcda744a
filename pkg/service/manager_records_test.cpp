// The service manager's components on top of the record, through a real
// start and stop of the episode services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/crdt/document.h"
#include "pkg/journal/fts.h"
#include "pkg/service/manager.h"
#include "pkg/service/testing/manager_test_fixture.h"

namespace quirn::service {
namespace {

using base::Context;
using namespace std::chrono_literals;

// Keeps each row in order of arrival and merges nothing, so a row written twice would show as a
// second element. The mutex is needed because the fill writes from its own thread.
class RecordingSideDB final : public AmbrelDB {
 public:
  std::mutex mu;
  std::vector<DBSession> sessions;
  std::vector<DBExchange> exchanges;
  bool closed = false;
  Status UpsertSession(const DBSession& s) override {
    std::lock_guard lock(mu);
    sessions.push_back(s);
    return Ok();
  }
  Status UpsertExchange(const DBExchange& e) override {
    std::lock_guard lock(mu);
    exchanges.push_back(e);
    return Ok();
  }
  Status Close() override {
    std::lock_guard lock(mu);
    closed = true;
    return Ok();
  }
};

class ManagerRecordsTest : public testing::ProjectTest {
 protected:
  // Writes documents into the project's store before any manager runs.
  template <typename Fn>
  void WithDocuments(Fn fn) {
    // Opens the same .quirn folder as the manager under test, so call it only before StartServices
    // or after StopServices. A failed ASSERT leaves this helper only; the test body goes on.
    auto crdt = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    ASSERT_TRUE(crdt->SetActiveEpisode("main"));
    fn(*crdt);
    ASSERT_TRUE(crdt->Shutdown());
  }
  // Static, so that the captureless lambdas given to WithDocuments can call it. The content
  // follows from the path: a.txt holds "text of a.txt" and a newline.
  static void SaveFile(crdt::Manager& crdt, const std::string& path, const std::string& exchange,
                       const std::string& session) {
    crdt::FileChange change;
    change.FilePath = path;
    change.Content = "text of " + path + "\n";
    change.ChangeType = "create";
    change.ExchangeID = exchange;
    change.SessionID = session;
    change.AgentType = "claude-code";
    change.Timestamp = base::RealClock().Now();
    ASSERT_TRUE(crdt.SaveFileChangeToEpisode(Context::Background(), "main", change));
  }
};

TEST_F(ManagerRecordsTest, ReadersAnswerOnlyWhileTheServicesRun) {
  // StartServices is not called in this test, so the readers meet empty handles and must answer
  // with an error, an empty string or null.
  auto m = NewTestManager(RecordingFactories());
  EXPECT_EQ(m->RebuildCRDT(Context::Background(), {}).error().message(), "journal not initialised");
  EXPECT_EQ(m->getExchangeSession(Context::Background(), "ex").error().message(),
            "CRDT manager not initialized");
  EXPECT_EQ(m->GetExchangeTitle(Context::Background(), "main", "ex", "s"), "");
  EXPECT_EQ(m->GetAmbrelDB(), nullptr);
  EXPECT_EQ(m->initializeCreditsClient().error().message(), "not authenticated");
}

TEST_F(ManagerRecordsTest, RebuildStreamsProgressAndAResult) {
  WithDocuments([](crdt::Manager& crdt) { SaveFile(crdt, "a.txt", "ex-1", "sess-1"); });
  auto m = NewTestManager(RecordingFactories());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  // Written to the journal alone, with no document for b.txt, so a report naming b.txt can only
  // come from reading the journal.
  journal::Entry change;
  change.ID = "fc-1";
  change.Source = "filesystem";
  change.Type = "file_change";
  change.FilePath = "b.txt";
  change.ChangeType = "create";
  change.Payload = "bee\n";
  ASSERT_TRUE(m->Journal()->Append(Context::Background(), change));
  // Marked as processed, yet b.txt is expected in the reports below: a rebuild also covers entries
  // that were handled before.
  ASSERT_TRUE(m->Journal()->MarkProcessed(Context::Background(), "fc-1"));

  journal::RebuildOptions options;
  options.DryRun = true;
  auto run = m->RebuildCRDT(Context::Background(), options);
  ASSERT_TRUE(run) << run.error().message();
  std::vector<std::string> reports;
  // Receive yields nothing once the progress channel has ended, which ends the loop; the result is
  // read after that.
  while (auto p = (*run)->Progress()->Receive(Context::Background())) {
    reports.push_back(p->FilePath + " " + p->Phase);
  }
  auto result = (*run)->Result()->Receive(Context::Background());
  // Two layers: the outer value says that a result arrived, the inner one whether the rebuild
  // succeeded.
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().message();
  EXPECT_THAT(reports, ::testing::Contains("b.txt dry-run"));

  // ex-1 was named only in the change to a.txt saved before the start, so the session and agent
  // type are read back from the stored documents.
  auto session = m->getExchangeSession(Context::Background(), "ex-1");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->SessionID, "sess-1");
  EXPECT_EQ(session->AgentType, "claude-code");
  m->StopServices();
}

TEST_F(ManagerRecordsTest, SnapshotTriggersAndIndexerLiveWithTheServices) {
  WithDocuments([](crdt::Manager& crdt) { SaveFile(crdt, "a.txt", "ex-1", "sess-1"); });
  auto m = NewTestManager(RecordingFactories());
  // Installed before StartServices so that it catches what the watchers log while starting.
  testing::LogCapture logs;
  ASSERT_TRUE(m->StartServices(Context::Background()));
  ASSERT_TRUE(m->SnapshotService());
  ASSERT_TRUE(m->GitWatcher());
  ASSERT_TRUE(m->ExchangeWatcher());
  ASSERT_TRUE(m->FTSIndexer());
  // The git watcher warns once about the missing folder and is still published, as the check of
  // GitWatcher() above shows.
  EXPECT_EQ(logs.WithMessage("Git logs directory not found").size(), 1u);

  // The live index path through the manager's indexer.
  journal::Entry change;
  change.ID = "fc-2";
  change.Source = "filesystem";
  change.FilePath = "new.txt";
  change.ChangeType = "create";
  change.Payload = "brand new capybara\n";
  // The entry is handed to the indexer and never appended to the journal, so the single hit for
  // "capybara" comes from this call and not from the first index.
  ASSERT_TRUE(m->FTSIndexer()->HandleJournalEntry(Context::Background(), change));
  auto hits =
      journal::SearchFileContentFTS(Context::Background(), *m->Journal()->DB(), "capybara", 5);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);

  // A tracked exchange is snapshotted at shut-down, before the documents
  // close.
  m->ExchangeWatcher()->OnCorrelationMatch("ex-1", "sess-1", "a.txt");
  // A reference of the test's own: StopServices empties the manager's handle, and the stopped
  // indexer is still called below.
  std::shared_ptr<FTSIndexSink> fts = m->FTSIndexer();
  m->StopServices();
  // Fails if even one of the three is still set.
  EXPECT_FALSE(m->GitWatcher() || m->ExchangeWatcher() || m->FTSIndexer());
  // A late delivery to a stopped indexer writes nothing and fails nothing.
  EXPECT_TRUE(fts->HandleJournalEntry(Context::Background(), change));

  // Opens the store afresh after the stop, so the snapshot is read from what was kept and not from
  // the manager's memory.
  WithDocuments([](crdt::Manager& crdt) {
    auto page = crdt.ListSnapshots(Context::Background(), "main", 10, 0);
    ASSERT_TRUE(page);
    // Exactly one: the tracked exchange gave a snapshot and the git watcher added none.
    ASSERT_EQ(page->Snapshots.size(), 1u);
    EXPECT_EQ(page->Snapshots[0].TriggerType, "exchange_idle");
    EXPECT_EQ(page->Snapshots[0].SessionID, "sess-1");
    // Only a.txt was saved as a document; new.txt went to the search index alone.
    EXPECT_EQ(page->Snapshots[0].DocumentCount, 1);
  });
}

TEST_F(ManagerRecordsTest, SideDatabaseIsFilledFromTheSessionDocuments) {
  WithDocuments([](crdt::Manager& crdt) {
    crdt::SessionExchange exchange;
    exchange.ExchangeID = "ex-1";
    exchange.AgentType = "codex";
    exchange.UserPrompt = "hello";
    ASSERT_TRUE(
        crdt.SaveSessionEnrichmentExchange(Context::Background(), "main", "sess-1", exchange));
  });
  auto db = std::make_shared<RecordingSideDB>();
  ServiceFactories factories = RecordingFactories();
  // Ignores its argument and returns the database the test already holds, so the rows can be
  // looked at after the services have stopped.
  factories.SideDatabase = [db](const std::string&) -> Result<std::shared_ptr<AmbrelDB>> {
    return db;
  };
  auto m = NewTestManager(std::move(factories));
  testing::LogCapture logs;
  ASSERT_TRUE(m->StartServices(Context::Background()));
  EXPECT_EQ(m->GetAmbrelDB(), db);
  // The fill runs in the background, so its closing log line is polled for: at most 3000 waits of
  // 5 ms, about 15 s. If the line never comes, the loop just ends and the checks below decide.
  for (int i = 0; i < 3000 && logs.WithMessage("AmbrelDB population complete").empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // Stop before taking the lock: Close() locks the same mutex, so holding it across the stop would
  // block the shut-down.
  m->StopServices();
  std::lock_guard lock(db->mu);
  ASSERT_EQ(db->sessions.size(), 1u);
  EXPECT_EQ(db->sessions[0].SessionID, "sess-1");
  // The agent type was set on the exchange alone, so the session row must have got it from there.
  EXPECT_EQ(db->sessions[0].AgentType, "codex");
  ASSERT_EQ(db->exchanges.size(), 1u);
  EXPECT_EQ(db->exchanges[0].UserPrompt, "hello");
  EXPECT_TRUE(db->closed);
}

}  // namespace
}  // namespace quirn::service
