/*
 * Drives the engine's "save_file_change" call against a store on disk and checks what it leaves in
 * the document, its history, the path mapping and the store's files. A typical test builds
 * parameters, calls the engine by method name, then reads back the root fields, the "content"
 * text, the marks on inserted ranges and the commit messages. Several tests replace the engine
 * over the same folder, so that what they read next comes from disk rather than memory. Others
 * make one step fail and check that the failure leaves no half-made state. The last tests call the
 * path, metadata and change-type helpers directly, with no engine.
 */
#include "pkg/automerge/save_file_change.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/engine_test_fixture.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace quirn::automerge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

using testing::MarkSpan;

// The readers below each take a locked document handle and return plain values, so the handle is
// gone before the test makes its next engine call. Tests that hold a handle themselves confine it
// to a block or lambda for the same reason, or use it as their last step.
class SaveFileChangeTest : public testing::EngineTestFixture {
 protected:
  SaveFileChangeTest() : EngineTestFixture("automerge-save-") {}

  // A complete agent edit with fixed attribution. Since the timestamp is fixed at 1700000000
  // seconds, tests can compare stored times exactly, and they change or erase single keys to reach
  // the other cases.
  static ValueMap Change(std::string path, std::string content, std::string exchange) {
    return {{"episodeName", "main"},
            {"filePath", std::move(path)},
            {"content", std::move(content)},
            {"exchangeId", std::move(exchange)},
            {"changeType", "modify"},
            {"agentType", "claude"},
            {"agentModel", "m1"},
            {"sessionId", "s1"},
            {"actorHost", "host"},
            {"actorUsername", "ann"},
            {"messageId", "msg"},
            {"timestamp", int64_t{1700000000}}};
  }

  // Uses EXPECT and returns an empty ID on failure, because ASSERT cannot be used in a function
  // that returns a value. A failed save therefore marks the test as failed but lets it run on with
  // "".
  std::string Save(const ValueMap& params) {
    auto r = engine_->Call("save_file_change", params);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return "";
    EXPECT_EQ(GetText(*r, "status"), "saved");
    return GetText(*r, "documentId");
  }

  // Drops the second half of the pair that GetInt returns, so a caller sees just the number.
  int64_t RootInt(const std::string& id, std::string_view key) {
    auto locked = engine_->GetOrLoadDocLocked("main", id).value();
    return locked.doc->GetInt(ffi::kRoot, key).first;
  }
  std::string Content(const std::string& id) {
    auto locked = engine_->GetOrLoadDocLocked("main", id).value();
    auto [obj, ok] = locked.doc->GetObjID(ffi::kRoot, "content");
    if (!ok) return "<none>";
    return locked.doc->Text(obj).value();
  }
  std::vector<MarkSpan> Marks(const std::string& id) {
    auto locked = engine_->GetOrLoadDocLocked("main", id).value();
    return testing::ProvenanceMarks(*locked.doc);
  }
  // Entries come newest first, so index 0 is the latest save.
  std::vector<ffi::HistoryEntry> History(const std::string& id) {
    auto locked = engine_->GetOrLoadDocLocked("main", id).value();
    return locked.doc->History(0, 1000).value();
  }
};

