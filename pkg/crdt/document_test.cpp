#include "pkg/crdt/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/automerge/engine_test_fixture.h"
#include "pkg/automerge/log_capture_for_test.h"
#include "pkg/automerge/save_file_change.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/uuid.h"
#include "pkg/blob/blob.h"
#include "pkg/crdt/manager_test_fixture.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::crdt {
namespace {

using base::json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// RFC 3339 in UTC with an optional fraction whose trailing zeros are dropped.
constexpr const char* kTimeRegex =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?Z";

// One outbox row, parsed and unparsed. The raw text is kept because key order, spacing and
// escaping are lost once the payload is parsed, and a test compares them byte for byte.
struct Event {
  std::string topic;
  std::string type;
  Json payload;
  std::string raw;
};

using automerge::testing::MarkSpan;

// A complete, valid change that tests then bend one field at a time. The timestamp is fixed, so
// anything derived from it is repeatable, and OldFilePath and BlobRef stay empty because they
// alter what a save sends or does.
FileChange Change(std::string path, std::string content, std::string exchange) {
  FileChange c;
  c.FilePath = std::move(path);
  c.Content = std::move(content);
  c.ExchangeID = std::move(exchange);
  c.ChangeType = "modify";
  c.Timestamp = base::FromUnixSeconds(1700000000);
  c.SessionID = "s1";
  c.AgentType = "claude";
  c.AgentModel = "m1";
  c.ActorHost = "host";
  c.ActorUsername = "ann";
  c.Source = "watcher";
  c.MessageID = "msg-1";
  return c;
}

// A manager with a real engine over a temporary project, and a real outbox
// store (not started, so every queued message stays in its table).
class ManagerTest : public testing::ManagerTestFixture {
 protected:
  // The prefix is handed to the base fixture, which supplies the root_ and manager_ used below.
  ManagerTest() : ManagerTestFixture("crdt-manager-") {}
  void SetUp() override {
    ManagerTestFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before root_ is used to create a journal.
    if (HasFatalFailure()) return;
    journal_ = journal::NewSQLiteJournal(root_ + "/journal.db").value();
    store_ = outbox::NewStore(journal_->DB(), nullptr, {}).value();
  }
  void TearDown() override {
    // The manager goes first because it may share ownership of the store, and the store goes
    // before the journal whose database it was built on. With the manager still alive,
    // store_.reset() would drop one reference and leave the store running on a closing journal.
    CloseManager();
    store_.reset();
    journal_.reset();
    ManagerTestFixture::TearDown();
  }

  // Reads the queue back in insertion order, by id. Each row arrives as one line of topic, type
  // and payload joined by bars. This relies on JSON escaping line breaks inside strings, so a
  // newline can only separate rows.
  std::vector<Event> Events() {
    std::vector<Event> out;
    std::string rows = sqlite::testing::QueryText(
        *journal_->DB(),
        "SELECT topic || '|' || type || '|' || payload FROM outbox_messages "
        "ORDER BY id");
    // Without this return the loop below would yield one empty line for an empty table, and
    // parsing it as JSON would fail.
    if (rows.empty()) return out;
    std::vector<std::string> lines;
    // The bound is inclusive, and the last line ends the loop by moving past the size: for "a\nb"
    // (size 3) the position goes 0, 2, 4.
    for (size_t at = 0; at <= rows.size();) {
      size_t end = rows.find('\n', at);
      if (end == std::string::npos) end = rows.size();
      lines.push_back(rows.substr(at, end - at));
      at = end + 1;
    }
    for (const auto& line : lines) {
      // Splitting stops at the second bar, so bars inside the payload stay part of it.
      auto first = line.find('|');
      auto second = line.find('|', first + 1);
      Event e{line.substr(0, first),
              line.substr(first + 1, second - first - 1),
              {},
              line.substr(second + 1)};
      e.payload = base::json::Parse(e.raw).value();
      out.push_back(std::move(e));
    }
    return out;
  }

