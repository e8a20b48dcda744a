#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/engine_test_fixture.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"

namespace quirn::automerge {
namespace {

// A document's "filePath" can come from a peer: one that leaves the project
// is never mapped, matched or handed on.
class StoredFilePathTest : public testing::EngineTestFixture {
 protected:
  StoredFilePathTest() : EngineTestFixture("automerge-discovery-") {}

  // Stores a file document claiming `path`, straight into the store.
  std::string StoreDoc(const std::string& path) {
    std::string id = engine_->GenerateNonCollidingDocumentID("main").value();
    auto doc = ffi::NewDoc();
    EXPECT_TRUE(doc->PutString(ffi::kRoot, "type", "file"));
    EXPECT_TRUE(doc->PutString(ffi::kRoot, "filePath", path));
    EXPECT_TRUE(doc->Commit("peer", 1));
    auto bytes = doc->Save().value();
    EXPECT_TRUE(SaveDocument(
        dir_, "main", id, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    return id;
  }
};

TEST_F(StoredFilePathTest, PathsOutsideTheProjectAreNeverMapped) {
  const std::vector<std::string> bad = {"../outside.txt", "/etc/passwd", "a/../../x", ".."};
  std::vector<std::string> bad_ids;
  for (const auto& p : bad) bad_ids.push_back(StoreDoc(p));
  std::string good = StoreDoc("./src//ok.txt");

  ASSERT_TRUE(engine_->ReconcileFileMapping("main"));
  auto mapping = engine_->GetFileMapping("main");
  EXPECT_EQ(mapping->AllMappings(), (std::map<std::string, std::string>{{"src/ok.txt", good}}));

  // Typing a document does not map its bad path either, and lists leave the
  // path out while still listing the document.
  for (const auto& id : bad_ids) {
    EXPECT_EQ(engine_->GetDocumentType("main", id).value(), "file");
  }
  EXPECT_EQ(mapping->AllMappings().size(), 1u);
  auto listed = engine_->Call("list_documents", {{"episodeName", "main"}}).value();
  const auto& docs = *listed["documents"].get_if<ValueList>();
  ASSERT_EQ(docs.size(), bad.size() + 1);
  for (const auto& d : docs) {
    const auto& m = *d.get_if<ValueMap>();
    if (GetText(m, "documentId") == good) {
      EXPECT_EQ(GetText(m, "filePath"), "src/ok.txt");
    } else {
      EXPECT_FALSE(m.contains("filePath")) << GetText(m, "documentId");
    }
  }
}

TEST_F(StoredFilePathTest, RecoveryByPathIgnoresPathsOutsideTheProject) {
  StoreDoc("../x");
  std::string good = StoreDoc("y/./z.txt");
  EXPECT_EQ(engine_->RecoverDocumentByFilePath("main", "../x"), "");
  EXPECT_EQ(engine_->RecoverDocumentByFilePath("main", "y/z.txt"), good);

  // A save of an inside path never lands in the outside document.
  StoreDoc("q.txt/../../q.txt");
  auto r = engine_->Call("save_file_change", {{"episodeName", "main"},
                                              {"filePath", "q.txt"},
                                              {"content", "hi"},
                                              {"timestamp", int64_t{1700000000}}});
  ASSERT_TRUE(r) << r.error().message();
  std::string id = GetText(*r, "documentId");
  auto locked = engine_->GetOrLoadDocLocked("main", id).value();
  EXPECT_EQ(locked.doc->GetString(ffi::kRoot, "filePath").first, "q.txt");
  EXPECT_EQ(locked.doc->History(0, 10).value().size(), 1u);
}

// A listing reads the stored files of documents not in memory without
// loading them, and answers for the file as it is now: one replaced on disk
// since the last listing, and one in memory with a change not yet saved.
TEST_F(StoredFilePathTest, ListingFollowsStoredFilesAndUnsavedChanges) {
  std::string a = StoreDoc("a.txt");
  std::string b = StoreDoc("b.txt");
  auto paths = [&] {
    std::map<std::string, std::string> out;
    auto listed = engine_->Call("list_documents", {{"episodeName", "main"}}).value();
    for (const auto& d : *listed["documents"].get_if<ValueList>()) {
      const auto& m = *d.get_if<ValueMap>();
      out[GetText(m, "documentId")] = GetText(m, "filePath") + "|" + GetText(m, "sessionId");
    }
    return out;
  };
  using Paths = std::map<std::string, std::string>;
  EXPECT_EQ(paths(), (Paths{{a, "a.txt|"}, {b, "b.txt|"}}));
  EXPECT_EQ(engine_->CachedDocumentCount(), 0u);

  // Another document under a's id, written to the store behind the engine.
  auto doc = ffi::NewDoc();
  ASSERT_TRUE(doc->PutString(ffi::kRoot, "filePath", "c.txt"));
  ASSERT_TRUE(doc->Commit("peer", 2));
  auto bytes = doc->Save().value();
  ASSERT_TRUE(SaveDocument(dir_, "main", a,
                           std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  {
    auto locked = engine_->GetOrLoadDocLocked("main", b).value();
    ASSERT_TRUE(locked.doc->PutString(ffi::kRoot, "sessionId", "s-1"));
  }
  EXPECT_EQ(paths(), (Paths{{a, "c.txt|"}, {b, "b.txt|s-1"}}));
}

// The count of file documents is the number of listed documents that carry
// a path, through every way a listing's answer changes.
TEST_F(StoredFilePathTest, FileDocumentCountFollowsTheListing) {
  auto listed_with_path = [&] {
    int64_t n = 0;
    auto listed = engine_->Call("list_documents", {{"episodeName", "main"}}).value();
    for (const auto& d : *listed["documents"].get_if<ValueList>()) {
      n += d.get_if<ValueMap>()->contains("filePath") ? 1 : 0;
    }
    return n;
  };
  auto expect_count = [&](int64_t want, const char* step) {
    EXPECT_EQ(listed_with_path(), want) << step;
    EXPECT_EQ(engine_->CountFileDocuments("main").value(), want) << step;
  };
  expect_count(0, "empty store");
  std::string a = StoreDoc("a.txt");
  StoreDoc("../outside.txt");
  StoreDoc("");
  expect_count(2, "stored: a path, one outside, an empty one");
  // Counted before the listing reads, then after: the kept answers agree.
  EXPECT_EQ(engine_->CountFileDocuments("main").value(), 2);

  // `a` replaced behind the engine by a document without a path.
  auto doc = ffi::NewDoc();
  ASSERT_TRUE(doc->PutString(ffi::kRoot, "type", "session"));
  ASSERT_TRUE(doc->Commit("peer", 2));
  auto bytes = doc->Save().value();
  ASSERT_TRUE(SaveDocument(dir_, "main", a,
                           std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  expect_count(1, "a replaced without a path");

  // An unsaved change in memory counts.
  {
    auto locked = engine_->GetOrLoadDocLocked("main", a).value();
    ASSERT_TRUE(locked.doc->PutString(ffi::kRoot, "filePath", "back.txt"));
  }
  expect_count(2, "a given a path in memory");
  ASSERT_TRUE(engine_->Call("save_file_change", {{"episodeName", "main"},
                                                 {"filePath", "new.txt"},
                                                 {"content", "hi"},
                                                 {"timestamp", int64_t{1700000000}}}));
  expect_count(3, "a file saved through the engine");
}

// The self-heal of a missing mapping entry is a check-then-set: it waits for
// the path's save mutex, as save_file_change's does.
TEST_F(StoredFilePathTest, SelfHealWaitsForThePathsSaveMutex) {
  std::string id = StoreDoc("./heal.txt");
  auto mapping = engine_->GetFileMapping("main");
  auto save_mu = engine_->GetFileSaveMutex("main", "heal.txt").value();
  std::unique_lock hold(*save_mu);
  std::jthread typer([&] { EXPECT_EQ(engine_->GetDocumentType("main", id).value(), "file"); });
  // Gives the self-heal time to run if it did not wait; the check cannot
  // fail spuriously when it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(mapping->GetDocID("heal.txt"), "");
  hold.unlock();
  typer.join();
  EXPECT_EQ(mapping->GetDocID("heal.txt"), id);
}

}  // namespace
}  // namespace quirn::automerge
