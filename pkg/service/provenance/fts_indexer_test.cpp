/*
 * Runs an FTSIndexer over a real document manager and SQLite journal in a temporary project, with
 * a fake in place of the timeline, and checks the rows and search hits that result. The tests feed
 * in journal entries, attributions or timeline entries, then read the tables back through Rows,
 * Search or plain SQL. Many expectations turn on the key a row gets: the exchange ID if known,
 * else the ID of the file's document, else the empty string. The last test holds the fake
 * timeline's answer in order to catch Stop while a rebuild is still running.
 */
#include "pkg/service/provenance/fts_indexer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/blob/blob.h"
#include "pkg/journal/fts.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::service {
namespace {

using base::Context;
using sqlite::testing::QueryText;

// A timeline that answers with fixed entries and records the request; it
// can hold its answer until released.
class RecordingTimeline final : public types::Timeline {
 public:
  std::vector<types::TimelineEntry> entries;
  // Stays unset until GetTimeline runs, so a test can tell whether the rebuild asked at all.
  std::optional<types::TimelineRequest> asked;
  // Set it before the thread that calls GetTimeline starts; after that it changes through Release,
  // under the mutex the waiting call holds when it checks it.
  bool hold = false;

  // The request is recorded and its arrival announced before the wait, so WaitEntered can return
  // while the answer is still held back.
  Result<types::TimelineResponse> GetTimeline(const Context&,
                                             const types::TimelineRequest& request) override {
    std::unique_lock lock(mu_);
    asked = request;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold; });
    return types::TimelineResponse{.Entries = entries, .TotalCount = static_cast<int64_t>(entries.size())};
  }
  // The flag is not reset, so this also returns when the request came in before the wait began.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
};

// Each test gets a fresh fixture with its own project directory, journal and indexer, so rows
// written by one test cannot show up in another.
class FTSIndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "quirn-fts-indexer-").value();
    crdt_ = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    ASSERT_TRUE(crdt_->SetActiveEpisode("main"));
    journal_ = journal::NewSQLiteJournal(root_ + "/.quirn/episodes/main/db/journal.db").value();
    timeline_ = std::make_shared<RecordingTimeline>();
    // The factory ignores its arguments and returns the shared fake, so entries that a test sets
    // on timeline_ after SetUp are the ones the rebuild reads.
    indexer_ = std::make_shared<FTSIndexer>(
        crdt_, journal_, "main",
        [t = timeline_](auto&&...) -> std::shared_ptr<types::Timeline> { return t; });
  }
  void TearDown() override {
    // Stop comes first so that no indexer work is under way while the journal and the documents
    // are closed and the directory is removed.
    indexer_->Stop();
    (void)journal_->Close(Context::Background());
    (void)crdt_->Shutdown();
    (void)base::RemoveAll(root_);
  }

  // Saves a version of the file into its document, as correlation does.
  std::string SaveDocument(const std::string& path, const std::string& content,
                           const std::string& exchange = "ex-doc") {
    crdt::FileChange change;
    change.FilePath = path;
    change.Content = content;
    change.ChangeType = "modify";
    change.ExchangeID = exchange;
    change.Timestamp = base::RealClock().Now();
    auto saved = crdt_->SaveFileChangeToEpisode(Context::Background(), "main", change);
    EXPECT_TRUE(saved) << saved.error().message();
    // A failed lookup comes back as an empty string, which would look like the key of a file
    // without a document; a test that depends on the ID can assert that it is not empty.
    return crdt_->GetDocumentIDForFileInEpisode("main", path).value_or("");
  }

  // The payload is the file content itself, and the hash matches it. Without an exchange the entry
  // stands for a change that has not been attributed yet.
  static journal::Entry Change(std::string path, std::string change_type, std::string payload,
                               std::string exchange = "") {
    journal::Entry e;
    // Built while both parameters still hold their text, since the lines below move them away. For
    // the same reason the hash is taken from e.Payload and not from the parameter.
    e.ID = "e-" + path + change_type;
    e.Source = std::string(journal::kSourceFilesystem);
    e.Type = "file_change";
    e.FilePath = std::move(path);
    e.ChangeType = std::move(change_type);
    e.Payload = std::move(payload);
    e.ContentHash = blob::ComputeBlobRef(e.Payload);
    e.ExchangeID = std::move(exchange);
    return e;
  }

  Status Handle(const journal::Entry& e) {
    return indexer_->HandleJournalEntry(Context::Background(), e);
  }

  // "exchange|path|bytes" per row, by path then exchange.
  std::string Rows() {
    // The cast makes length count bytes; on text SQLite counts characters, and "é" would give 1
    // instead of 2.
    return QueryText(*journal_->DB(),
                     "SELECT exchange_id, file_path, length(CAST(content AS BLOB)) FROM "
                     "file_content_fts ORDER BY file_path, exchange_id");
  }

  std::vector<std::string> Search(std::string_view query) {
    auto hits = journal::SearchFileContentFTS(Context::Background(), *journal_->DB(), query, 10);
    EXPECT_TRUE(hits);
    std::vector<std::string> out;
    for (const auto& h : hits.value_or(std::vector<journal::FTSResult>{})) {
      out.push_back(h.ExchangeID + "|" + h.FilePath);
    }
    return out;
  }

  std::string root_;
  std::shared_ptr<crdt::Manager> crdt_;
  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<RecordingTimeline> timeline_;
  std::shared_ptr<FTSIndexer> indexer_;
};