  // Failure is recorded without stopping the test, and the empty id returned then lets the caller
  // carry on or assert on it.
  std::string Save(const FileChange& change) {
    auto id = manager_->SaveFileChangeToEpisode(base::Context::Background(), "main", change);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }

  // Asks for the document in "main", the episode Save writes to. Callers let the result go before
  // the next save: the one-line helpers drop it with the expression, the others at the end of
  // their scope.
  automerge::LockedDoc Doc(const std::string& id) {
    return manager_->GetBridge()->GetOrLoadDocLocked("main", id).value();
  }
  std::string Root(const std::string& id, std::string_view key) {
    return Doc(id).doc->GetString(automerge::ffi::kRoot, key).first;
  }
  std::string Content(const std::string& id) {
    auto locked = Doc(id);
    auto [obj, ok] = locked.doc->GetObjID(automerge::ffi::kRoot, "content");
    return ok ? locked.doc->Text(obj).value() : "<none>";
  }
  std::vector<MarkSpan> Marks(const std::string& id) {
    auto locked = Doc(id);
    return automerge::testing::ProvenanceMarks(*locked.doc);
  }
  size_t HistorySize(const std::string& id) { return Doc(id).doc->History(0, 1000).value().size(); }

  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<outbox::Store> store_;
};

// Follows one successful save through its three events and pins their order, their complete key
// sets and the values they share.
TEST_F(ManagerTest, SuccessfulSaveQueuesStartedCompletedChangedWithExactPayloads) {
  manager_->SetOutboxStore(store_);
  std::vector<std::string> synced;
  // Starts at a count this save cannot reach, so a callback that did not run is not mistaken for
  // one that saw the right number of events.
  size_t events_at_sync = 99;
  manager_->SetOnFileChangeSync([&](const std::string& episode, const std::string& id) {
    synced.push_back(episode + "/" + id);
    events_at_sync = Events().size();
  });

  // The angle brackets and the ampersand are there for the escaping check below. The padded,
  // capitalised change type shows that events carry the normalised "create".
  auto change = Change("src/a<b>.txt", "abc", "ex&1");
  change.ChangeType = " Create ";
  std::string id = Save(change);
  ASSERT_FALSE(id.empty());
  EXPECT_THAT(synced, ElementsAre("main/" + id));
  EXPECT_EQ(events_at_sync, 1u);  // the callback runs before "completed" is queued

  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    // Compact, keys sorted, <>& escaped.
    EXPECT_EQ(base::json::Encode(e.payload), e.raw);
    EXPECT_EQ(e.raw.find('<'), std::string::npos) << e.raw;
  }
  const Json& started = events[0].payload;
  const Json& completed = events[1].payload;
  const Json& changed = events[2].payload;
  EXPECT_EQ(events[0].topic + "/" + events[0].type, "crdt.save/started");
  EXPECT_EQ(events[1].topic + "/" + events[1].type, "crdt.save/completed");
  EXPECT_EQ(events[2].topic + "/" + events[2].type, "crdt.document/changed");

  std::string job = started["jobId"];
  EXPECT_TRUE(base::IsValidUuid(job)) << job;
  // The job id is random and the time comes from the clock, so both are taken from the event
  // itself. Comparing whole objects still catches a missing or extra key, and the time's format is
  // checked separately.
  EXPECT_EQ(started, (Json{{"jobId", job},
                           {"episode", "main"},
                           {"filePath", "src/a<b>.txt"},
                           {"changeType", "create"},
                           {"exchangeId", "ex&1"},
                           {"startedAt", started["startedAt"]}}));
  EXPECT_THAT(started["startedAt"].get<std::string>(), MatchesRegex(kTimeRegex));

