/*
 * Runs the engine's document, rename and exchange queries through its string-named operations and
 * checks both the answers and what the engine keeps. Most tests first save a file, which creates
 * the document and maps its path, then call the operation under test with a map of parameters.
 * Afterwards they look past the answer, at the path mapping, the document's root texts and its
 * version history. Where the store itself matters, a test replaces the engine on the same folder
 * or puts a folder or plain file where the engine expects something else. The exchange tests share
 * a set-up of three documents whose changes overlap between two exchanges.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/engine_test_fixture.h"
#include "pkg/automerge/log_capture_for_test.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"

namespace quirn::automerge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Unix seconds for 2023-11-14T22:13:20Z. The expected RFC 3339 texts below are counted from it, so
// changing it means changing them too: kT0 + 10 is 22:13:30.
constexpr int64_t kT0 = 1700000000;

class EngineCrudTest : public testing::EngineTestFixture {
 protected:
  EngineCrudTest() : EngineTestFixture("automerge-crud-") {}

  // Saves one change and returns the document's id. Session and prompt are built from the exchange
  // id, so "e1" gives "s-e1" and "prompt of e1", and an answer shows which exchange it was taken
  // from.
  std::string Save(const std::string& path, const std::string& content, const std::string& exchange,
                   int64_t time = kT0, const std::string& change_type = "modify") {
    return SaveFile(path, content, exchange,
                    {{"changeType", change_type},
                     {"agentType", "claude"},
                     {"sessionId", "s-" + exchange},
                     {"actorHost", "host"},
                     {"actorUsername", "ann"},
                     {"userPrompt", "prompt of " + exchange},
                     {"agentReply", "reply"},
                     {"timestamp", time}});
  }

  // For operations expected to succeed: a failure is recorded without stopping the test, and an
  // empty map comes back. Tests that expect a failed result use engine_->Call directly, since this
  // helper would count it against them.
  ValueMap Call(std::string_view op, const ValueMap& params) {
    auto r = engine_->Call(op, params);
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().message());
    return r ? *r : ValueMap{};
  }

  // Writes a root text into the cached document, as a peer's change would.
  void PutRoot(const std::string& id, std::string_view key, std::string_view value) {
    // The change is committed to the document in memory and no store write is asked for here, so
    // tests using this must stay with the same engine.
    auto locked = engine_->GetOrLoadDocLocked("main", id).value();
    // An ASSERT in a helper returns from the helper only; the calling test carries on after the
    // recorded failure.
    ASSERT_TRUE(locked.doc->PutString(ffi::kRoot, key, value));
    ASSERT_TRUE(locked.doc->Commit("", 0));
  }

  // Makes the next store write of the document fail: its shard folder
  // becomes a plain file.
  void BreakDocumentStore(const std::string& id) {
    // The shard is the folder that directly holds the document's file, so the path is taken from
    // DocumentPath instead of being spelled out here.
    std::filesystem::path shard =
        std::filesystem::path(DocumentPath(dir_, "main", id).value()).parent_path();
    // This also deletes the stored document. The operation under test must therefore find the
    // document in the cache, which holds right after a Save, so that it gets as far as writing.
    std::filesystem::remove_all(shard);
    ASSERT_TRUE(base::WriteFileAtomic(shard.string(), "not a folder", 0600));
  }

  // Builds the list in the form the engine answers with, so a whole list can be compared at once,
  // order included.
  static ValueList Texts(std::initializer_list<std::string> items) {
    ValueList out;
    for (const auto& s : items) out.emplace_back(s);
    return out;
  }
};

TEST_F(EngineCrudTest, DocumentByIDGivesRootTextsIntegersAndContent) {
  std::string id = Save("src/a.txt", "hello", "ex1");
  auto r = Call("get_document_by_id", {{"episodeName", "main"}, {"documentId", id}});
  EXPECT_EQ(GetText(r, "status"), "ok");
  const auto& doc = *r.at("document").get_if<ValueMap>();
  EXPECT_EQ(GetText(doc, "documentId"), id);
  EXPECT_EQ(GetText(doc, "content"), "hello");
  EXPECT_EQ(GetText(doc, "filePath"), "src/a.txt");
  EXPECT_EQ(GetText(doc, "lastExchangeId"), "ex1");
  // The timestamp comes back as the integer that was saved, in seconds.
  EXPECT_EQ(GetInteger(doc, "changeTimestamp"), kT0);
}

TEST_F(EngineCrudTest, DocumentByIDOfMissingDocumentIsAnErrorResult) {
  // The operation itself succeeds here and reports the failure inside its answer, unlike
  // update_file_mapping, which returns a failed result.
  auto r = Call("get_document_by_id", {{"episodeName", "main"}, {"documentId", "nope"}});
  EXPECT_EQ(GetText(r, "status"), "error");
  EXPECT_THAT(GetText(r, "error"), StartsWith("failed to load document: "));
  EXPECT_EQ(r.count("document"), 0u);
}

// The mapping holds "a/x.txt" throughout while the document's own path varies. A usable own path
// wins and is listed beside the mapped one, so "b/./x.txt" is answered as "b/x.txt" with both
// paths listed; otherwise the mapped path is the answer.
TEST_F(EngineCrudTest, FilePathForDocumentPrefersASafeOwnPath) {
  struct Case {
    std::string own;  // the document's root "filePath"
    std::string want_path;
    ValueList want_paths;
  };
  const std::vector<Case> cases = {
      {"a/x.txt", "a/x.txt", Texts({"a/x.txt"})},
      {"b/x.txt", "b/x.txt", Texts({"a/x.txt", "b/x.txt"})},
      {"b/./x.txt", "b/x.txt", Texts({"a/x.txt", "b/x.txt"})},
      // Paths that leave the project are never handed out.
      {"../x.txt", "a/x.txt", Texts({"a/x.txt"})},
      {"/etc/passwd", "a/x.txt", Texts({"a/x.txt"})},
  };
  std::string id = Save("a/x.txt", "x", "ex1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own);
    // Each case overwrites the root text of the one before, so one document serves them all.
    PutRoot(id, "filePath", c.own);
    auto r = Call("get_file_path_for_document", {{"episodeName", "main"}, {"documentId", id}});
    EXPECT_EQ(GetText(r, "filePath"), c.want_path);
    EXPECT_EQ(r["filePaths"], Value(c.want_paths));
    // A differing own path does not count as a move: previous paths stay empty because the mapping
    // was not changed.
    EXPECT_EQ(r["previousPaths"], Value(ValueList{}));
  }
}

// The mapping file may have been edited by hand or written by an older
// version: a mapped path that leaves the project is not handed out.
TEST_F(EngineCrudTest, FilePathForDocumentNeverHandsOutAnUnsafeMappedPath) {
  // With no stored document there is no own path to prefer, so the mapping is the only place a
  // path could come from.
  const std::string id = GenerateDocumentID();  // mapped, never stored
  for (std::string bad : {"../evil.txt", "/etc/passwd"}) {
    SCOPED_TRACE(bad);
    auto mapping = engine_->GetFileMapping("main");
    // Set goes straight to the mapping object, past the checks update_file_mapping makes on a new
    // path.
    mapping->Set(bad, id);
    // The skip leaves the whole test, not just this round of the loop, so the second path is then
    // not tried either.
    if (mapping->GetFilePath(id) != bad) GTEST_SKIP() << "the mapping refuses such paths";
    auto r = Call("get_file_path_for_document", {{"episodeName", "main"}, {"documentId", id}});
    EXPECT_EQ(GetText(r, "filePath"), "");
    EXPECT_EQ(r["filePaths"], Value(ValueList{}));
    // Both rounds use the same id, so the first path has to go before the second is mapped.
    mapping->Remove(bad);
  }
}

TEST_F(EngineCrudTest, RenameMovesMappingAndStoresTheDocumentsNewPath) {
  std::string id = Save("old/a.txt", "abc", "ex1");
  auto r = Call("update_file_mapping", {{"episodeName", "main"},
                                        {"oldPath", "old/a.txt"},
                                        {"newPath", "new//a.txt"},
                                        {"documentId", id}});
  EXPECT_EQ(GetText(r, "status"), "updated");
  // The answer repeats the path as the caller wrote it, while the mapping and the document below
  // hold the cleaned "new/a.txt".
  EXPECT_EQ(GetText(r, "newPath"), "new//a.txt");

  // A fresh engine sees only what reached the store.
  engine_ = std::make_unique<AutomergeEngine>(dir_);
  auto mapping = engine_->GetFileMapping("main");
  EXPECT_EQ(mapping->GetDocID("new/a.txt"), id);
  EXPECT_EQ(mapping->GetDocID("old/a.txt"), "");
  EXPECT_THAT(mapping->GetPreviousPaths(id), ElementsAre("old/a.txt"));
  EXPECT_EQ(Root(id, "filePath"), "new/a.txt");
  // History lists the newest version first: index 0 is the rename, index 1 the save that created
  // the document.
  auto history = engine_->GetOrLoadDocLocked("main", id).value().doc->History(0, 0).value();
  ASSERT_EQ(history.size(), 2u);
  // The move is a version of its own, typed and dated like any change.
  EXPECT_EQ(ParseChangeMetadataJSON(history[0].Message)["changeType"], "rename");
  // Zero would pass the whole-seconds check below, so a missing timestamp has to be caught here.
  // The value is in milliseconds.
  EXPECT_GT(history[0].Timestamp, 0);
  EXPECT_EQ(history[0].Timestamp % 1000, 0) << "whole seconds, as saves store them";

  // Mapping a document to the path it already has adds no version.
  Call("update_file_mapping", {{"episodeName", "main"},
                               {"oldPath", "new/a.txt"},
                               {"newPath", "new/a.txt"},
                               {"documentId", id}});
  // Still the save and the first rename. A caller may repeat a rename without growing the history.
  EXPECT_EQ(engine_->GetOrLoadDocLocked("main", id).value().doc->History(0, 0).value().size(), 2u);
}

// A rename whose own save follows moves only the mapping: the save then
// records the move, so the rename is one version.
TEST_F(EngineCrudTest, RenameFollowedByItsSaveIsOneVersion) {
  std::string id = Save("old/a.txt", "abc", "ex1");
  auto r = Call("update_file_mapping", {{"episodeName", "main"},
                                        {"oldPath", "old/a.txt"},
                                        {"newPath", "new/a.txt"},
                                        {"documentId", id},
                                        {"documentFollows", true}});
  EXPECT_EQ(GetText(r, "status"), "updated");
  auto versions = [&] {
    // The locked document is a temporary that is gone at the end of this statement, so it is not
    // held while the next operation runs.
    return engine_->GetOrLoadDocLocked("main", id).value().doc->History(0, 0).value();
  };
  // With "documentFollows" the document is left alone, so only the first save is counted, although
  // the mapping has already moved.
  EXPECT_EQ(versions().size(), 1u);
  EXPECT_EQ(engine_->GetFileMapping("main")->GetDocID("new/a.txt"), id);
  // The content is unchanged; what this save records is the move, through "oldFilePath" and the
  // rename type.
  Call("save_file_change", {{"episodeName", "main"},
                            {"filePath", "new/a.txt"},
                            {"oldFilePath", "old/a.txt"},
                            {"content", "abc"},
                            {"exchangeId", "ex2"},
                            {"changeType", "rename"},
                            {"timestamp", int64_t{1700000100}}});
  auto history = versions();
  // Two versions, not three: the first save and this one, with nothing from the mapping call in
  // between.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(ParseChangeMetadataJSON(history[0].Message)["exchangeId"], "ex2");
  EXPECT_EQ(ParseChangeMetadataJSON(history[0].Message)["changeType"], "rename");
  EXPECT_EQ(Root(id, "filePath"), "new/a.txt");
  EXPECT_EQ(Root(id, "oldFilePath"), "old/a.txt");
}

// Either half of a rename can fail to reach the store, the document or the mapping. Each must come
// back as a failed result with its own prefix and also leave a warning in the log.
TEST_F(EngineCrudTest, RenameReportsAFailedSave) {
  struct Case {
    std::string name;
    // Runs after the case's fresh SetUp, and reads dir_ through the captured fixture at that
    // moment, so it breaks the current store.
    std::function<void(const std::string& id)> breaks;
    std::string error;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"document", [this](const std::string& id) { BreakDocumentStore(id); },
       "update_file_mapping: save document: ", "update_file_mapping: failed to save document"},
      {"mapping",
       [this](const std::string&) {
         // A folder with something in it takes the mapping file's place. A file can be neither
         // written to that path nor renamed onto it, so saving the mapping fails.
         std::string mapping = StoreDir(dir_, "main") + "/file-mapping.json";
         std::filesystem::remove(mapping);
         std::filesystem::create_directories(mapping + "/occupied");
       },
       "update_file_mapping: save new mapping: ",
       "update_file_mapping: failed to save new mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left its store broken, so each case starts over. TearDown comes first
    // because the test framework has already run SetUp once, and it runs the last TearDown itself.
    TearDown();
    SetUp();
    std::string id = Save("a.txt", "abc", "ex1");
    // Must follow the save, which needs a working store.
    c.breaks(id);
    testing::LogCapture logs;
    auto r = engine_->Call(
        "update_file_mapping",
        {{"episodeName", "main"}, {"oldPath", "a.txt"}, {"newPath", "b.txt"}, {"documentId", id}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
    EXPECT_TRUE(logs.Has(log::Level::kWarn, c.warning));
  }
}

TEST_F(EngineCrudTest, RenameRefusesAPathOutsideTheProject) {
  std::string id = Save("a.txt", "abc", "ex1");
  // "x/../../a.txt" looks like a path below the project but cleans to "../a.txt"; "." is the
  // project folder itself and not a file in it.
  for (std::string bad : {"../a.txt", "/tmp/a.txt", "x/../../a.txt", "."}) {
    SCOPED_TRACE(bad);
    auto r = engine_->Call(
        "update_file_mapping",
        {{"episodeName", "main"}, {"oldPath", "a.txt"}, {"newPath", bad}, {"documentId", id}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("is not inside the project"));
    // The refusal has to come before any change: mapping and document both keep the old path,
    // which also lets the next bad path start from the same state.
    EXPECT_EQ(engine_->GetFileMapping("main")->GetDocID("a.txt"), id);
    EXPECT_EQ(Root(id, "filePath"), "a.txt");
  }
}

TEST_F(EngineCrudTest, RenameNeedsADocumentIdAndAReadableDocument) {
  std::string id = Save("a.txt", "abc", "ex1");
  auto r = engine_->Call("update_file_mapping",
                         {{"episodeName", "main"}, {"oldPath", "a.txt"}, {"newPath", "b.txt"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update_file_mapping: missing documentId");
  // The missing id is noticed before the new path is mapped.
  EXPECT_EQ(engine_->GetFileMapping("main")->GetDocID("b.txt"), "");

  // A document that exists but cannot be read is an error, not "nothing to
  // rename": its stored path would stay the old one unnoticed.
  engine_ = std::make_unique<AutomergeEngine>(dir_);
  std::string stored = DocumentPath(dir_, "main", id).value();
  // The file must be removed first, since a folder cannot be created where a file stands. The new
  // engine above has not loaded the document, so it has to go to this path.
  std::filesystem::remove(stored);
  std::filesystem::create_directories(stored);
  r = engine_->Call(
      "update_file_mapping",
      {{"episodeName", "main"}, {"oldPath", "a.txt"}, {"newPath", "b.txt"}, {"documentId", id}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("update_file_mapping: load document: "));
}

// Mapping changes wait for the path's save mutex, keyed by the cleaned path
// as save_file_change keys it, so they never interleave with its
// check-then-create.
TEST_F(EngineCrudTest, RenameWaitsForTheSaveMutexOfEachPath) {
  // "new path" holds main's b.txt while renaming to "./b.txt", and b.txt goes from unmapped to the
  // id. "old path" holds main's a.txt while the document goes to another episode without a new
  // path, and a.txt goes from the id to unmapped.
  struct Case {
    std::string name;
    std::string held_episode, held_path;  // the mutex held while renaming
    std::string new_path, new_episode;
    std::string watched_episode, watched_path;  // changes once the rename ran
  };
  const std::vector<Case> cases = {
      {"new path", "main", "b.txt", "./b.txt", "", "main", "b.txt"},
      {"old path", "main", "a.txt", "", "other", "main", "a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string id = Save("a.txt", "abc", "ex1");
    auto watched = engine_->GetFileMapping(c.watched_episode);
    const std::string before = watched->GetDocID(c.watched_path);
    // The key is the cleaned path, while the rename below is given "./a.txt" and "./b.txt". If the
    // engine locked the paths as written, it would take a different mutex and not wait.
    auto save_mu = engine_->GetFileSaveMutex(c.held_episode, c.held_path).value();
    std::unique_lock hold(*save_mu);
    // Use nothing that can leave the scope between here and the unlock. The thread is destroyed
    // before the lock declared above it, so an early return would join a rename still waiting for
    // that mutex and hang.
    std::jthread renamer([&] {
      auto r = engine_->Call("update_file_mapping", {{"episodeName", "main"},
                                                     {"oldPath", "./a.txt"},
                                                     {"newPath", c.new_path},
                                                     {"documentId", id},
                                                     {"newEpisodeName", c.new_episode}});
      // The message is read only when the check fails, so error() is not touched on a successful
      // result.
      EXPECT_TRUE(r) << r.error().message();
    });
    // Gives the rename time to run if it did not wait; the check cannot fail
    // spuriously when it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(watched->GetDocID(c.watched_path), before);
    hold.unlock();
    // Without the join the last check could run before the rename has changed the mapping.
    renamer.join();
    EXPECT_NE(watched->GetDocID(c.watched_path), before);
  }
}

// An empty new path means the file's new place is not known. An empty or equal episode then
// changes nothing, and a different one takes the old path out of this episode's mapping.
TEST_F(EngineCrudTest, WithoutNewPathOnlyAnotherEpisodeLosesTheOldPath) {
  struct Case {
    std::string new_episode;
    bool old_kept;
  };
  for (const auto& c : std::vector<Case>{{"", true}, {"main", true}, {"other", false}}) {
    SCOPED_TRACE(c.new_episode);
    std::string id = Save("a.txt", "abc", "ex1");
    auto versions = [&] {
      return engine_->GetOrLoadDocLocked("main", id).value().doc->History(0, 0).value().size();
    };
    // Counted after this round's save, so whatever earlier rounds added to the history does not
    // matter.
    size_t before = versions();
    Call("update_file_mapping", {{"episodeName", "main"},
                                 {"oldPath", "a.txt"},
                                 {"newPath", ""},
                                 {"documentId", id},
                                 {"newEpisodeName", c.new_episode}});
    EXPECT_EQ(engine_->GetFileMapping("main")->GetDocID("a.txt") == id, c.old_kept);
    // Dropping the old path touches the mapping only; the document gains no version in any of the
    // cases.
    EXPECT_EQ(versions(), before);
  }
}

// Three documents: e1 is the latest change of two of them and an older change
// of the third.
class ExchangeQueriesTest : public EngineCrudTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the saves below need its engine.
    EngineCrudTest::SetUp();
    a_ = Save("a.txt", "a1", "e1", kT0 + 10);
    b_ = Save("b.txt", "b1", "e1", kT0 + 20);
    c_ = Save("c.txt", "c1", "e1", kT0 + 30);
    // Both the later time and the "create" type differ from e1's change of the same file, so a
    // test can tell which of the two an answer used.
    Save("c.txt", "c1 c2", "e2", kT0 + 40, "create");
  }
  // The document ids, kept because answers are listed in id order.
  std::string a_, b_, c_;
};

TEST_F(ExchangeQueriesTest, ExchangeComesFromTheFirstLatestDocumentAndCountsEveryFile) {
  auto r = Call("get_exchange", {{"episodeName", "main"}, {"exchangeId", "e1"}});
  const auto* ex = r["exchange"].get_if<ValueMap>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(GetText(*ex, "exchangeId"), "e1");
  EXPECT_EQ(GetText(*ex, "sessionId"), "s-e1");
  EXPECT_EQ(GetText(*ex, "agentType"), "claude");
  EXPECT_EQ(GetText(*ex, "actorUsername"), "ann");
  EXPECT_EQ(GetText(*ex, "userPrompt"), "prompt of e1");
  // From the earliest change of the exchange (a.txt) to its latest (c.txt's
  // older change), over every document, not the first one's only.
  EXPECT_EQ(GetText(*ex, "startTime"), "2023-11-14T22:13:30Z");
  EXPECT_EQ(GetText(*ex, "endTime"), "2023-11-14T22:13:50Z");
  // c.txt counts although its latest change belongs to e2. The count is answered as a
  // floating-point number, hence 3.0.
  EXPECT_EQ(ex->at("fileCount"), Value(3.0));

  // e2 is the latest change of one document only.
  r = Call("get_exchange", {{"episodeName", "main"}, {"exchangeId", "e2"}});
  const auto* e2 = r["exchange"].get_if<ValueMap>();
  EXPECT_EQ(e2->at("fileCount"), Value(1.0));
  // With a single change, start and end are the same moment, kT0 + 40.
  EXPECT_EQ(GetText(*e2, "startTime"), "2023-11-14T22:14:00Z");
  EXPECT_EQ(GetText(*e2, "endTime"), "2023-11-14T22:14:00Z");
}

// Many exchanges in one call: each answer is the single call's, unknown and
// empty ids are left out.
TEST_F(ExchangeQueriesTest, BatchedExchangesMatchTheSingleCalls) {
  // Known ids are given in reverse order, mixed with an unknown and an empty one; the answer is
  // keyed by id, so order plays no part.
  ValueList ids{Value(std::string("e2")), Value(std::string("e1")), Value(std::string("nope")),
                Value(std::string(""))};
  auto r = Call("get_exchanges", {{"episodeName", "main"}, {"exchangeIds", ids}});
  const auto* found = r["exchanges"].get_if<ValueMap>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->size(), 2u);
  for (std::string id : {"e1", "e2"}) {
    auto single = Call("get_exchange", {{"episodeName", "main"}, {"exchangeId", id}});
    ASSERT_TRUE(found->contains(id)) << id;
    EXPECT_EQ(found->at(id), single["exchange"]) << id;
  }
  // Leaving out the ids gives an empty map, not an error.
  r = Call("get_exchanges", {{"episodeName", "main"}});
  EXPECT_EQ(r["exchanges"], Value(ValueMap{}));
}

// An empty id is treated like an unknown one: no exchange and an empty file list, both in a
// successful answer.
TEST_F(ExchangeQueriesTest, UnknownOrEmptyExchangeIsNotFound) {
  for (std::string id : {"nope", ""}) {
    auto r = Call("get_exchange", {{"episodeName", "main"}, {"exchangeId", id}});
    EXPECT_EQ(r["exchange"], Value()) << id;
    r = Call("get_exchange_files", {{"episodeName", "main"}, {"exchangeId", id}});
    EXPECT_EQ(r["files"], Value(ValueList{})) << id;
  }
}

TEST_F(ExchangeQueriesTest, ExchangeFilesIncludeOlderChangesWithTheLatestValues) {
  auto r = Call("get_exchange_files", {{"episodeName", "main"}, {"exchangeId", "e1"}});
  const auto& files = *r["files"].get_if<ValueList>();
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(GetText(*f.get_if<ValueMap>(), "filePath"));
  // Listed in document id order.
  std::vector<std::pair<std::string, std::string>> expected = {
      {a_, "a.txt"}, {b_, "b.txt"}, {c_, "c.txt"}};
  // Pairs compare by their first member, so this sorts by document id and carries each path along.
  // The order can therefore differ from a, b, c.
  std::sort(expected.begin(), expected.end());
  // Guards the indexing below, so it has to be an ASSERT.
  ASSERT_EQ(paths.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(paths[i], expected[i].second);

  for (const auto& f : files) {
    const auto& m = *f.get_if<ValueMap>();
    if (GetText(m, "filePath") != "c.txt") continue;
    // c.txt's latest change belongs to e2.
    EXPECT_EQ(GetText(m, "changeType"), "create");
    EXPECT_EQ(GetText(m, "timestamp"), "2023-11-14T22:14:00Z");
  }
}

// After these saves a.txt has one change by e1, two by e3 and one by e4. A request answers with
// the content after the named exchange's last change to that file, or with the current content
// when the exchange is empty.
TEST_F(ExchangeQueriesTest, ContentsAsOfExchanges) {
  Save("a.txt", "a1 a2", "e3", kT0 + 50);
  Save("a.txt", "a1 a2 a3", "e3", kT0 + 60);
  Save("a.txt", "a1 a2 a3 a4", "e4", kT0 + 70);
  struct Case {
    std::string path;
    std::string exchange;
    std::string content;
    bool found;
  };
  const std::vector<Case> cases = {
      {"a.txt", "e3", "a1 a2 a3", true},  // the exchange's newer change wins
      {"a.txt", "e1", "a1", true},       {"a.txt", "", "a1 a2 a3 a4", true},
      {"a.txt", "e2", "", false},  // never touched a.txt
      {"c.txt", "e1", "c1", true},       {"missing.txt", "e1", "", false},
      {"missing.txt", "", "", false},
  };
  ValueList requests;
  for (const auto& c : cases) {
    requests.emplace_back(ValueMap{{"filePath", c.path}, {"exchangeId", c.exchange}});
  }
  // An entry that is not a map is dropped and leaves no gap. It sits between the first two
  // requests, so a placeholder for it would break both the size check and the matching by index.
  requests.insert(requests.begin() + 1, Value("not a request"));
  auto r = Call("get_multiple_file_contents", {{"episodeName", "main"}, {"requests", requests}});
  const auto& files = *r["files"].get_if<ValueList>();
  ASSERT_EQ(files.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& f = *files[i].get_if<ValueMap>();
    SCOPED_TRACE(cases[i].path + "@" + cases[i].exchange);
    EXPECT_EQ(GetText(f, "filePath"), cases[i].path);
    EXPECT_EQ(GetText(f, "exchangeId"), cases[i].exchange);
    EXPECT_EQ(GetText(f, "content"), cases[i].content);
    // A missing "found" would equal neither true nor false, so the flag must be present even for
    // files that were not found.
    EXPECT_EQ(GetBoolean(f, "found"), cases[i].found);
  }
}

// Asked again after later saves, the contents follow the document as it is
// now: a newer change of an exchange already asked for, and a new exchange.
TEST_F(ExchangeQueriesTest, ContentsAsOfExchangesFollowLaterSaves) {
  auto content = [&](const std::string& exchange) {
    ValueList requests{ValueMap{{"filePath", "a.txt"}, {"exchangeId", exchange}}};
    auto r = Call("get_multiple_file_contents", {{"episodeName", "main"}, {"requests", requests}});
    const auto& f = *(*r["files"].get_if<ValueList>())[0].get_if<ValueMap>();
    // The marker keeps "not found" apart from a file whose content is empty.
    return GetBoolean(f, "found").value_or(false) ? GetText(f, "content") : "(none)";
  };
  EXPECT_EQ(content("e1"), "a1");
  // Asked before e5 exists on purpose: a remembered "not found" would show up in the last check.
  EXPECT_EQ(content("e5"), "(none)");
  Save("a.txt", "a1 x", "e1", kT0 + 50);
  Save("a.txt", "a1 x y", "e5", kT0 + 60);
  // e1 now ends at its second save, and e5's later "y" is not part of it.
  EXPECT_EQ(content("e1"), "a1 x");
  EXPECT_EQ(content("e5"), "a1 x y");
}

// Operations differ in how they report a shut-down engine: one answers with an error status, one
// with an empty exchange, and the last two return a failed result.
TEST_F(EngineCrudTest, QueriesAfterShutdown) {
  std::string id = Save("a.txt", "abc", "ex1");
  ASSERT_TRUE(engine_->Shutdown());
  auto doc = Call("get_document_by_id", {{"episodeName", "main"}, {"documentId", id}});
  EXPECT_EQ(GetText(doc, "status"), "error");
  auto ex = Call("get_exchange", {{"episodeName", "main"}, {"exchangeId", "ex1"}});
  EXPECT_EQ(ex["exchange"], Value());
  // The parameters cover both operations, so each gets what it needs and the shutdown is what
  // makes it fail.
  for (std::string_view op : {"get_file_path_for_document", "update_file_mapping"}) {
    auto r = engine_->Call(
        op,
        {{"episodeName", "main"}, {"documentId", id}, {"oldPath", "a.txt"}, {"newPath", "b.txt"}});
    ASSERT_FALSE(r) << op;
    EXPECT_TRUE(r.error().Is(ErrEngineShutDown)) << op;
  }
}

}  // namespace
}  // namespace quirn::automerge