TEST_F(FTSIndexerTest, NewFileIsFoundAtOnceUnderTheEmptyKey) {
  // The path has no document and the entry names no exchange, so nothing is left to key the row by
  // and the expected hit starts with the bar.
  ASSERT_TRUE(Handle(Change("notes.txt", "create", "hello unicorn\n")));
  EXPECT_THAT(Search("unicorn"), ::testing::ElementsAre("|notes.txt"));
}

TEST_F(FTSIndexerTest, ModifyIndexesItsOwnContentNotTheOlderDocument) {
  const std::string doc = SaveDocument("a.txt", "old walrus\n");
  ASSERT_FALSE(doc.empty());
  // The document still holds the walrus text, so a hit for narwhal shows that the content came
  // from the entry's payload and just the key from the document.
  ASSERT_TRUE(Handle(Change("a.txt", "modify", "new narwhal\n")));
  EXPECT_THAT(Search("narwhal"), ::testing::ElementsAre(doc + "|a.txt"));
  EXPECT_THAT(Search("walrus"), ::testing::IsEmpty());

  // An empty change type with content is indexed too, and an exchange named by the entry takes
  // precedence over the document ID as key.
  ASSERT_TRUE(Handle(Change("a.txt", "", "keyed by exchange\n", "ex-7")));
  EXPECT_THAT(Search("keyed"), ::testing::ElementsAre("ex-7|a.txt"));
}

// Changes are indexed before correlation names their exchange; once it
// does, the hits name the exchange, and the exchange's earlier row for the
// file is replaced, other exchanges' rows kept.
TEST_F(FTSIndexerTest, AnAttributionMovesTheIndexedContentToItsExchange) {
  // No document exists yet, so this row sits under the empty key. The attribution below must move
  // that row as well, or the search would still return a hit without an exchange.
  ASSERT_TRUE(Handle(Change("new.txt", "create", "fresh okapi\n")));
  const std::string doc = SaveDocument("new.txt", "fresh okapi\n", "ex-1");
  ASSERT_TRUE(indexer_->HandleAttribution(Context::Background(), "ex-1", "new.txt"));
  EXPECT_THAT(Search("okapi"), ::testing::ElementsAre("ex-1|new.txt"));

  ASSERT_TRUE(Handle(Change("new.txt", "modify", "second okapi tapir\n")));
  EXPECT_THAT(Search("tapir"), ::testing::ElementsAre(doc + "|new.txt"));
  ASSERT_TRUE(indexer_->HandleAttribution(Context::Background(), "ex-2", "new.txt"));
  EXPECT_THAT(Search("tapir"), ::testing::ElementsAre("ex-2|new.txt"));
  EXPECT_THAT(Search("okapi"), ::testing::UnorderedElementsAre("ex-1|new.txt", "ex-2|new.txt"));
  // The sizes are those of the two texts: 12 bytes for the first and 19 for the second, so ex-1
  // keeps what it wrote.
  EXPECT_EQ(Rows(), "ex-1|new.txt|12\nex-2|new.txt|19");

  // Nothing left under the document: a repeated attribution changes nothing.
  ASSERT_TRUE(indexer_->HandleAttribution(Context::Background(), "ex-3", "new.txt"));
  EXPECT_EQ(Rows(), "ex-1|new.txt|12\nex-2|new.txt|19");
}