  ASSERT_TRUE(completed["durationMs"].is_number_integer()) << completed;
  EXPECT_EQ(completed, (Json{{"jobId", job},
                             {"episode", "main"},
                             {"filePath", "src/a<b>.txt"},
                             {"changeType", "create"},
                             {"exchangeId", "ex&1"},
                             {"completedAt", completed["completedAt"]},
                             {"durationMs", completed["durationMs"]}}));
  EXPECT_THAT(completed["completedAt"].get<std::string>(), MatchesRegex(kTimeRegex));
  // completedAt is the start time plus the elapsed time that durationMs counts.
  auto start = base::ParseRFC3339(started["startedAt"].get<std::string>()).value();
  auto done = base::ParseRFC3339(completed["completedAt"].get<std::string>()).value();
  // The cast drops the part below a millisecond, so an elapsed 12.7 ms must be reported as 12.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(done - start).count(),
            completed["durationMs"].get<int64_t>());

  // The document event has no job id. Its time equals the completion time exactly, so both events
  // must be built from one clock reading.
  EXPECT_EQ(changed, (Json{{"episode", "main"},
                           {"filePath", "src/a<b>.txt"},
                           {"documentId", id},
                           {"exchangeId", "ex&1"},
                           {"changeType", "create"},
                           {"changedAt", completed["completedAt"]},
                           {"source", "watcher"}}));
}

// The empty episode is passed through to the engine and refused there, not replaced by the active
// one. That makes it a failure after "started" was queued, unlike a bad path, which queues
// nothing.
TEST_F(ManagerTest, FailedSaveQueuesStartedThenFailedWithTheSameJob) {
  manager_->SetOutboxStore(store_);
  bool synced = false;
  manager_->SetOnFileChangeSync([&](const std::string&, const std::string&) { synced = true; });

  auto change = Change("a.txt", "abc", "ex1");
  change.ChangeType = "";
  auto r = manager_->SaveFileChangeToEpisode(base::Context::Background(), "", change);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to save file change: save_file_change: missing episodeName or filePath");
  EXPECT_FALSE(synced);

  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "started");
  EXPECT_EQ(events[1].topic + "/" + events[1].type, "crdt.save/failed");
  const Json& started = events[0].payload;
  const Json& failed = events[1].payload;
  // An empty change type is announced as "modify". The failure event repeats the start time, has
  // no duration, and carries the same text the caller gets as its error.
  EXPECT_EQ(failed, (Json{{"jobId", started["jobId"]},
                          {"episode", ""},
                          {"filePath", "a.txt"},
                          {"changeType", "modify"},
                          {"exchangeId", "ex1"},
                          {"startedAt", started["startedAt"]},
                          {"failedAt", failed["failedAt"]},
                          {"error", r.error().message()}}));
  EXPECT_THAT(failed["failedAt"].get<std::string>(), MatchesRegex(kTimeRegex));
}

// The first save queues nothing, the second adds three events, and the third, after the store is
// taken away, leaves the count at three. Saves succeed with or without a store.
TEST_F(ManagerTest, EventsOnlyWhileAStoreIsSet) {
  EXPECT_FALSE(Save(Change("a.txt", "a", "ex1")).empty());
  manager_->SetOutboxStore(store_);
  Save(Change("a.txt", "ab", "ex2"));
  EXPECT_EQ(Events().size(), 3u);
  manager_->SetOutboxStore(nullptr);
  EXPECT_TRUE(manager_->SaveFileChange(Change("a.txt", "abc", "ex3")));
  EXPECT_EQ(Events().size(), 3u);
}

// Covers paths that climb out of the project, name the project root itself, are blank or are
// absolute. Both trimming and resolving must come before the check: "a/../../x" looks harmless
// until "a/.." cancels out and "../x" remains.
TEST_F(ManagerTest, PathsOutsideTheProjectAreRefusedBeforeAnything) {
  manager_->SetOutboxStore(store_);
  for (const char* path :
       {"../x", "a/../../x", "  ..  ", "", " \t", ".", "./", "/etc/hosts", " /tmp/x", "//x"}) {
    auto r = manager_->SaveFileChangeToEpisode(base::Context::Background(), "main",
                                               Change(path, "abc", "ex1"));
    ASSERT_FALSE(r) << path;
    // The message quotes the path as it was passed, blanks included, so the caller can recognise
    // its own input.
    EXPECT_EQ(r.error().message(),
              "crdt: invalid filePath " + base::Quote(path) + " for exchange ex1");
  }
  EXPECT_THAT(Events(), IsEmpty());
  // A scan that fails, for instance because there is no such directory, counts as an empty list
  // here.
  EXPECT_THAT(
      automerge::ScanDocumentIDs(root_ + "/.quirn", "main").value_or(std::vector<std::string>{}),
      IsEmpty());
}