TEST_F(SaveFileChangeTest, FirstSaveCreatesDocumentFileMappingAndMark) {
  auto r = engine_->Call("save_file_change", Change("src/a.txt", "abc", "ex1")).value();
  std::string id = GetText(r, "documentId");
  // ElementsAre demands exactly these three entries in key order; an additional key in the reply
  // would fail here.
  EXPECT_THAT(r, ElementsAre(Pair("documentId", Value(id)), Pair("episodeName", Value("main")),
                             Pair("status", Value("saved"))));
  EXPECT_TRUE(base::FileExists(DocumentPath(dir_, "main", id).value()));
  EXPECT_EQ(engine_->GetFileMapping("main")->GetDocID("src/a.txt"), id);

  // The mapping on disk survives a restart of the engine.
  engine_ = std::make_unique<AutomergeEngine>(dir_);
  EXPECT_EQ(engine_->GetFileMapping("main")->GetDocID("src/a.txt"), id);
  EXPECT_EQ(Root(id, "type"), "file");
  EXPECT_EQ(Root(id, "documentId"), id);
  EXPECT_EQ(Root(id, "filePath"), "src/a.txt");
  EXPECT_EQ(Root(id, "episodeName"), "main");
  EXPECT_EQ(Root(id, "lastExchangeId"), "ex1");
  EXPECT_EQ(Root(id, "agentType"), "claude");
  EXPECT_EQ(RootInt(id, "changeTimestamp"), 1700000000);
  EXPECT_EQ(Content(id), "abc");
  // Spans are half-open: 0 to 3 covers the three characters of "abc".
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 3, "ex1"}));

  auto locked = engine_->GetOrLoadDocLocked("main", id).value();
  auto [content, ok] = locked.doc->GetObjID(ffi::kRoot, "content");
  ASSERT_TRUE(ok);
  // The mark's value is compared as exact text, so this pins the sorted key order, the absence of
  // white space and the timestamp being a number in seconds.
  EXPECT_EQ(locked.doc->Marks(content).value().at(0).Value,
            R"({"actorHost":"host","actorUsername":"ann","agentModel":"m1","agentType":"claude",)"
            R"("changeType":"modify","exchangeId":"ex1","messageId":"msg","sessionId":"s1",)"
            R"("timestamp":1700000000})");
  auto history = locked.doc->History(0, 10).value();
  ASSERT_EQ(history.size(), 1u);
  // The commit time is in milliseconds while the parameter and the mark use seconds. The int64_t
  // matters: 1700000000 * 1000 does not fit in a 32-bit int.
  EXPECT_EQ(history[0].Timestamp, int64_t{1700000000} * 1000);
}

TEST_F(SaveFileChangeTest, LaterSavesMarkOnlyTheInsertedText) {
  std::string id = Save(Change("a.txt", "abc", "ex1"));
  EXPECT_EQ(Save(Change("a.txt", "abcdef", "ex2")), id);
  EXPECT_EQ(Content(id), "abcdef");
  // Going from "abc" to "abcdef" inserts just "def", so ex2 gets 3 to 6 and ex1 keeps 0 to 3.
  // Rewriting the whole text would have given all six characters to ex2.
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 3, "ex1"}, MarkSpan{3, 6, "ex2"}));

  // A replacement keeps the attribution of what it did not touch.
  Save(Change("a.txt", "xbc", "ex3"));
  EXPECT_EQ(Content(id), "xbc");
  // From "abcdef" to "xbc", the "a" is replaced and "def" removed. The mark of ex2 disappears with
  // its text, and "bc" still belongs to ex1.
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 1, "ex3"}, MarkSpan{1, 3, "ex1"}));

  // A pure deletion inserts nothing and marks nothing.
  Save(Change("a.txt", "xc", "ex4"));
  // Removing "b" from "xbc" moves "c" to position 1, so the ex1 span shrinks from 1-3 to 1-2 and
  // ex4 appears nowhere.
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 1, "ex3"}, MarkSpan{1, 2, "ex1"}));
}

TEST_F(SaveFileChangeTest, PositionsCountCodePoints) {
  std::string id = Save(Change("u.txt", "héllo", "ex1"));
  Save(Change("u.txt", "héllo wörld", "ex2"));
  // "héllo" is five code points but six bytes in UTF-8, so byte positions would have ended the
  // first span at 6 instead of 5.
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 5, "ex1"}, MarkSpan{5, 11, "ex2"}));
  // In UTF-8 "é" and "ä" share their first byte and differ in the second. A comparison by bytes
  // would cut the character in half; the expected change is one whole code point at 1 to 2, which
  // splits the ex1 span in two.
  Save(Change("u.txt", "hällo wörld", "ex3"));
  EXPECT_EQ(Content(id), "hällo wörld");
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 1, "ex1"}, MarkSpan{1, 2, "ex3"},
                                     MarkSpan{2, 5, "ex1"}, MarkSpan{5, 11, "ex2"}));
}