TEST_F(FTSIndexerTest, LargeContentKeepsItsFirstMebibyteEndingOnACharacter) {
  // "é" takes the bytes 1048575 and 1048576: the cut falls inside it.
  std::string content(kFTSMaxContentBytes - 1, 'a');
  // Counting from 0, a limit of 1048576 bytes would keep the byte at offset 1048575 and lose the
  // one at 1048576. The whole character is dropped instead, which leaves 1048575 bytes.
  content += "\xc3\xa9";
  content.resize(2 * kFTSMaxContentBytes, 'b');
  ASSERT_TRUE(Handle(Change("big.txt", "modify", content, "ex-1")));
  EXPECT_EQ(Rows(), "ex-1|big.txt|" + std::to_string(kFTSMaxContentBytes - 1));
}

TEST_F(FTSIndexerTest, RenamesAndBlobEntriesReadTheDocument) {
  const std::string doc = SaveDocument("new.txt", "zebra stripes\n");
  // The payload of a rename is JSON about the old path, so the content has to come from the saved
  // document, and the word oldPath must not become searchable.
  ASSERT_TRUE(Handle(Change("new.txt", "rename", R"({"oldPath":"old.txt"})")));
  EXPECT_THAT(Search("zebra"), ::testing::ElementsAre(doc + "|new.txt"));
  EXPECT_THAT(Search("oldPath"), ::testing::IsEmpty());

  // A blob pointer is not content; without a document nothing is indexed.
  journal::Entry blob_entry = Change("img.png", "create", "");
  // Unlike in Change, the hash is that of the nine content bytes and not of the payload, which
  // holds the encoded pointer.
  blob_entry.ContentHash = blob::ComputeBlobRef("png bytes");
  blob_entry.Payload = blob::EncodeBlobMeta({blob_entry.ContentHash, 9});
  ASSERT_TRUE(Handle(blob_entry));
  ASSERT_TRUE(Handle(Change("gone.txt", "rename", "{}")));
  EXPECT_EQ(Rows(), doc + "|new.txt|14");
}

TEST_F(FTSIndexerTest, DeletesRemoveEveryRowOfThePathAndOtherEntriesChangeNothing) {
  const auto ctx = Context::Background();
  struct Case {
    journal::Entry entry;
    std::string rows_after;
  };
  auto entry_with_source = [](std::string source) {
    journal::Entry e = Change("a.txt", "delete", "");
    e.Source = std::move(source);
    return e;
  };
  const std::string both = "x1|a.txt|3\nx2|a.txt|3\nx1|b.txt|3";
  // The first three cases clear a.txt under both exchanges: the change type is matched without
  // regard to case or outer blanks, and a create with no bytes leaves nothing to index. The other
  // sources and the blank paths must succeed and leave all three rows alone.
  const Case cases[] = {
      {Change("a.txt", " Delete ", ""), "x1|b.txt|3"},
      {Change("a.txt", "REMOVE", ""), "x1|b.txt|3"},
      {Change("a.txt", "create", ""), "x1|b.txt|3"},  // empty content
      {entry_with_source("filesystem-catchup"), both},
      {entry_with_source("agent"), both},
      {Change("  ", "delete", ""), both},
      {Change(" \t", "create", "text"), both},
  };
  for (const Case& c : cases) {
    // Clearing both paths first gives every case the same three rows, whatever the case before it
    // left behind.
    ASSERT_TRUE(journal::DeleteFileContent(ctx, *journal_->DB(), "a.txt"));
    ASSERT_TRUE(journal::DeleteFileContent(ctx, *journal_->DB(), "b.txt"));
    ASSERT_TRUE(journal::IndexFileContent(ctx, *journal_->DB(), "x1", "a.txt", "one"));
    ASSERT_TRUE(journal::IndexFileContent(ctx, *journal_->DB(), "x2", "a.txt", "two"));
    ASSERT_TRUE(journal::IndexFileContent(ctx, *journal_->DB(), "x1", "b.txt", "bee"));
    ASSERT_TRUE(Handle(c.entry));
    EXPECT_EQ(Rows(), c.rows_after)
        << c.entry.Source << " " << c.entry.ChangeType << " " << base::Quote(c.entry.FilePath);
  }
}

