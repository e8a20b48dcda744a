/*
 * Checks the manager's exchange, file-content, rename and document-lookup methods from two sides.
 * The first fixtures save changes through a manager with an engine on disk and read them back, so
 * the expected values follow from which exchange last touched a file. The later fixture puts a
 * fake bridge under the manager, which makes malformed answers and engine failures easy to
 * produce. ExchangeQueriesTest builds one shared history in its set-up, and its tests only read
 * that history, so the times and counts they expect trace back to those saves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/crdt/document.h"
#include "pkg/crdt/manager_test_fixture.h"

namespace quirn::crdt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A fixed base second lets an expected time be written as the same small offset that the change
// was saved with.
constexpr int64_t kT0 = 1700000000;

base::Time At(int64_t offset) { return base::FromUnixSeconds(kT0 + offset); }

// Builds a change whose session, prompt and reply are derived from the exchange id, so "e2" gives
// "s-e2" and "prompt of e2". A field taken from the wrong exchange then shows up as a mismatch.
FileChange Change(std::string path, std::string content, std::string exchange, int64_t offset,
                  std::string change_type = "modify") {
  FileChange c;
  c.FilePath = std::move(path);
  c.Content = std::move(content);
  c.ChangeType = std::move(change_type);
  c.Timestamp = At(offset);
  c.SessionID = "s-" + exchange;
  c.AgentType = "claude";
  c.ActorHost = "host";
  c.ActorUsername = "ann";
  c.UserPrompt = "prompt of " + exchange;
  c.AgentReply = "reply of " + exchange;
  // Moved last, because the session id, prompt and reply above are still built from it.
  c.ExchangeID = std::move(exchange);
  return c;
}

// A manager with a real engine over a temporary project.
class ExchangeTest : public testing::ManagerTestFixture {
 protected:
  ExchangeTest() : ManagerTestFixture("crdt-exchange-") {}

  // Returns the document id of the saved file. A failed save marks the test as failed and returns
  // an empty id, since ASSERT macros cannot be used in a function that returns a value.
  std::string Save(const FileChange& change) {
    auto id = manager_->SaveFileChangeToEpisode(base::Context::Background(), "main", change);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }
};

// e1 wrote a.txt and b.txt; e2 then changed b.txt again; e3 changed a.txt
// twice and c.txt once, and e4 changed both after it.
class ExchangeQueriesTest : public ExchangeTest {
 protected:
  // The order of the saves decides which exchange is the latest for a file: e4 for a.txt and
  // c.txt, e2 for b.txt. Exchanges e1 and e3 are the latest of none, which is what forces their
  // lookups back to the older history.
  void SetUp() override {
    ExchangeTest::SetUp();
    a_ = Save(Change("a.txt", "a1", "e1", 10));
    b_ = Save(Change("b.txt", "b1", "e1", 20));
    // The type differs from the default "modify", so a test can tell that b.txt's type came from
    // this change and not from e1's.
    Save(Change("b.txt", "b1 b2", "e2", 30, "create"));
    Save(Change("a.txt", "a1 a3", "e3", 50));
    Save(Change("a.txt", "a1 a3 a3", "e3", 60));
    // Saved after e3's changes to a.txt but dated before them, so e3's start time of 40 has to
    // come from comparing times, not from the order of saving.
    c_ = Save(Change("c.txt", "c3", "e3", 40));
    Save(Change("a.txt", "a1 a3 a3 a4", "e4", 70));
    Save(Change("c.txt", "c3 c4", "e4", 80));
  }
  // Document ids of the three files. They are not known in advance, so the ordering test compares
  // them at run time.
  std::string a_, b_, c_;
};

// Reads exchanges that are still the latest change of some file. With a single change, e2 starts
// and ends at the same time.
TEST_F(ExchangeQueriesTest, ExchangeFoundWithItsFieldsAndEveryFileItChanged) {
  auto ex = manager_->GetExchange("main", "e2").value();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->ExchangeID, "e2");
  EXPECT_EQ(ex->SessionID, "s-e2");
  EXPECT_EQ(ex->AgentType, "claude");
  EXPECT_EQ(ex->ActorHost, "host");
  EXPECT_EQ(ex->ActorUsername, "ann");
  EXPECT_EQ(ex->UserPrompt, "prompt of e2");
  EXPECT_EQ(ex->AgentReply, "reply of e2");
  EXPECT_EQ(ex->StartTime, At(30));
  EXPECT_EQ(ex->EndTime, At(30));
  EXPECT_EQ(ex->FileCount, 1);

  // e4 is the latest exchange of two files.
  EXPECT_EQ(manager_->GetExchange("main", "e4").value()->FileCount, 2);
}

TEST_F(ExchangeQueriesTest, ExchangeOnlyInOlderChangesIsRebuiltFromTheHistories) {
  auto ex = manager_->GetExchange("main", "e3").value();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->ExchangeID, "e3");
  EXPECT_EQ(ex->SessionID, "s-e3");
  EXPECT_EQ(ex->UserPrompt, "prompt of e3");
  // Counts files, not changes: e3 made three changes, but two of them were to a.txt.
  EXPECT_EQ(ex->FileCount, 2);
  EXPECT_EQ(ex->StartTime, At(40));  // the earliest of its changes
  // The rebuilt record has no end time, although e3's last change is at 60. Code that reads an
  // exchange has to cope with a zero end.
  EXPECT_TRUE(base::IsZero(ex->EndTime));

  for (std::string id : {"nope", ""}) {
    // An unknown or empty id is a successful call with no exchange in it, not an error, so the
    // result and the optional inside it are checked separately.
    auto none = manager_->GetExchange("main", id);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none) << id;
  }
}

// The batched read answers each id exactly as the single read does, both for
// exchanges the engine finds and for ones rebuilt from older history.
TEST_F(ExchangeQueriesTest, BatchedReadMatchesTheSingleReadForEveryId) {
  // Mixes exchanges that are some file's latest (e4, e2), ones found only in older history (e1,
  // e3), two ids that match nothing, and a repeat of e3.
  const std::vector<std::string> ids = {"e4", "e1", "e3", "e2", "nope", "", "e3"};
  auto batch = manager_->GetExchanges("main", ids);
  ASSERT_TRUE(batch) << batch.error().message();
  // Seven ids less the two that match nothing and the one repeat leave four entries.
  EXPECT_EQ(batch->size(), 4u);
  for (const auto& id : ids) {
    auto single = manager_->GetExchange("main", id).value();
    auto it = batch->find(id);
    // An id without an exchange must be absent from the map, not present with an empty record. The
    // check is fatal because the iterator is dereferenced below.
    ASSERT_EQ(single.has_value(), it != batch->end()) << id;
    if (!single) continue;
    const Exchange& b = it->second;
    EXPECT_EQ(b.ExchangeID, single->ExchangeID) << id;
    EXPECT_EQ(b.SessionID, single->SessionID) << id;
    EXPECT_EQ(b.AgentType, single->AgentType) << id;
    EXPECT_EQ(b.ActorHost, single->ActorHost) << id;
    EXPECT_EQ(b.ActorUsername, single->ActorUsername) << id;
    EXPECT_EQ(b.UserPrompt, single->UserPrompt) << id;
    EXPECT_EQ(b.AgentReply, single->AgentReply) << id;
    EXPECT_EQ(b.StartTime, single->StartTime) << id;
    EXPECT_EQ(b.EndTime, single->EndTime) << id;
    EXPECT_EQ(b.FileCount, single->FileCount) << id;
  }
  EXPECT_THAT(manager_->GetExchanges("main", {}).value(), IsEmpty());
}

TEST_F(ExchangeQueriesTest, FilesOfAnExchangeIncludeOnesFoundInOlderHistory) {
  auto files = manager_->GetExchangeFiles("main", "e1").value();
  std::map<std::string, FileChange> by_path;
  for (const auto& f : files) by_path[f.FilePath] = f;
  ASSERT_EQ(by_path.size(), 2u);
  // Checked beside the map's size, because the map alone would hide a file that was listed twice.
  ASSERT_EQ(files.size(), 2u);
  // Which file comes first depends on the ids given when the files were saved, so the expectation
  // is worked out from them.
  EXPECT_EQ(files[0].FilePath, a_ < b_ ? "a.txt" : "b.txt");  // in document id order
  for (const auto& f : files) EXPECT_EQ(f.ExchangeID, "e1");
  // a.txt's and b.txt's latest changes came from other exchanges: their
  // latest type and time are given.
  EXPECT_EQ(by_path["b.txt"].ChangeType, "create");
  // The time of e2's change, though the record carries the id e1 that was asked for. In the same
  // way a.txt shows 70, the time of e4's change.
  EXPECT_EQ(by_path["b.txt"].Timestamp, At(30));
  EXPECT_EQ(by_path["a.txt"].Timestamp, At(70));

  EXPECT_THAT(manager_->GetExchangeFiles("main", "nope").value(), IsEmpty());
}

// Asks for contents at an exchange, for current contents and for a path that was never saved, all
// in one call. The answers come back one per request and in the same order, with misses kept in
// place as entries that are not found.
TEST_F(ExchangeQueriesTest, ContentsAtExchanges) {
  auto contents = manager_
                      ->GetMultipleFileContents("main", {{"a.txt", "e3"},
                                                         {"a.txt", "e2"},
                                                         {"c.txt", ""},
                                                         {"unmapped.txt", "e1"},
                                                         {"unmapped.txt", ""}})
                      .value();
  ASSERT_EQ(contents.size(), 5u);
  // Folds a result into one string, so that a single comparison covers path, exchange, content and
  // the found flag, and a failure prints them together.
  auto seen = [](const FileContent& c) {
    return c.FilePath + "@" + c.ExchangeID + "=" + c.Content + (c.Found ? "" : " (not found)");
  };
  std::vector<std::string> got;
  for (const auto& c : contents) got.push_back(seen(c));
  // a.txt already held "a1" when e2 ran, but e2 did not change it, so the answer is not found and
  // no earlier content is put in its place.
  EXPECT_THAT(got, ElementsAre("a.txt@e3=a1 a3 a3",  // after its second change
                               "a.txt@e2= (not found)", "c.txt@=c3 c4",
                               "unmapped.txt@e1= (not found)", "unmapped.txt@= (not found)"));
}

TEST_F(ExchangeTest, RenameMovesTheMappingAndRecordsThePathInTheDocument) {
  std::string id = Save(Change("src/old.txt", "abc", "e1", 10));
  ASSERT_TRUE(manager_->UpdateFileMapping("main", "src/old.txt", "src/new.txt", id));

  EXPECT_EQ(manager_->GetDocumentIDForFileInEpisode("main", "src/new.txt").value(), id);
  // The old path no longer maps to a document, and asking for it succeeds with an empty id.
  EXPECT_EQ(manager_->GetDocumentIDForFileInEpisode("main", "src/old.txt").value(), "");
  auto mapping = manager_->GetBridge()->GetFileMapping("main");
  EXPECT_THAT(mapping->GetPreviousPaths(id), ElementsAre("src/old.txt"));

  // The document's new path is in the store, not left pending in memory.
  automerge::AutomergeEngine fresh(root_ + "/.quirn");
  // A second engine over the same folder has none of the first one's memory, so the path read here
  // must have been written to disk.
  auto locked = fresh.GetOrLoadDocLocked("main", id).value();
  EXPECT_EQ(locked.doc->GetString(automerge::ffi::kRoot, "filePath").first, "src/new.txt");
  EXPECT_EQ(manager_->ListDocumentPaths("main").value(), std::vector<std::string>{"src/new.txt"});
}

// Makes the save fail by putting a plain file where the document's folder was. The rename must
// then report the error.
TEST_F(ExchangeTest, RenameFailsWhenTheDocumentCannotBeStored) {
  std::string id = Save(Change("a.txt", "abc", "e1", 10));
  std::filesystem::path shard =
      std::filesystem::path(automerge::DocumentPath(root_ + "/.quirn", "main", id).value())
          .parent_path();
  // The folder has to go first, since a file cannot be written at a path that a directory holds.
  std::filesystem::remove_all(shard);
  ASSERT_TRUE(base::WriteFileAtomic(shard.string(), "not a folder", 0600));

  auto st = manager_->UpdateFileMapping("main", "a.txt", "b.txt", id);
  ASSERT_FALSE(st);
  // Matches just the prefix, because the rest of the message comes from the failed save.
  EXPECT_THAT(st.error().message(),
              StartsWith("failed to update file mapping: update_file_mapping: save document: "));
}

// A missing document gives an error that names its id, unlike a missing exchange, which gives an
// empty result. The second half shows the same call succeeding for a saved file.
TEST_F(ExchangeTest, DocumentByIDOfAMissingDocument) {
  auto doc = manager_->GetDocumentByID("main", "missing");
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().message(),
              StartsWith("get document missing failed: failed to load document: "));

  std::string id = Save(Change("a.txt", "abc", "e1", 10));
  auto found = manager_->GetDocumentByID("main", id).value();
  EXPECT_EQ(automerge::GetText(found, "content"), "abc");
  EXPECT_EQ(manager_->ListDocumentIDs("main").value(), std::vector<std::string>{id});
}

// A bridge that answers each operation with a canned result and records the
// operations called.
class FakeBridge final : public BridgeClient {
 public:
  // The transparent comparator lets Call look up a string_view without building a string. An
  // operation with no entry here fails, so a test has to list what it expects.
  std::map<std::string, Result<ValueMap>, std::less<>> answers;
  std::vector<std::string> calls;

  // Records the name before the lookup, so calls without a canned answer are logged too. The
  // parameters are ignored.
  Result<ValueMap> Call(std::string_view method, const ValueMap&) override {
    calls.emplace_back(method);
    auto it = answers.find(method);
    if (it == answers.end()) return Fail("unexpected call");
    return it->second;
  }
  // Goes through Call so that both entry points share the answers and the log.
  Result<ValueMap> CallContext(const base::Context&, std::string_view method,
                               const ValueMap& params) override {
    return Call(method, params);
  }
  Status FlushEpisodeDocuments(const std::string&) override { return Ok(); }
  Status Shutdown() override { return Ok(); }
};

class FakeBridgeTest : public ::testing::Test {
 protected:
  // The raw pointer is taken before the bridge is moved into the manager, so tests can still set
  // answers and read the log. It must not be used once the manager is gone.
  FakeBridgeTest() {
    auto bridge = std::make_unique<FakeBridge>();
    bridge_ = bridge.get();
    manager_ = std::make_unique<Manager>(std::move(bridge), nullptr, "/nonexistent-project");
  }
  FakeBridge* bridge_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(FakeBridgeTest, NoRequestsMakeNoEngineCall) {
  EXPECT_THAT(manager_->GetMultipleFileContents("main", {}).value(), IsEmpty());
  // Shows that the empty result was given without asking the bridge, not merely that an empty
  // answer came back.
  EXPECT_THAT(bridge_->calls, IsEmpty());
}

TEST_F(FakeBridgeTest, AnswersOfTheEngineAreReadByType) {
  // Fields of the wrong kind and times that cannot be parsed are left at their zero values without
  // failing the read. The count 2.9 loses its fraction and becomes 2.
  bridge_->answers["get_exchange"] =
      ValueMap{{"exchange", ValueMap{{"exchangeId", "e1"},
                                     {"sessionId", int64_t{7}},  // not a text: left empty
                                     {"startTime", "2024-05-01T10:00:00.5Z"},
                                     {"endTime", "yesterday"},
                                     {"fileCount", 2.9}}}};
  auto ex = manager_->GetExchange("main", "e1").value();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->SessionID, "");
  EXPECT_EQ(ex->StartTime, base::ParseRFC3339("2024-05-01T10:00:00.5Z").value());
  EXPECT_TRUE(base::IsZero(ex->EndTime));
  EXPECT_EQ(ex->FileCount, 2);
  // Counts out of range are held to it rather than cast.
  for (auto [count, want] : {std::pair{1e300, std::numeric_limits<int64_t>::max()},
                             std::pair{-1e300, std::numeric_limits<int64_t>::min()}}) {
    bridge_->answers["get_exchange"] =
        ValueMap{{"exchange", ValueMap{{"exchangeId", "e1"}, {"fileCount", count}}}};
    EXPECT_EQ(manager_->GetExchange("main", "e1").value()->FileCount, want) << count;
  }

  // The plain text entry is dropped, which leaves two of three. The found flag must be a real
  // boolean, so "yes" counts as false.
  bridge_->answers["get_multiple_file_contents"] = ValueMap{
      {"files", ValueList{Value("skipped"), ValueMap{{"filePath", "a.txt"}, {"found", "yes"}},
                          ValueMap{{"filePath", "b.txt"}, {"found", true}}}}};
  auto contents = manager_->GetMultipleFileContents("main", {{"a.txt", "e1"}}).value();
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_FALSE(contents[0].Found);
  EXPECT_TRUE(contents[1].Found);

  // The answer names no exchange, so the id in the result comes from the request. An empty
  // timestamp reads as the zero time.
  bridge_->answers["get_exchange_files"] =
      ValueMap{{"files", ValueList{ValueMap{{"filePath", "a.txt"}, {"timestamp", ""}}}}};
  auto files = manager_->GetExchangeFiles("main", "e1").value();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].ExchangeID, "e1");
  EXPECT_TRUE(base::IsZero(files[0].Timestamp));
}

TEST_F(FakeBridgeTest, DocumentByIDFailures) {
  struct Case {
    ValueMap answer;
    std::string error;
  };
  // An "ok" status still needs a document that is a map, so both a missing one and a text are
  // refused. An error status with no error text is printed as <nil>.
  const std::vector<Case> cases = {
      {{{"status", "ok"}}, "document payload missing for d1"},
      {{{"status", "ok"}, {"document", "text"}}, "document payload missing for d1"},
      {{{"status", "error"}, {"error", "failed to load document: gone"}},
       "get document d1 failed: failed to load document: gone"},
      {{{"status", "error"}}, "get document d1 failed: <nil>"},
  };
  for (const auto& c : cases) {
    bridge_->answers["get_document_by_id"] = c.answer;
    auto doc = manager_->GetDocumentByID("main", "d1");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), c.error);
  }
  // A call that fails outright is worded differently from an answer whose status is "error": it
  // has no "failed" after the id.
  bridge_->answers["get_document_by_id"] = Fail("boom");
  EXPECT_EQ(manager_->GetDocumentByID("main", "d1").error().message(), "get document d1: boom");
}

TEST_F(FakeBridgeTest, EngineErrorsAreWrapped) {
  for (const char* op : {"list_documents", "update_file_mapping", "get_exchange",
                         "get_exchange_files", "get_multiple_file_contents"}) {
    bridge_->answers[op] = Fail("boom");
  }
  EXPECT_EQ(manager_->ListDocumentPaths("main").error().message(),
            "failed to list documents: boom");
  EXPECT_EQ(manager_->ListDocumentIDs("main").error().message(), "failed to list documents: boom");
  EXPECT_EQ(manager_->UpdateFileMapping("main", "a", "b", "d").error().message(),
            "failed to update file mapping: boom");
  EXPECT_EQ(manager_->GetExchange("main", "e").error().message(), "failed to get exchange: boom");
  EXPECT_EQ(manager_->GetExchangeFiles("main", "e").error().message(),
            "failed to get exchange files: boom");
  EXPECT_EQ(manager_->GetMultipleFileContents("main", {{"a", "e"}}).error().message(),
            "failed to get multiple file contents: boom");

  // An empty answer is rebuilt from the histories, whose listing fails here.
  bridge_->answers["get_exchange"] = ValueMap{};
  // The loop above left list_documents failing, so both fallbacks stop at the listing. The
  // messages carry two prefixes, the fallback's own and the listing's.
  bridge_->answers["get_exchange_files"] = ValueMap{{"files", ValueList{}}};
  EXPECT_EQ(manager_->GetExchange("main", "e").error().message(),
            "list documents: failed to list documents: boom");
  EXPECT_EQ(manager_->GetExchangeFiles("main", "e").error().message(),
            "list documents: failed to list documents: boom");
}

}  // namespace
}  // namespace quirn::crdt