// Surrounding whitespace, doubled slashes, "." and ".." steps and a trailing slash all disappear
// from the mapping key and from the document's own filePath.
TEST_F(ManagerTest, AcceptedPathsAreRecordedCleaned) {
  manager_->SetOutboxStore(store_);
  struct Case {
    const char* passed;
    const char* stored;
  };
  for (const Case& c : {Case{"a/../b.txt", "b.txt"}, Case{" src//c.txt\n", "src/c.txt"},
                        Case{"./d/./e.txt/", "d/e.txt"}}) {
    std::string id = Save(Change(c.passed, "abc", "ex1"));
    // This lookup takes no episode, so it also depends on the active episode being "main", where
    // Save writes.
    EXPECT_EQ(manager_->GetDocumentIDForFile(c.stored).value(), id) << c.passed;
    EXPECT_EQ(Root(id, "filePath"), c.stored);
    // The events name the path as the caller gave it.
    EXPECT_EQ(Events().back().payload["filePath"], c.passed);
  }
}

TEST(SaveTimeLimitTest, GrowsWithStartedBlocksUpToTheCap) {
  struct Case {
    size_t bytes;
    std::chrono::seconds limit;
  };
  // One byte past 128 KiB starts a second block, giving 45 + 2 * 15 = 75 s. Sixteen blocks give
  // 285 s, and the seventeenth reaches exactly 300 s, the cap. SIZE_MAX guards the rounding:
  // adding 131071 before dividing would wrap around to no blocks at all and yield 45 s.
  for (const Case& c :
       {Case{0, 45s}, Case{1, 60s}, Case{131072, 60s}, Case{131073, 75s}, Case{2097152, 285s},
        Case{2097153, 300s}, Case{50u << 20, 300s}, Case{SIZE_MAX, 300s}}) {
    EXPECT_EQ(Manager::SaveTimeLimit(c.bytes), c.limit) << c.bytes;
  }
}