TEST_F(FTSIndexerTest, RebuildAsksForTheNewest10000WithManualChangesAndSkipsLargeContent) {
  SaveDocument("small.txt", "small koala\n", "ex-1");
  // Twice the row limit. A rebuild leaves such a file out, while a live change is cut to fit, so
  // no row for big.txt is expected below.
  SaveDocument("big.txt", std::string(2 * kFTSMaxContentBytes, 'q'), "ex-1");
  SaveDocument("manual.txt", "manual lemur\n", "");
  // The file change with an empty path must add no row, and the entry without an exchange is
  // stored under the empty key.
  timeline_->entries = {
      {.ExchangeID = "ex-1",
       .UserPrompt = "make koala",
       .AgentReply = "done",
       .InferredIntent = "feature",
       .FileChanges = std::vector<types::FileChange>{{"small.txt"}, {"big.txt"}, {""}}},
      {.ExchangeID = "",
       .UserPrompt = "",
       .InferredIntent = "manual edit",
       .FileChanges = std::vector<types::FileChange>{{"manual.txt"}}},
  };
  ASSERT_TRUE(indexer_->RebuildIndex(Context::Background()));

  ASSERT_TRUE(timeline_->asked);
  EXPECT_EQ(timeline_->asked->Limit, 10000);
  EXPECT_TRUE(timeline_->asked->IncludeManual);
  EXPECT_TRUE(timeline_->asked->ViewMode.empty());
  EXPECT_FALSE(timeline_->asked->ExpandSessions || timeline_->asked->IncludeSnapshots ||
               timeline_->asked->IncludeDigests);
  EXPECT_EQ(Rows(), "|manual.txt|13\nex-1|small.txt|12");
  EXPECT_EQ(QueryText(*journal_->DB(),
                      "SELECT exchange_id, user_prompt, inferred_intent FROM decision_text_fts "
                      "ORDER BY exchange_id"),
            "||manual edit\nex-1|make koala|feature");
}

TEST_F(FTSIndexerTest, RebuildWithoutTimelineDoesNothing) {
  FTSIndexer bare(crdt_, journal_, "main");
  EXPECT_TRUE(bare.RebuildIndex(Context::Background()));
  EXPECT_EQ(Rows(), "");
}

TEST_F(FTSIndexerTest, StopWaitsForTheWorkUnderWayAndRefusesNewWork) {
  timeline_->entries = {{.ExchangeID = "ex-1", .UserPrompt = "p"}};
  timeline_->hold = true;
  // Success is expected even though Stop cuts this rebuild short.
  std::thread rebuild([&] { EXPECT_TRUE(indexer_->RebuildIndex(Context::Background())); });
  // Once the request has arrived the rebuild is counted as work under way; without this wait Stop
  // could run first and return at once.
  timeline_->WaitEntered();

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    indexer_->Stop();
    stopped = true;
  });
  // Gives the stopper time to enter Stop and block there. Stop must also have begun before the
  // release, so that the rebuild notices it at its first entry and writes no decision row.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());  // the rebuild is still counted in
  timeline_->Release();
  stopper.join();
  rebuild.join();
  EXPECT_TRUE(stopped.load());

  // The rebuild ended at its first entry boundary, and nothing new starts.
  ASSERT_TRUE(Handle(Change("late.txt", "create", "late content")));
  EXPECT_TRUE(indexer_->RebuildIndex(Context::Background()));
  EXPECT_EQ(Rows(), "");
  EXPECT_EQ(QueryText(*journal_->DB(), "SELECT count(*) FROM decision_text_fts"), "0");
  indexer_->Stop();  // a second Stop returns at once
}

}  // namespace
}  // namespace quirn::service
