#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/engine_test_fixture.h"
#include "pkg/automerge/storage.h"
#include "pkg/automerge/value_json.h"

namespace quirn::automerge {
namespace {

// path, count of versions, newest version as JSON.
using Latest = std::vector<std::string>;

class LatestFileVersionsTest : public testing::EngineTestFixture {
 protected:
  LatestFileVersionsTest() : EngineTestFixture("automerge-latest-") {}

  // Writes a document straight into the store, behind the engine: `commits`
  // changes, the path (when given) in the first.
  std::string StoreDoc(const std::string& path, int commits, std::string id = "") {
    if (id.empty()) id = engine_->GenerateNonCollidingDocumentID("main").value();
    auto doc = ffi::NewDoc();
    EXPECT_TRUE(doc->PutString(ffi::kRoot, "type", path.empty() ? "session" : "file"));
    if (!path.empty()) EXPECT_TRUE(doc->PutString(ffi::kRoot, "filePath", path));
    for (int i = 0; i < commits; ++i) {
      EXPECT_TRUE(doc->PutString(ffi::kRoot, "n", std::to_string(i)));
      EXPECT_TRUE(doc->Commit("peer change " + std::to_string(i), 1700000100 + i));
    }
    auto bytes = doc->Save().value();
    EXPECT_TRUE(SaveDocument(
        dir_, "main", id, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    return id;
  }

  // What list_documents and then get_document_history of each listed path
  // with limit 1 give.
  std::vector<Latest> ByTheOperations() {
    std::vector<Latest> out;
    ValueMap listed = Call("list_documents", {});
    for (const Value& d : *listed["documents"].get_if<ValueList>()) {
      const std::string path = GetText(*d.get_if<ValueMap>(), "filePath");
      if (path.empty()) continue;
      ValueMap h = Call("get_document_history", {{"filePath", path}, {"limit", int64_t{1}}});
      const auto* list = h["history"].get_if<ValueList>();
      if (list == nullptr || list->empty()) continue;
      out.push_back({path,
                     std::to_string(static_cast<int64_t>(*h["displayableCount"].get_if<double>())),
                     ValueToJson(list->back()).dump()});
    }
    return out;
  }

  std::vector<Latest> InOnePass() {
    std::vector<Latest> out;
    const auto latest = engine_->ListLatestFileVersions("main").value();
    for (const auto& l : latest) {
      out.push_back({l.file_path, std::to_string(l.version_count), ValueToJson(*l.newest).dump()});
    }
    return out;
  }

  // The same from what the engine keeps between calls.
  std::vector<Latest> Kept() {
    std::vector<Latest> out;
    const auto latest = engine_->LatestFileVersions("main").value();
    for (const auto& l : *latest) {
      out.push_back({l.file_path, std::to_string(l.version_count), ValueToJson(*l.newest).dump()});
    }
    return out;
  }

  // A new engine over the same store, keeping no document it is not using.
  void Reopen() {
    ASSERT_TRUE(engine_->FlushEpisodeDocuments("main"));
    engine_ = std::make_unique<AutomergeEngine>(dir_);
    engine_->SetMaxCleanDocumentsForTesting(0);
  }
};

TEST_F(LatestFileVersionsTest, GivesWhatTheListingAndEachPathsNewestVersionGive) {
  SaveFile("a.txt", "one", "ex-1");
  SaveFile("a.txt", "two", "ex-2", {{"agentType", "claude"}});
  SaveFile("b.txt", "bee", "ex-3");
  StoreDoc("", 2);           // not a file's document
  StoreDoc("stray.txt", 1);  // a path the mapping does not give
  StoreDoc("a.txt", 3);      // a second claim on a path mapped to another document

  const std::vector<Latest> expected = ByTheOperations();
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_THAT(expected, ::testing::Contains(::testing::ElementsAre("b.txt", "1", ::testing::_)));
  // Documents in memory, then read from the store, then taken again.
  EXPECT_EQ(InOnePass(), expected);
  Reopen();
  EXPECT_EQ(InOnePass(), expected);
  EXPECT_EQ(InOnePass(), expected);
}

TEST_F(LatestFileVersionsTest, FollowsStoredFilesChangedBehindItAndTheMapping) {
  const std::string a = SaveFile("a.txt", "one", "ex-1");
  const std::string b = SaveFile("b.txt", "bee", "ex-2");
  const std::string stray = StoreDoc("stray.txt", 4);
  Reopen();
  ASSERT_EQ(InOnePass(), ByTheOperations());
  // Nothing in memory, what the pass read kept.
  Reopen();

  // b rewritten in the store with three versions.
  StoreDoc("b.txt", 3, b);
  std::vector<Latest> now = InOnePass();
  EXPECT_THAT(now, ::testing::Contains(::testing::ElementsAre("b.txt", "3", ::testing::_)));
  EXPECT_EQ(now, ByTheOperations());

  // a's path now given to another document: that document's newest version.
  engine_->GetFileMapping("main")->Set("a.txt", stray);
  now = InOnePass();
  EXPECT_THAT(now, ::testing::Contains(::testing::ElementsAre("a.txt", "4", ::testing::_)));
  EXPECT_EQ(now, ByTheOperations());
  // And back.
  engine_->GetFileMapping("main")->Set("a.txt", a);
  now = InOnePass();
  EXPECT_THAT(now, ::testing::Contains(::testing::ElementsAre("a.txt", "1", ::testing::_)));
  EXPECT_EQ(now, ByTheOperations());
}

// Each step changes the documents or the mapping some way, through the
// engine or behind it in this process; what is kept must follow every one.
TEST_F(LatestFileVersionsTest, WhatIsKeptFollowsEveryChangeOfTheDocumentsAndTheMapping) {
  const std::string a = SaveFile("a.txt", "one", "ex-1");
  const std::string b = SaveFile("b.txt", "bee", "ex-2");
  std::string stray;
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"nothing yet", [] {}},
      {"a new version through the engine",
       [&] { SaveFile("a.txt", "two", "ex-3", {{"agentType", "claude"}}); }},
      {"a new file through the engine", [&] { SaveFile("c.txt", "sea", "ex-4"); }},
      {"b rewritten behind the engine", [&] { StoreDoc("b.txt", 3, b); }},
      {"a stray document behind the engine", [&] { stray = StoreDoc("stray.txt", 4); }},
      {"a's path given to the stray document",
       [&] { engine_->GetFileMapping("main")->Set("a.txt", stray); }},
      {"and back", [&] { engine_->GetFileMapping("main")->Set("a.txt", a); }},
      {"b deleted from the store", [&] { ASSERT_TRUE(DeleteDocument(dir_, "main", b)); }},
      {"documents dropped from memory", [&] { Reopen(); }},
      {"a new version after the reopen", [&] { SaveFile("a.txt", "three", "ex-5"); }},
      {"more changes than the log keeps",
       [&] {
         for (size_t i = 0; i <= kMaxNotedChanges; ++i) NoteStoredDocumentChanged(dir_, "main", a);
         StoreDoc("stray.txt", 6, stray);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(Kept(), ByTheOperations());
  }
  EXPECT_THAT(Kept(), ::testing::Contains(::testing::ElementsAre("a.txt", "3", ::testing::_)));
}

TEST_F(LatestFileVersionsTest, AnUnchangedAnswerIsTheSameObjectAndReadsNothing) {
  SaveFile("a.txt", "one", "ex-1");
  Reopen();
  auto first = engine_->LatestFileVersions("main").value();
  ASSERT_EQ(first->size(), 1u);
  // Nothing was loaded for the answer that is kept, and nothing is again.
  const size_t cached = engine_->CachedDocumentCount();
  EXPECT_EQ(engine_->LatestFileVersions("main").value(), first);
  EXPECT_EQ(engine_->CachedDocumentCount(), cached);
  SaveFile("a.txt", "two", "ex-2");
  auto after = engine_->LatestFileVersions("main").value();
  EXPECT_NE(after, first);
  EXPECT_EQ((*after)[0].version_count, 2);
}

TEST_F(LatestFileVersionsTest, RefusedEpisodeAndShutDown) {
  auto refused = engine_->ListLatestFileVersions("../x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(engine_->LatestFileVersions("../x"));
  SaveFile("a.txt", "one", "ex-1");
  ASSERT_TRUE(engine_->LatestFileVersions("main"));
  ASSERT_TRUE(engine_->Shutdown());
  EXPECT_FALSE(engine_->ListLatestFileVersions("main"));
  EXPECT_FALSE(engine_->LatestFileVersions("main"));
}

}  // namespace
}  // namespace quirn::automerge