// The save limit the manager sets must not hide the state of the caller's own context. A zero
// timeout has expired by the time the save starts, and the two endings keep distinct messages.
TEST_F(ManagerTest, AnEndedContextStopsTheSave) {
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [expired, release] = base::WithTimeout(base::Context::Background(), 0s);
  struct Case {
    base::Context ctx;
    const char* error;
  };
  for (const Case& c : {Case{cancelled,
                             "failed to save file change: save_file_change: context "
                             "canceled"},
                        Case{expired,
                             "failed to save file change: save_file_change: context "
                             "deadline exceeded"}}) {
    auto r = manager_->SaveFileChangeToEpisode(c.ctx, "main", Change("a.txt", "abc", "ex1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  release();
  // Neither attempt left a mapping behind. An unmapped path is a success with an empty id, not an
  // error.
  EXPECT_EQ(manager_->GetDocumentIDForFile("a.txt").value(), "");
}

// Marks record which exchange inserted each stretch of text, as start and exclusive end.
TEST_F(ManagerTest, RecordsTextChangesWithTheirInsertedRangesMarked) {
  std::string id = Save(Change("a.txt", "abc", "ex1"));
  // The file is looked for right after the save, with no flush in between.
  auto stored = automerge::DocumentPath(root_ + "/.quirn", "main", id).value();
  EXPECT_TRUE(stored.starts_with(root_ + "/.quirn/episodes/main/crdt-storage/")) << stored;
  EXPECT_TRUE(base::FileExists(stored));
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 3, "ex1"}));

  // The new content is compared with the stored text, so the unchanged "abc" stays with ex1 and
  // the appended "def" alone goes to ex2.
  EXPECT_EQ(Save(Change("a.txt", "abcdef", "ex2")), id);
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 3, "ex1"}, MarkSpan{3, 6, "ex2"}));

  // A replacement marks what it inserted and nothing else.
  Save(Change("a.txt", "abXYef", "ex3"));
  // Replacing "cd" by "XY" takes one character from each older span: ex1 shrinks from 0-3 to 0-2,
  // and ex2 keeps "ef" at 4-6.
  EXPECT_EQ(Content(id), "abXYef");
  EXPECT_THAT(Marks(id),
              ElementsAre(MarkSpan{0, 2, "ex1"}, MarkSpan{2, 4, "ex3"}, MarkSpan{4, 6, "ex2"}));

  // Positions count characters, not UTF-8 bytes: "héllo" is six bytes long but ends at 5, and the
  // longer text is thirteen bytes but ends at 11.
  std::string u = Save(Change("u.txt", "héllo", "ex4"));
  Save(Change("u.txt", "héllo wörld", "ex5"));
  EXPECT_THAT(Marks(u), ElementsAre(MarkSpan{0, 5, "ex4"}, MarkSpan{5, 11, "ex5"}));
}

TEST_F(ManagerTest, BinaryContentIsRecordedAsABlobChange) {
  std::string id = Save(Change("img.bin", "text", "ex1"));

  // A blob reference alone makes the change a blob change, even with empty content and size zero,
  // and it is stored as given.
  auto explicit_blob = Change("img.bin", "", "ex2");
  explicit_blob.BlobRef = "sha256-given";
  explicit_blob.BlobSize = 0;
  Save(explicit_blob);
  EXPECT_EQ(Root(id, "docType"), "blob");
  EXPECT_EQ(Root(id, "blobRef"), "sha256-given");

  // Content the text cannot hold: a NUL byte (past the sniffed prefix too)
  // or bytes that are not UTF-8.
  for (std::string content :
       {std::string("ab\0cd", 5), std::string(9000, 'a') + '\0', std::string("\xff\xfe")}) {
    // Here no reference is given, so the manager's side has to derive both the reference and the
    // size from the bytes.
    Save(Change("img.bin", content, "ex3"));
    EXPECT_EQ(Root(id, "docType"), "blob");
    EXPECT_EQ(Root(id, "blobRef"), blob::ComputeBlobRef(content));
    EXPECT_EQ(Doc(id).doc->GetInt(automerge::ffi::kRoot, "blobSize").first,
              static_cast<int64_t>(content.size()));
    // A blob change leaves the last text in the document untouched; docType tells which of the two
    // is current.
    EXPECT_EQ(Content(id), "text");
  }

  // Saving text again switches the document back to text under the same id.
  Save(Change("img.bin", "text again", "ex4"));
  EXPECT_EQ(Root(id, "docType"), "text");
  EXPECT_EQ(Content(id), "text again");
}