TEST_F(SaveFileChangeTest, FailedFirstSaveLeavesNothingForTheNextSave) {
  // The byte 0xff can never occur in valid UTF-8, so the save fails while splicing the text, after
  // work on the new document has begun.
  auto r = engine_->Call("save_file_change", Change("bad.txt", "a\xff", "ex1"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("save_file_change: set content: splice new content: "));
  std::string id = Save(Change("bad.txt", "ok", "ex2"));
  EXPECT_EQ(Content(id), "ok");
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 2, "ex2"}));
  // One entry means that the failed attempt left no commit behind, and the message check below
  // shows that the entry belongs to ex2.
  ASSERT_EQ(History(id).size(), 1u);
  EXPECT_THAT(History(id)[0].Message, HasSubstr(R"("exchangeId":"ex2")"));
}

TEST_F(SaveFileChangeTest, UnchangedOrEmptiedTextAddsNoMarkButCommits) {
  std::string id = Save(Change("a.txt", "abc", "ex1"));
  Save(Change("a.txt", "abc", "ex2"));
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 3, "ex1"}));
  EXPECT_EQ(Root(id, "lastExchangeId"), "ex2");
  // Saving identical text still records a change: the exchange ID moves to ex2 and a second commit
  // appears, though no mark is added.
  EXPECT_EQ(History(id).size(), 2u);

  Save(Change("a.txt", "", "ex3"));
  EXPECT_EQ(Content(id), "");
  // With all text deleted, the ex1 mark has no characters left to cover and is no longer reported.
  EXPECT_THAT(Marks(id), IsEmpty());
}

TEST_F(SaveFileChangeTest, ManualChangeClearsEveryProvenanceKey) {
  auto agent = Change("a.txt", "abc", "ex1");
  agent["userPrompt"] = "do it";
  agent["agentReply"] = "done";
  std::string id = Save(agent);
  EXPECT_EQ(Root(id, "userPrompt"), "do it");

  // A manual change carries no agent, actor, session or exchange keys. The save has to clear the
  // values of the previous agent edit, or this edit would appear to be the agent's work.
  Save({{"episodeName", "main"},
        {"filePath", "a.txt"},
        {"content", "abcd"},
        {"changeType", "modify"},
        {"timestamp", int64_t{1700000100}}});
  for (const char* key : {"agentType", "agentModel", "actorHost", "actorUsername", "userPrompt",
                          "agentReply", "sessionId", "lastExchangeId"}) {
    EXPECT_EQ(Root(id, key), "") << key;
  }
  auto history = History(id);
  ASSERT_EQ(history.size(), 2u);
  // Newest first.
  EXPECT_EQ(history[0].Message, R"({"changeType":"modify","exchangeId":"","sessionId":"","v":1})");
  // The added "d" gets a mark of its own with an empty exchange ID. Without it, nothing would tell
  // the manual text apart, and it must not extend the ex1 span.
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 3, "ex1"}, MarkSpan{3, 4, ""}));
}

TEST_F(SaveFileChangeTest, BlobChangeKeepsTextAndLaterTextChangeIsTextAgain) {
  std::string id = Save(Change("img.png", "abc", "ex1"));
  auto blob = Change("img.png", "ignored", "ex2");
  // The presence of blobRef makes this a blob change, so the "content" parameter is not applied
  // and the earlier text and its marks stay as they were.
  blob["blobRef"] = "sha256:00ff";
  blob["blobSize"] = 1234.7;
  Save(blob);
  EXPECT_EQ(Root(id, "docType"), "blob");
  EXPECT_EQ(Root(id, "blobRef"), "sha256:00ff");
  // A fractional size is cut, not rounded: 1234.7 is stored as 1234.
  EXPECT_EQ(RootInt(id, "blobSize"), 1234);
  EXPECT_EQ(Content(id), "abc");
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 3, "ex1"}));

  Save(Change("img.png", "abcd", "ex3"));
  EXPECT_EQ(Root(id, "docType"), "text");
  // The old blobRef remains after the return to text, so docType is the field that tells which
  // kind the file currently is.
  EXPECT_EQ(Root(id, "blobRef"), "sha256:00ff");
  EXPECT_EQ(Content(id), "abcd");

  // A blob as the first change creates no content text.
  auto first_blob = Change("new.bin", "", "ex4");
  first_blob["blobRef"] = "r";
  std::string first = Save(first_blob);
  EXPECT_EQ(Content(first), "<none>");
  EXPECT_EQ(Root(first, "docType"), "blob");
}

TEST_F(SaveFileChangeTest, DeleteSetsDeletedAtToTheChangeTime) {
  std::string id = Save(Change("a.txt", "abc", "ex1"));
  // The change type is normalised before it is compared, so case and surrounding white space do
  // not matter, and "remove" counts as a deletion too.
  for (const char* type : {"delete", " Delete\n", "REMOVE"}) {
    auto del = Change("a.txt", "", "ex2");
    del["changeType"] = type;
    del["timestamp"] = int64_t{1767366305};
    Save(del);
    // 1767366305 seconds is 2026-01-02 15:05:05 UTC. The value comes from the change's own
    // timestamp, not from the clock at the time of saving.
    EXPECT_EQ(Root(id, "deletedAt"), "2026-01-02T15:05:05Z") << type;
    // The field keeps the type as it was sent, for example " Delete\n" with its white space;
    // normalising serves the decision, not what is stored.
    EXPECT_EQ(Root(id, "lastChangeType"), type);
    // A later ordinary save brings the file back and empties deletedAt, which also lets the next
    // round start from an undeleted file.
    Save(Change("a.txt", "abc", "ex3"));
    EXPECT_EQ(Root(id, "deletedAt"), "") << type;
  }
}

TEST_F(SaveFileChangeTest, RenamedPathServesOnlyLateDeletes) {
  std::string id = Save(Change("a.txt", "abc", "ex1"));
  auto mapping = engine_->GetFileMapping("main");
  // Giving a second path to an ID that already has one turns the first path into an alias, as the
  // next line confirms.
  mapping->Set("b.txt", id);  // a.txt renamed to b.txt
  ASSERT_EQ(mapping->GetDocIDByAlias("a.txt"), id);

  auto del = Change("a.txt", "", "ex2");
  del["changeType"] = "delete";
  auto r = engine_->Call("save_file_change", del).value();
  // A delete that arrives for the old name after the rename must not delete the file under its new
  // name. The reply has "skipped" in place of "status", and the document still shows ex1.
  EXPECT_THAT(r, ElementsAre(Pair("documentId", Value(id)), Pair("skipped", Value(true))));
  EXPECT_EQ(Root(id, "lastExchangeId"), "ex1");

  // A new file at the old name is a new file.
  std::string fresh = Save(Change("a.txt", "new", "ex3"));
  // Unlike the delete, a save with content at the old name does not follow the alias; otherwise it
  // would overwrite the renamed file. Both paths end up mapped, each to its own document.
  EXPECT_NE(fresh, id);
  EXPECT_EQ(mapping->GetDocID("a.txt"), fresh);
  EXPECT_EQ(mapping->GetDocID("b.txt"), id);
  EXPECT_EQ(Content(id), "abc");
  EXPECT_EQ(Content(fresh), "new");
}

TEST_F(SaveFileChangeTest, OrphanedStoredDocumentIsRecoveredByPath) {
  std::string id = Save(Change("a.txt", "abc", "ex1"));
  // The old engine is destroyed before the mapping file is removed, so the new one starts with the
  // document on disk but no mapping for it.
  engine_.reset();
  ASSERT_TRUE(base::RemoveAll(StoreDir(dir_, "main") + "/file-mapping.json"));
  engine_ = std::make_unique<AutomergeEngine>(dir_);
  // The path is cleaned to "a.txt" and matched with the filePath kept inside the stored document.
  // Recovering that document keeps the ex1 attribution; a new one would mark all four characters
  // as ex2.
  EXPECT_EQ(Save(Change("./a.txt", "abcd", "ex2")), id);
  EXPECT_EQ(engine_->GetFileMapping("main")->GetDocID("a.txt"), id);
  EXPECT_THAT(Marks(id), ElementsAre(MarkSpan{0, 3, "ex1"}, MarkSpan{3, 4, "ex2"}));
}