TEST_F(ManagerTest, DeleteRenameAndANewFileAtTheOldPath) {
  std::string id = Save(Change("a.txt", "abc", "ex1"));
  auto del = Change("a.txt", "", "ex2");
  // " Remove" must be understood as a delete despite the blank, the capital and the other word.
  del.ChangeType = " Remove";
  // deletedAt is taken from the change's own time, not from the clock: 1767366305 is
  // 2026-01-02T15:05:05Z.
  del.Timestamp = base::FromUnixSeconds(1767366305);
  Save(del);
  EXPECT_EQ(Root(id, "deletedAt"), "2026-01-02T15:05:05Z");
  // A later save of the same path brings the file back in the same document and clears the
  // deletion time.
  Save(Change("a.txt", "abc", "ex3"));
  EXPECT_EQ(Root(id, "deletedAt"), "");

  // a.txt renamed to b.txt.
  auto mapping = manager_->GetBridge()->GetFileMapping("main");
  // The new path is mapped before the save, so the save finds the existing document under b.txt
  // instead of creating one. The save then records the old path and, as checked below, a.txt no
  // longer resolves.
  mapping->Set("b.txt", id);
  auto renamed = Change("b.txt", "abc", "ex4");
  renamed.OldFilePath = "a.txt";
  renamed.ChangeType = "rename";
  EXPECT_EQ(Save(renamed), id);
  EXPECT_EQ(Root(id, "oldFilePath"), "a.txt");
  EXPECT_EQ(manager_->GetDocumentIDForFile("a.txt").value(), "");

  // The old name's late delete is settled by the alias; a new file there is
  // a document of its own.
  auto late_delete = Change("a.txt", "", "ex5");
  late_delete.ChangeType = "delete";
  // The delete returns the renamed document's id but writes nothing to it: the last exchange is
  // still ex4, and b.txt is not deleted by a late event for its old name.
  EXPECT_EQ(Save(late_delete), id);
  EXPECT_EQ(Root(id, "lastExchangeId"), "ex4");
  std::string fresh = Save(Change("a.txt", "new file", "ex6"));
  EXPECT_NE(fresh, id);
  EXPECT_EQ(manager_->GetDocumentIDForFile("a.txt").value(), fresh);
  EXPECT_EQ(manager_->GetDocumentIDForFile("b.txt").value(), id);
  EXPECT_EQ(Content(id), "abc");
  // The whole text belongs to ex6, so no text or attribution was carried over from the document
  // that used to live at this path.
  EXPECT_THAT(Marks(fresh), ElementsAre(MarkSpan{0, 8, "ex6"}));
}