// A document this engine stored for a path it has not mapped (as one a peer
// sends) is the path's document, also when the store was listed just before.
TEST_F(SaveFileChangeTest, DocumentStoredSinceTheListingIsRecoveredByPath) {
  Save(Change("a.txt", "abc", "ex1"));  // lists the store
  const std::string peer = GenerateDocumentID();
  auto store_peer = [&](const std::string& path) {
    auto locked = engine_->GetOrCreateDocLocked("main", peer).value();
    ASSERT_TRUE(locked.doc->PutString(ffi::kRoot, "filePath", path));
    ASSERT_TRUE(locked.doc->Commit("peer", 1));
    ASSERT_TRUE(engine_->SaveDoc("main", peer, *locked.doc));
  };
  store_peer("c.txt");
  // The same document is stored again under another path. A lookup by path has to follow the
  // latest stored version, so "c.txt" must now give a new document.
  store_peer("b.txt");  // the path it had before no longer finds it
  const std::string fresh = Save(Change("c.txt", "new", "ex2"));
  EXPECT_NE(fresh, peer);
  // Checks that "b.txt" is not mapped yet, so that the next save can find the peer's document only
  // through its stored path.
  ASSERT_EQ(engine_->GetFileMapping("main")->GetDocID("b.txt"), "");
  EXPECT_EQ(Save(Change("b.txt", "xyz", "ex2")), peer);
  EXPECT_EQ(engine_->GetFileMapping("main")->GetDocID("b.txt"), peer);
  EXPECT_EQ(Content(peer), "xyz");
}

TEST_F(SaveFileChangeTest, ParametersOfOtherKindsCountAsAbsent) {
  auto p = Change("a.txt", "abc", "ex1");
  // A floating-point timestamp is accepted and cut to whole seconds, so the .9 is lost.
  p["timestamp"] = 1700000000.9;
  std::string id = Save(p);
  EXPECT_EQ(RootInt(id, "changeTimestamp"), 1700000000);

  // A string is not parsed as a number. The timestamp counts as missing and a time later than the
  // fixed one is used; a numeric exchange ID likewise reads as empty.
  p["timestamp"] = "1";
  p["exchangeId"] = int64_t{5};
  Save(p);
  EXPECT_GT(RootInt(id, "changeTimestamp"), 1700000000);
  EXPECT_EQ(Root(id, "lastExchangeId"), "");
}

TEST_F(SaveFileChangeTest, Errors) {
  for (const char* missing : {"episodeName", "filePath"}) {
    auto p = Change("a.txt", "abc", "ex1");
    p.erase(missing);
    auto r = engine_->Call("save_file_change", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "save_file_change: missing episodeName or filePath");
  }

  // The engine is also called directly, not only through the manager that
  // checks paths first.
  for (std::string bad : {"/etc/passwd", "../up.txt", "a/../../x.txt", " . "}) {
    SCOPED_TRACE(bad);
    auto r = engine_->Call("save_file_change", Change(bad, "abc", "ex1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "save_file_change: path " + base::Quote(bad) + " is not inside the project");
  }
  // Refused paths must not leave mapping entries behind.
  EXPECT_THAT(engine_->GetFileMapping("main")->AllMappings(), IsEmpty());

  // The explicit length of 4 is needed: without it the string would end at the NUL and hold just
  // "ab", which is valid content.
  auto nul = engine_->Call("save_file_change", Change("a.txt", std::string("ab\0c", 4), "ex1"));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "save_file_change: content holds a NUL byte");

  // Cancelling before the call makes the outcome independent of timing, and no mapping may have
  // been made for the path.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = engine_->CallContext(ctx, "save_file_change", Change("a.txt", "abc", "ex1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "save_file_change: context canceled");
  EXPECT_EQ(engine_->GetFileMapping("main")->GetDocID("a.txt"), "");

  // Shutdown comes last because the engine refuses saves from here on.
  ASSERT_TRUE(engine_->Shutdown());
  r = engine_->Call("save_file_change", Change("a.txt", "abc", "ex1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEngineShutDown));
}

// Only a mapped document that is gone makes the mapping stale. One that is
// there but cannot be read (here: a folder in its place) fails the save and
// keeps the mapping, found directly or through a renamed file's old path.
TEST_F(SaveFileChangeTest, UnreadableMappedDocumentFailsTheSaveAndKeepsTheMapping) {
  for (bool via_old_path : {false, true}) {
    SCOPED_TRACE(via_old_path ? "old path" : "current path");
    // Runs the fixture's teardown and setup by hand, since both passes share one test body and the
    // second must not see what the first stored.
    TearDown();
    SetUp();
    std::string id = SaveFile("a.txt", "abc", "ex1");
    if (via_old_path) {
      ASSERT_TRUE(engine_->Call("update_file_mapping", {{"episodeName", "main"},
                                                        {"oldPath", "a.txt"},
                                                        {"newPath", "b.txt"},
                                                        {"documentId", id}}));
    }
    // A fresh engine has no loaded copy of the document, so the save has to read it from the store
    // and meets the folder put there below.
    engine_ = std::make_unique<AutomergeEngine>(dir_);
    std::string stored = DocumentPath(dir_, "main", id).value();
    std::filesystem::remove(stored);
    std::filesystem::create_directories(stored);

    auto r = engine_->Call("save_file_change", Change("a.txt", "abcd", "ex2"));
    ASSERT_FALSE(r) << GetText(*r, "documentId");
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("save_file_change: load document: "));
    auto mapping = engine_->GetFileMapping("main");
    // After the rename the ID belongs to "b.txt", so that is where the old-path pass looks.
    // Dropping the mapping here would cut the file off from its history over what may be a passing
    // read error.
    EXPECT_EQ(mapping->GetDocID(via_old_path ? "b.txt" : "a.txt"), id);
    // No new document took the file's place (the folder is no document).
    EXPECT_THAT(ScanDocumentIDs(dir_, "main").value(), IsEmpty());
  }
}

TEST_F(SaveFileChangeTest, CorruptStoredDocumentIsMovedAsideAndTheFileGoesOn) {
  std::string id = SaveFile("a.txt", "abc", "ex1");
  // Without a new engine, the save could work from the document in memory and never read the
  // damaged file.
  engine_ = std::make_unique<AutomergeEngine>(dir_);
  std::string stored = DocumentPath(dir_, "main", id).value();
  ASSERT_TRUE(base::WriteFileAtomic(stored, "not a document", 0644));

  auto r = engine_->Call("save_file_change", Change("a.txt", "abcd", "ex2"));
  ASSERT_TRUE(r) << r.error().message();
  // The document ID stays the same even though the stored bytes could not be loaded, so the
  // mapping needs no change.
  EXPECT_EQ(GetText(*r, "documentId"), id);
  EXPECT_EQ(engine_->GetFileMapping("main")->GetDocID("a.txt"), id);
  auto content =
      Call("get_multiple_file_contents",
           {{"requests", ValueList{ValueMap{{"filePath", "a.txt"}, {"exchangeId", ""}}}}});
  EXPECT_EQ(content["files"],
            Value(ValueList{ValueMap{
                {"filePath", "a.txt"}, {"exchangeId", ""}, {"content", "abcd"}, {"found", true}}}));
  // The unreadable bytes are kept beside the store for inspection.
  bool kept = false;
  // Searches the whole test folder by content, so the test does not depend on the name or place
  // given to the file that was moved aside.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    if (e.is_regular_file() && base::ReadFile(e.path().string()).value_or("") == "not a document") {
      kept = true;
    }
  }
  EXPECT_TRUE(kept);
}