// Checks that a save failing halfway is undone both in memory and on disk.
TEST_F(ManagerTest, FailedSaveLeavesNothingPending) {
  std::string id = Save(Change("a.txt", "abc", "ex1"));
  {
    // A content that is no text (as a peer could write it) makes the next
    // save fail after its root writes.
    auto locked = Doc(id);
    ASSERT_TRUE(locked.doc->PutObjectMap(automerge::ffi::kRoot, "content"));
    // The damage is committed and stored before the history is counted. It is therefore part of
    // the baseline, and any growth afterwards would come from the failed save.
    ASSERT_TRUE(locked.doc->Commit("peer", 1));
    ASSERT_TRUE(manager_->GetBridge()->SaveDoc("main", id, *locked.doc));
  }
  size_t before = HistorySize(id);
  auto r = manager_->SaveFileChangeToEpisode(base::Context::Background(), "main",
                                             Change("a.txt", "abcd", "ex2"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("failed to save file change: save_file_change: "
                                      "set content: "))
      << r.error().message();
  // An unchanged history rules out a commit, and the old exchange id shows that the root writes
  // made before the failure were rolled back.
  EXPECT_EQ(HistorySize(id), before);
  EXPECT_EQ(Root(id, "lastExchangeId"), "ex1");

  // Nothing of the failed save reaches the store with a later flush either.
  ASSERT_TRUE(manager_->FlushEpisodeDocuments("main"));
  ASSERT_TRUE(manager_->Shutdown());
  // A second manager over the same directory has to load the document from storage, so these
  // checks see what was written and not what the first engine held in memory.
  manager_ = NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
  EXPECT_EQ(HistorySize(id), before);
  EXPECT_EQ(Root(id, "lastExchangeId"), "ex1");
}

// Stands in for the engine to see exactly what the manager sends.
class RecordingBridge final : public BridgeClient {
 public:
  // Forwards with a background context so that both entry points land in the same record; such a
  // call is logged without a deadline.
  Result<ValueMap> Call(std::string_view method, const ValueMap& params) override {
    return CallContext(base::Context::Background(), method, params);
  }
  Result<ValueMap> CallContext(const base::Context& ctx, std::string_view method,
                               const ValueMap& params) override {
    calls.push_back({std::string(method), params});
    // Pushed together with the call, so the same index in both lists describes one call.
    deadlines.push_back(ctx.Deadline());
    // Other methods get an empty map, which the manager must read as a successful answer with
    // nothing in it.
    if (method == "save_file_change") return save_result;
    return ValueMap{};
  }
  Status FlushEpisodeDocuments(const std::string&) override { return Ok(); }
  Status Shutdown() override {
    ++shutdowns;
    return Ok();
  }

  std::vector<std::pair<std::string, ValueMap>> calls;
  std::vector<std::optional<base::Context::Clock::time_point>> deadlines;
  ValueMap save_result;
  int shutdowns = 0;
};

// The manager gets no engine and a project root that is not meant to exist, so these tests depend
// on the bridge alone.
class ManagerParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bridge = std::make_unique<RecordingBridge>();
    // Taken before the move hands ownership to the manager. The pointer does not own the bridge
    // and is valid as long as manager_ lives.
    bridge_ = bridge.get();
    manager_ = std::make_shared<Manager>(std::move(bridge), nullptr, "/nonexistent");
  }
  RecordingBridge* bridge_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(ManagerParamsTest, SendsEveryFieldAndTheOptionalOnesOnlyWhenSet) {
  bridge_->save_result = {{"documentId", "doc1"}};
  auto change = Change(" x/../a.txt", "abc", "ex1");
  // The engine receives the change type untouched, while the path is sent cleaned. Normalising the
  // type for events must not leak into the parameters.
  change.ChangeType = " Create ";
  // An unset time is passed on as its negative Unix seconds and not replaced by the current time.
  change.Timestamp = base::kZeroTime;
  auto before = base::Context::Clock::now();
  ASSERT_EQ(manager_->SaveFileChangeToEpisode(base::Context::Background(), "ep", change).value(),
            "doc1");
  ASSERT_EQ(bridge_->calls.size(), 1u);
  EXPECT_EQ(bridge_->calls[0].first, "save_file_change");
  // Comparing the whole map also shows what is left out: the change has a Source, but it is not
  // sent, and neither are the old path and the blob fields while they are unset. Empty prompt and
  // reply texts are sent.
  EXPECT_EQ(bridge_->calls[0].second, (ValueMap{{"episodeName", "ep"},
                                                {"filePath", "a.txt"},
                                                {"exchangeId", "ex1"},
                                                {"changeType", " Create "},
                                                {"content", "abc"},
                                                {"sessionId", "s1"},
                                                {"agentType", "claude"},
                                                {"agentModel", "m1"},
                                                {"actorHost", "host"},
                                                {"actorUsername", "ann"},
                                                {"userPrompt", ""},
                                                {"agentReply", ""},
                                                {"timestamp", int64_t{-62135596800}},
                                                {"messageId", "msg-1"}}));
  // The call runs under the size-scaled limit (60 s for 3 bytes).
  ASSERT_TRUE(bridge_->deadlines[0].has_value());
  // The clock is read before and after the call, which brackets the deadline without depending on
  // how fast the test runs. Three bytes start one block: 45 + 15 = 60 s.
  EXPECT_GE(*bridge_->deadlines[0], before + 60s);
  EXPECT_LE(*bridge_->deadlines[0], base::Context::Clock::now() + 60s);

  change.OldFilePath = "old.txt";
  change.BlobRef = "ref";
  change.BlobSize = 0;
  ASSERT_TRUE(manager_->SaveFileChangeToEpisode(base::Context::Background(), "ep", change));
  // Refers into the recorded calls, so no further call may be made while it is in use.
  const ValueMap& sent = bridge_->calls[1].second;
  EXPECT_EQ(sent.at("oldFilePath"), Value("old.txt"));
  EXPECT_EQ(sent.at("blobRef"), Value("ref"));
  EXPECT_EQ(sent.at("blobSize"), Value(int64_t{0}));
  // The fourteen fields from above plus these three. The size is sent even when zero, because it
  // goes with the reference and not with its own value.
  EXPECT_EQ(sent.size(), 17u);
}