TEST_F(SaveFileChangeTest, FailedMappingSaveUndoesTheNewDocument) {
  // A directory where the mapping file belongs makes its save fail.
  std::string blocker = StoreDir(dir_, "main") + "/file-mapping.json/x";
  // Creating the inner folder "x" makes "file-mapping.json" itself a non-empty directory, which a
  // file cannot replace.
  std::filesystem::create_directories(blocker);
  auto r = engine_->Call("save_file_change", Change("a.txt", "abc", "ex1"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("save_file_change: persist mapping for new document: "));
  // The document is made before its mapping is saved, so a failure at that point has to undo three
  // things: the mapping in memory, the stored document and the entry in the list of changed
  // documents.
  EXPECT_EQ(engine_->GetFileMapping("main")->GetDocID("a.txt"), "");
  EXPECT_THAT(ScanDocumentIDs(dir_, "main").value(), IsEmpty());
  EXPECT_EQ(engine_->Call("poll_document_changes", {}).value()["changedDocuments"],
            Value(ValueList{}));
}

TEST_F(SaveFileChangeTest, FailedSaveLeavesNothingPending) {
  std::string id = Save(Change("a.txt", "abc", "ex1"));
  // A document whose content is not a text (as a peer could send it).
  {
    auto locked = engine_->GetOrLoadDocLocked("main", id).value();
    // Replaces the text with a map, so that the next save fails when it sets the content. The
    // change is committed and stored first, which makes it part of the document's regular history.
    ASSERT_TRUE(locked.doc->PutObjectMap(ffi::kRoot, "content"));
    ASSERT_TRUE(locked.doc->Commit("peer", 1));
    ASSERT_TRUE(engine_->SaveDoc("main", id, *locked.doc));
  }
  // Counted after the peer's commit, so that any difference below can come only from the failed
  // save.
  size_t before = History(id).size();
  auto r = engine_->Call("save_file_change", Change("a.txt", "abcd", "ex2"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("save_file_change: set content: "));
  // Field values set before the failure must be rolled back too; left pending, they would go into
  // the next commit under another change's name.
  EXPECT_EQ(Root(id, "lastExchangeId"), "ex1");
  EXPECT_EQ(History(id).size(), before);
}

TEST_F(SaveFileChangeTest, PathIsStoredCleaned) {
  std::string id = Save(Change("src//./x/../a.txt", "abc", "ex1"));
  EXPECT_EQ(Root(id, "filePath"), "src/a.txt");
  EXPECT_EQ(engine_->GetFileMapping("main")->GetDocID("src/a.txt"), id);
  // Both spellings clean to "src/a.txt", so the second save reaches the same document.
  EXPECT_EQ(Save(Change("src/a.txt", "abcd", "ex2")), id);
}

TEST_F(SaveFileChangeTest, DocumentIdForFileComesFromTheMappingOnly) {
  std::string id = Save(Change("a.txt", "abc", "ex1"));
  auto lookup = [&](std::string path) {
    return engine_->Call("get_document_id_for_file", {{"episodeName", "main"}, {"filePath", path}});
  };
  // The lookup uses the cleaned path, but the reply repeats the path as the caller wrote it. An
  // unmapped path gives an empty ID rather than an error.
  EXPECT_EQ(lookup("./a.txt").value(), (ValueMap{{"filePath", "./a.txt"}, {"documentId", id}}));
  EXPECT_EQ(lookup("b.txt").value(), (ValueMap{{"filePath", "b.txt"}, {"documentId", ""}}));
  // A previous path of a renamed file is not an answer.
  engine_->GetFileMapping("main")->Set("b.txt", id);
  // Here the old name gives nothing, although the mapping still knows it as an alias; a caller
  // asking for "a.txt" must not be handed the document of "b.txt".
  EXPECT_EQ(GetText(lookup("a.txt").value(), "documentId"), "");
  EXPECT_EQ(GetText(lookup("b.txt").value(), "documentId"), id);

  ASSERT_TRUE(engine_->Shutdown());
  EXPECT_TRUE(lookup("b.txt").error().Is(ErrEngineShutDown));
}

TEST_F(SaveFileChangeTest, ShutdownSavesWhatTheStoreDoesNotHoldYet) {
  std::string id = Save(Change("a.txt", "abc", "ex1"));
  {
    // Left pending, as a rename leaves the new path in the document.
    auto locked = engine_->GetOrLoadDocLocked("main", id).value();
    // Written without a commit or a save, so at this point the new path exists just in the loaded
    // document.
    ASSERT_TRUE(locked.doc->PutString(ffi::kRoot, "filePath", "c.txt"));
  }
  ASSERT_TRUE(engine_->Shutdown());

  engine_ = std::make_unique<AutomergeEngine>(dir_);
  EXPECT_EQ(Root(id, "filePath"), "c.txt");
  // The second entry shows that shutdown committed the pending change before storing the document.
  EXPECT_EQ(History(id).size(), 2u);
}

TEST(CleanProjectPathTest, KeepsOnlyPathsInsideTheProject) {
  // An empty optional means the path is refused.
  struct Case {
    const char* path;
    std::optional<std::string> clean;
  };
  // "a/.." is refused because it cleans to ".", the project itself, while "a/../b.txt" stays
  // inside. "..x/y" is accepted: its first part merely begins with two dots and is an ordinary
  // name, so a plain prefix test would be wrong.
  for (const Case& c : {
           Case{"a.txt", "a.txt"},
           Case{"  src//b/./c.txt/ ", "src/b/c.txt"},
           Case{"a/../b.txt", "b.txt"},
           Case{"a/..", std::nullopt},
           Case{"", std::nullopt},
           Case{" \t\n", std::nullopt},
           Case{".", std::nullopt},
           Case{" .. ", std::nullopt},
           Case{"../x", std::nullopt},
           Case{"a/../../x", std::nullopt},
           Case{"/etc/hosts", std::nullopt},
           Case{" /etc/hosts", std::nullopt},
           Case{"..x/y", "..x/y"},
       }) {
    EXPECT_EQ(CleanProjectPath(c.path), c.clean) << c.path;
  }
}

TEST(ChangeMetadataTest, BuildsCompactSortedJsonWithPreviews) {
  std::string prompt(150, 'p');
  std::string reply;
  // 120 times "é" is 240 bytes. The preview keeps 100 code points, which is 200 bytes; a limit
  // counted in bytes would keep only 50 characters.
  for (int i = 0; i < 120; ++i) reply += "é";
  ChangeMetadataFields f{.exchange_id = "ex<1>",
                         .change_type = "modify",
                         .session_id = "s&1",
                         .agent_type = "claude",
                         .agent_model = "",
                         .actor_host = "h",
                         .actor_username = "",
                         .user_prompt = prompt,
                         .agent_reply = reply};
  std::string reply100;
  for (int i = 0; i < 100; ++i) reply100 += "é";
  EXPECT_EQ(BuildChangeMetadata(f),
            R"({"actorHost":"h","agentReplyPreview":")" + reply100 +
                R"(","agentType":"claude","changeType":"modify","exchangeId":"ex\u003c1\u003e",)"
                R"("sessionId":"s\u00261","userPromptPreview":")" +
                std::string(100, 'p') + R"(","v":1})");
  // changeType, exchangeId, sessionId and the version are written even when there is nothing to
  // put in them.
  EXPECT_EQ(BuildChangeMetadata({}), R"({"changeType":"","exchangeId":"","sessionId":"","v":1})");
}

TEST(ChangeMetadataTest, ParseKeepsOnlyStringMembers) {
  EXPECT_THAT(ParseChangeMetadataJSON(R"({"exchangeId":"e","v":1,"x":null,"agentType":"a"})"),
              ElementsAre(Pair("agentType", "a"), Pair("exchangeId", "e")));
  // The last case is valid JSON with a space in front and still gives an empty map: the message
  // has to start with the brace itself. A plain message such as "init" is likewise no error.
  for (const char* bad : {"", "init", "[1]", "{broken", " {\"a\":\"b\"}"}) {
    EXPECT_THAT(ParseChangeMetadataJSON(bad), IsEmpty()) << bad;
  }
}

TEST(ChangeMetadataTest, ChangeTypesAreNormalised) {
  EXPECT_EQ(NormalizeChangeType("  Create\t"), "create");
  EXPECT_EQ(NormalizeChangeType(" "), "modify");
  EXPECT_TRUE(IsDeleteChangeType("DELETE "));
  EXPECT_TRUE(IsDeleteChangeType("remove"));
  // The whole normalised word has to match, so a longer word that begins with "delete" is not a
  // deletion.
  EXPECT_FALSE(IsDeleteChangeType("deleted"));
}

}  // namespace
}  // namespace quirn::automerge