// save_result is left empty, so the save succeeds without naming a document. The manager then asks
// the mapping, which answers with nothing either, and the caller gets an empty id with success.
TEST_F(ManagerParamsTest, SaveWithoutADocumentIdCallsNoSync) {
  bool synced = false;
  manager_->SetOnFileChangeSync([&](const std::string&, const std::string&) { synced = true; });
  auto id = manager_->SaveFileChangeToEpisode(base::Context::Background(), "ep",
                                              Change("a.txt", "abc", "ex1"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "");
  EXPECT_FALSE(synced);
  // The id was looked up in the mapping once the save named none.
  ASSERT_EQ(bridge_->calls.size(), 2u);
  EXPECT_EQ(bridge_->calls[1].first, "get_document_id_for_file");
  EXPECT_EQ(bridge_->calls[1].second, (ValueMap{{"episodeName", "ep"}, {"filePath", "a.txt"}}));
  // GetBridge gives no engine when the bridge is not one.
  EXPECT_EQ(manager_->GetBridge(), nullptr);
}

TEST_F(ManagerTest, ActiveEpisodeAndLookups) {
  // The engine refuses an empty name; the manager keeps it all the same.
  auto st = manager_->SetActiveEpisode("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "set_active_episode: missing episodeName");
  EXPECT_EQ(manager_->GetActiveEpisode(), "");
  // With neither an argument nor an active episode, the fallback is "main".
  EXPECT_EQ(manager_->DefaultEpisode(""), "main");

  // Unreadable agent-session mappings only warn.
  automerge::AgentSessionMappings probe(root_ + "/.quirn");
  // A separate mappings object over the same storage path is used just to learn where the file for
  // ep2 belongs.
  std::string mappings = probe.GetMappingsPath("ep2");
  // The episode has not been used yet, so its directory may not exist for the write below.
  std::filesystem::create_directories(std::filesystem::path(mappings).parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(mappings, "{broken", 0644));
  {
    automerge::testing::LogCapture logs;
    ASSERT_TRUE(manager_->SetActiveEpisode("ep2"));
    EXPECT_TRUE(logs.Has(log::Level::kWarn, "Failed to load agent session mappings"));
  }
  EXPECT_EQ(manager_->GetActiveEpisode(), "ep2");

  // SaveFileChange and GetDocumentIDForFile work in the active episode.
  ASSERT_TRUE(manager_->SaveFileChange(Change("a.txt", "abc", "ex1")));
  std::string id = manager_->GetDocumentIDForFile("a.txt").value();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(manager_->GetDocumentIDForFileInEpisode("ep2", "./a.txt").value(), id);
  // Mappings are kept per episode: the same path saved in ep2 is unknown in "main".
  EXPECT_EQ(manager_->GetDocumentIDForFileInEpisode("main", "a.txt").value(), "");

  ASSERT_TRUE(manager_->Shutdown());
  // A second shutdown is allowed and succeeds.
  ASSERT_TRUE(manager_->Shutdown());
  EXPECT_EQ(manager_->GetDocumentIDForFile("a.txt").error().message(),
            "failed to get document ID: automerge: engine is shut down");
  // There is no "save_file_change:" part here, unlike errors raised inside the operation: the
  // engine refuses the call before running it.
  EXPECT_EQ(manager_->SaveFileChange(Change("a.txt", "abcd", "ex2")).error().message(),
            "failed to save file change: automerge: engine is shut down");
  // The flush error can still be matched by its kind, so callers can tell a shut-down engine from
  // a failed write without comparing texts.
  EXPECT_TRUE(manager_->FlushEpisodeDocuments("ep2").error().Is(automerge::ErrEngineShutDown));
}

}  // namespace
}  // namespace quirn::crdt
