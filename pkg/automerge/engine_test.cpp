/*
 * Tests what the engine's operations rest on: dispatch by name, loading, caching and flushing of
 * documents, the file mapping, the record of changed documents, shut-down, and the scan that turns
 * stored files back into document ids. Tests either plant documents or raw bytes in the store
 * under dir_ and look at them through engine_, or change things through engine_ and look at the
 * disk. A second engine on the same directory shows what was really written, as it shares none of
 * the first one's cached documents. Shut-down comes after the work in each test that uses it,
 * since most later calls are refused with ErrEngineShutDown.
 */
#include "pkg/automerge/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "pkg/automerge/engine_test_fixture.h"
#include "pkg/automerge/log_capture_for_test.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"

namespace quirn::automerge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Parameters go to engine_->Call as given, so each call that needs an episode has to name it.
class EngineTest : public testing::EngineTestFixture {
 protected:
  EngineTest() : EngineTestFixture("automerge-engine-") {}

  // Stores a document with the given root texts directly in the store.
  void Store(const std::string& id, const std::map<std::string, std::string>& root) {
    // The document is built without the engine, which therefore has nothing cached for the id and
    // must load it from disk. A failed ASSERT in here ends only this helper; the test itself runs
    // on.
    auto doc = ffi::NewDoc();
    for (const auto& [k, v] : root) ASSERT_TRUE(doc->PutString(ffi::kRoot, k, v));
    ASSERT_TRUE(doc->Commit("init", 1));
    auto bytes = doc->Save().value();
    ASSERT_TRUE(SaveDocument(
        dir_, "ep", id, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }

  // A failure is recorded and an empty map returned, so the test continues. An empty map is also
  // the right answer to ping, so it is the EXPECT, not the returned value, that tells the two
  // apart.
  ValueMap Ok(std::string_view method, const ValueMap& params) {
    auto r = engine_->Call(method, params);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    return r ? *r : ValueMap{};
  }
};

TEST_F(EngineTest, DispatchKnowsExactlyTheFiftyOneNames) {
  const auto& names = AutomergeEngine::OperationNames();
  EXPECT_EQ(names.size(), 51u);
  // A set drops duplicates, so an equal size means that no name is listed twice.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 51u);
  // Many operations may fail here for want of parameters. The test asks only that the dispatcher
  // knows each listed name.
  for (auto name : names) {
    auto r = engine_->Call(name, {{"episodeName", "ep"}});
    if (!r) {
      EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("unknown method"))) << name;
    }
  }
  // Names are matched exactly: another case, a trailing space and an empty name are all unknown.
  for (std::string bad : {"Ping", "PING", "ping ", "", "no_such_op"}) {
    auto r = engine_->Call(bad, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "automerge engine: unknown method \"" + bad + "\"");
  }
}

TEST_F(EngineTest, PingAndIgnoredNetworkMessages) {
  EXPECT_THAT(Ok("ping", {{"x", 1}}), IsEmpty());
  EXPECT_THAT(Ok("send_network_message", {}), IsEmpty());
  ASSERT_TRUE(engine_->Shutdown());
  // Ping goes on answering after shut-down, unlike the operations that need documents.
  EXPECT_THAT(Ok("ping", {}), IsEmpty());
}

TEST_F(EngineTest, SetActiveEpisode) {
  // An absent name, an empty one and one that is not text all count as missing and give the same
  // message.
  for (const ValueMap& p :
       {ValueMap{}, ValueMap{{"episodeName", ""}}, ValueMap{{"episodeName", 5}}}) {
    auto r = engine_->Call("set_active_episode", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "set_active_episode: missing episodeName");
  }
  EXPECT_FALSE(engine_->Call("set_active_episode", {{"episodeName", "../up"}}));
  Ok("set_active_episode", {{"episodeName", "ep"}});
  ASSERT_TRUE(engine_->Shutdown());
  auto r = engine_->Call("set_active_episode", {{"episodeName", "ep"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEngineShutDown));
  EXPECT_EQ(r.error().message(), "automerge: engine is shut down");
}

TEST_F(EngineTest, UnsafeEpisodeNamesNeverReachThePaths) {
  for (std::string bad : {"", "a/b", "..", ".x", "a\\b"}) {
    EXPECT_FALSE(engine_->GetOrCreateDoc(bad, "abc")) << bad;
    EXPECT_FALSE(engine_->FlushEpisodeDocuments(bad)) << bad;
    // GetFileMapping has no error to return, so a refused name gives a null pointer, which callers
    // must check for.
    EXPECT_EQ(engine_->GetFileMapping(bad), nullptr) << bad;
    EXPECT_FALSE(engine_->ListAllDocumentIDs(bad)) << bad;
  }
}

TEST_F(EngineTest, LoadErrorsAndCaching) {
  auto missing = engine_->GetOrLoadDoc("ep", "abc");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("load document abc: load document abc: "));
  // The error stays recognizable under the text wrapped around it. OpGetDocumentAtSnapshot depends
  // on this to tell a snapshot that was never stored from one that cannot be read.
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));

  ASSERT_TRUE(SaveDocument(dir_, "ep", "bad", "not a document"));
  // Asked twice, because a failed load must leave nothing in the cache that would let the second
  // one succeed.
  for (int i = 0; i < 2; ++i) {
    auto corrupt = engine_->GetOrLoadDoc("ep", "bad");
    ASSERT_FALSE(corrupt);
    EXPECT_THAT(corrupt.error().message(), StartsWith("parse document bad: automerge ffi: "));
  }
  // The file was left in place for the loader.
  EXPECT_EQ(LoadDocument(dir_, "ep", "bad").value(), "not a document");

  Store("good", {{"k", "v"}});
  auto a = engine_->GetOrLoadDoc("ep", "good").value();
  auto b = engine_->GetOrLoadDoc("ep", "good").value();
  // Both calls must give the same handle; two separate copies of one document could drift apart
  // and overwrite each other when saved.
  EXPECT_EQ(a, b);
}

TEST_F(EngineTest, CreateStartsAnewOnlyWhenNoFileExists) {
  testing::LogCapture logs;
  auto fresh = engine_->GetOrCreateDoc("ep", "new-doc");
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->Length(ffi::kRoot), 0);

  // A corrupt file is moved aside and reported before a new document starts.
  ASSERT_TRUE(SaveDocument(dir_, "ep", "bad", "garbage"));
  auto anew = engine_->GetOrCreateDoc("ep", "bad");
  ASSERT_TRUE(anew);
  EXPECT_TRUE(logs.Has(log::Level::kError, "Corrupt document moved aside, starting a new one"));
  std::vector<std::string> names;
  // The store splits an id after its second character into folder and file name, so "bad" lies at
  // "ba/d".
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/episodes/ep/crdt-storage/ba")) {
    names.push_back(e.path().filename());
  }
  // A single name shows that the garbage was renamed, not copied, and that the new document is not
  // on disk yet.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], StartsWith("d.corrupt-"));
  EXPECT_EQ(base::ReadFile(dir_ + "/episodes/ep/crdt-storage/ba/" + names[0]).value(), "garbage");
  // The listing goes by stored files: the two new documents exist only in the cache, and the file
  // moved aside does not count as a document.
  EXPECT_THAT(engine_->ListAllDocumentIDs("ep").value(), IsEmpty());

  // An unreadable file (here: a folder where the file should be) fails.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/episodes/ep/crdt-storage/un/readable", 0700));
  // By the same split, "unreadable" is looked for at "un/readable", where the folder now stands.
  // The bytes could not be read, so nothing is known to be corrupt and nothing may be moved aside.
  auto unreadable = engine_->GetOrCreateDoc("ep", "unreadable");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), StartsWith("load document unreadable: "));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/episodes/ep/crdt-storage/un/readable"));
}

TEST_F(EngineTest, FlushWritesCachedDocumentsAndMapping) {
  auto empty = Ok("flush_episode_documents", {{"episodeName", "ep"}});
  EXPECT_EQ(empty, (ValueMap{{"flushedCount", 0}, {"errorCount", 0}}));
  auto mapping = engine_->GetFileMapping("ep");
  mapping->Set("a.txt", "docA");
  // Set changes the mapping in memory only; the file appears with the flush.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/episodes/ep/crdt-storage/file-mapping.json"));

  {
    // The block releases the mutex of docA, which the flush below needs on this same thread.
    auto locked = engine_->GetOrCreateDocLocked("ep", "docA").value();
    // The change is not committed here, yet the second engine must find it after the flush.
    ASSERT_TRUE(locked.doc->PutString(ffi::kRoot, "filePath", "a.txt"));
  }
  auto r = Ok("flush_episode_documents", {{"episodeName", "ep"}});
  EXPECT_EQ(r, (ValueMap{{"flushedCount", 1}, {"errorCount", 0}}));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/episodes/ep/crdt-storage/file-mapping.json"));
  AutomergeEngine other(dir_);
  auto loaded = other.GetOrLoadDoc("ep", "docA");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->GetString(ffi::kRoot, "filePath").first, "a.txt");
}

TEST_F(EngineTest, FlushSavesTheMappingAlsoWithoutCachedDocumentsAndCountsItsFailure) {
  const std::string mapping_path = dir_ + "/episodes/ep/crdt-storage/file-mapping.json";
  engine_->GetFileMapping("ep")->Set("a.txt", "docA");
  auto r = Ok("flush_episode_documents", {{"episodeName", "ep"}});
  // Saving the mapping does not add to flushedCount, which is for documents.
  EXPECT_EQ(r, (ValueMap{{"flushedCount", 0}, {"errorCount", 0}}));
  EXPECT_EQ(LoadFileMapping(mapping_path).value()->GetDocID("a.txt"), "docA");

  // A directory where the mapping file belongs makes its save fail.
  ASSERT_TRUE(base::RemoveAll(mapping_path));
  ASSERT_TRUE(base::MakeDirs(mapping_path + "/x", 0700));
  // Gives the flush a new entry to save. The failure raises errorCount while the call itself still
  // succeeds.
  engine_->GetFileMapping("ep")->Set("b.txt", "docB");
  r = Ok("flush_episode_documents", {{"episodeName", "ep"}});
  EXPECT_EQ(r, (ValueMap{{"flushedCount", 0}, {"errorCount", 1}}));
}

// A flush lists the cached documents, then saves them one by one under their
// mutexes: one dropped from the cache in between must not be written back.
TEST_F(EngineTest, FlushSkipsADocumentDroppedAfterItWasListed) {
  ASSERT_TRUE(engine_->Call("create_digest", {{"episodeName", "ep"}, {"digestId", "d1"}}));
  const std::string digest_path = DocumentPath(dir_, "ep", "digest-d1").value();
  // Sorted before the digest, so the flush waits here with the digest listed.
  auto first = engine_->GetOrCreateDocLocked("ep", "a-first").value();
  // Written by the flusher thread and read only after the join. It is declared before the thread,
  // so it outlives it.
  Result<ValueMap> flushed;
  std::jthread flusher([&] {
    flushed = engine_->Call("flush_episode_documents", {{"episodeName", "ep"}});
  });
  // Lets the flush take its listing; should it come later, it never sees the
  // digest and the checks below hold all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The delete can go through while the flush waits, because the flush holds no mutex of the
  // digest yet. It removes the digest's file as well as the cached document.
  ASSERT_TRUE(engine_->Call("delete_digest",
                            {{"episodeName", "ep"}, {"digestId", "d1"}, {"hardDelete", true}}));
  // Lets the flush save a-first and move on to the digest, which is gone by now.
  first.lock.unlock();
  flusher.join();
  ASSERT_TRUE(flushed) << flushed.error().message();
  // The one flushed document is a-first. The dropped digest counts neither as flushed nor as an
  // error.
  EXPECT_EQ(*flushed, (ValueMap{{"flushedCount", 1}, {"errorCount", 0}}));
  EXPECT_FALSE(std::filesystem::exists(digest_path));
}

TEST_F(EngineTest, PollTakesChangedDocumentsOnce) {
  engine_->TrackChangedDoc("ep", "d1");
  engine_->TrackChangedDoc("ep", "d1");
  engine_->TrackChangedDoc("ep2", "d2");
  auto r = Ok("poll_document_changes", {});
  const auto& list = *r["changedDocuments"].get_if<ValueList>();
  // Tracking d1 twice gives one entry, so three calls leave two: d1 of "ep" and d2 of "ep2". The
  // second poll finds nothing, as the first one emptied the record.
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(Ok("poll_document_changes", {}), (ValueMap{{"changedDocuments", ValueList{}}}));
}

TEST_F(EngineTest, ShutdownClosesHandlesAndRefusesLaterWork) {
  auto doc = engine_->GetOrCreateDoc("ep", "docA").value();
  engine_->GetFileMapping("ep")->Set("x", "docA");
  engine_->TrackChangedDoc("ep", "docA");
  ASSERT_TRUE(engine_->Shutdown());
  // Shut-down closes the document even though the test still shares the handle. The object stays
  // alive, and using it gives an error.
  EXPECT_TRUE(doc->closed());
  EXPECT_EQ(doc->Save().error().message(), "automerge ffi: doc is closed");
  // The entry set above was only in memory, so shut-down must have saved the mapping.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/episodes/ep/crdt-storage/file-mapping.json"));
  EXPECT_TRUE(engine_->GetOrLoadDoc("ep", "docA").error().Is(ErrEngineShutDown));
  EXPECT_TRUE(engine_->GetFileSaveMutex("ep", "x").error().Is(ErrEngineShutDown));
  EXPECT_EQ(engine_->GetFileMapping("ep"), nullptr);
  EXPECT_TRUE(engine_->Call("flush_episode_documents", {{"episodeName", "ep"}})
                  .error()
                  .Is(ErrEngineShutDown));
  // Polling still answers, but the change tracked before shut-down is dropped.
  EXPECT_EQ(Ok("poll_document_changes", {}), (ValueMap{{"changedDocuments", ValueList{}}}));
  // A type lookup answers "unknown" where other work is refused, so a caller cannot tell from it
  // that the engine has stopped.
  EXPECT_EQ(engine_->GetDocumentType("ep", "docA").value(), "unknown");
  EXPECT_EQ(engine_->ReconcileFileMapping("ep").error().message(),
            "automerge: engine is shut down");
  // A second shut-down must succeed as well.
  ASSERT_TRUE(engine_->Shutdown());
}

// Several threads change their own documents while flushes run; shut-down
// then closes everything without a handle closed under a user.
TEST_F(EngineTest, ConcurrentWorkFlushAndShutdown) {
  constexpr int kThreads = 6;
  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([this, t] {
      // Each thread keeps to its own document, so the last value of each is known however the
      // threads interleave.
      std::string id = "doc-" + std::to_string(t);
      for (int i = 0; i < 30; ++i) {
        auto locked = engine_->GetOrCreateDocLocked("ep", id);
        if (!locked) return;  // shut down
        if (!locked->doc->PutInt(ffi::kRoot, "n", i)) return;
        (void)engine_->SaveDoc("ep", id, *locked->doc);
        // The mutex covers the change and its save together, so a flush of this document cannot
        // come between them, and it is released before the engine's record of changes is touched.
        locked->lock.unlock();
        engine_->TrackChangedDoc("ep", id);
      }
    });
  }
  std::jthread flusher([this] {
    for (int i = 0; i < 10; ++i) (void)engine_->FlushEpisodeDocuments("ep");
  });
  // Clearing the vector joins every worker, and the flusher is joined next, so shut-down starts
  // with no thread at work.
  workers.clear();
  flusher.join();
  ASSERT_TRUE(engine_->Shutdown());
  AutomergeEngine reader(dir_);
  for (int t = 0; t < kThreads; ++t) {
    auto doc = reader.GetOrLoadDoc("ep", "doc-" + std::to_string(t));
    ASSERT_TRUE(doc) << doc.error().message();
    // The loop counter runs from 0 to 29, so 29 is the last value stored; a lower one would mean
    // that an older state overwrote a newer one.
    EXPECT_EQ((*doc)->GetInt(ffi::kRoot, "n").first, 29);
  }
}

TEST_F(EngineTest, DocumentTypes) {
  // A document without a type but with a filePath counts as a file. In the next one docType "blob"
  // wins over type "file".
  Store("fileDoc", {{"filePath", "a.txt"}});
  Store("blobDoc", {{"filePath", "b.bin"}, {"type", "file"}, {"docType", "blob"}});
  Store("session-1", {{"type", "session"}});
  Store("bare", {{"other", "x"}});
  struct Case {
    std::string id, want;
  } cases[] = {{"fileDoc", "file"},
               {"blobDoc", "blob"},
               {"session-1", "session"},
               {"bare", "unknown"},
               {"missing", "unknown"}};
  for (const auto& c : cases) {
    auto r = Ok("get_document_type", {{"episodeName", "ep"}, {"documentId", c.id}});
    EXPECT_EQ(r, (ValueMap{{"type", c.want}})) << c.id;
  }
  // The missing mappings were healed and saved.
  auto m = LoadFileMapping(dir_ + "/episodes/ep/crdt-storage/file-mapping.json").value();
  // Looking up the type also mapped the path to its document. The mapping is read from disk here
  // with no flush before it, so the lookup itself saved it.
  EXPECT_EQ(m->GetDocID("a.txt"), "fileDoc");
  EXPECT_EQ(m->GetDocID("b.bin"), "blobDoc");
}

TEST_F(EngineTest, ListingRecoversFoldedIdsAndSkipsCorrupt) {
  testing::LogCapture logs;
  std::string id;
  // Repeats until the id starts with a letter, since a digit has no other case to flip.
  do id = GenerateDocumentID();
  while (!std::isalpha(static_cast<unsigned char>(id[0])));
  std::string folded = id;
  folded[0] =
      std::isupper(static_cast<unsigned char>(id[0])) ? std::tolower(id[0]) : std::toupper(id[0]);
  Store(folded, {{"filePath", "f.txt"}, {"type", "file"}});
  // Neither its name nor a case flip is valid, but the body names the id.
  std::string body_id = GenerateDocumentID();
  Store("zz-broken", {});
  // The name cannot be turned into a valid id, so the scan takes the one in the body and drops its
  // "automerge:" prefix.
  Store("zzzzzz", {{"documentId", "automerge:" + body_id}, {"type", "file"}});
  ASSERT_TRUE(SaveDocument(dir_, "ep", "corrupt-x", "garbage"));

  auto ids = engine_->ListAllDocumentIDs("ep").value();
  // Ids that cannot be recovered keep the names of their files. The list comes back sorted, and as
  // two of the ids are random, the expected one has to be sorted too.
  std::vector<std::string> want = {id, body_id, "corrupt-x", "zz-broken"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_TRUE(logs.Has(log::Level::kWarn,
                       "scanCanonicalDocumentIDs: recovered canonical id from FS-derived id"));

  auto r = Ok("list_documents", {{"episodeName", "ep"}});
  const auto& docs = *r["documents"].get_if<ValueList>();
  ASSERT_EQ(docs.size(), 3u);  // the corrupt one is left out
  EXPECT_TRUE(logs.Has(log::Level::kWarn, "list_documents: failed to load document"));
  bool saw_folded = false;
  for (const auto& d : docs) {
    const auto& m = *d.get_if<ValueMap>();
    // The file lies under the folded name but is listed under the recovered id, so loading by that
    // id must still reach it.
    if (GetText(m, "documentId") == id) {
      saw_folded = true;
      EXPECT_EQ(GetText(m, "filePath"), "f.txt");
      EXPECT_EQ(GetText(m, "type"), "file");
      // A root text the document does not have is left out rather than listed as empty.
      EXPECT_EQ(m.count("sessionId"), 0u);
    }
  }
  EXPECT_TRUE(saw_folded);
}

TEST_F(EngineTest, RecoverDocumentByFilePathTakesFirstStoredId) {
  Store("bbb", {{"filePath", "dir/x.txt"}});
  Store("aaa", {{"filePath", "dir//x.txt"}});
  Store("ccc", {{"filePath", "other.txt"}});
  EXPECT_EQ(engine_->RecoverDocumentByFilePath("ep", "dir/./x.txt"), "");  // ids fail base58check
  std::string a = GenerateDocumentID(), b = GenerateDocumentID();
  // The ids are random, so they are swapped to make a the smaller. It is then stored second, which
  // rules out the order of storing as the reason why it is found.
  if (b < a) std::swap(a, b);
  Store(b, {{"filePath", "p.txt"}});
  Store(a, {{"filePath", "p.txt"}});
  EXPECT_EQ(engine_->RecoverDocumentByFilePath("ep", "./p.txt"), a);
  EXPECT_EQ(engine_->RecoverDocumentByFilePath("ep", "none.txt"), "");
}

TEST_F(EngineTest, ReconcileRemovesStaleAndMapsOrphans) {
  // Real generated ids, because recovery by path passes over ids that fail base58check.
  std::string kept = GenerateDocumentID(), orphan = GenerateDocumentID(),
              rival = GenerateDocumentID();
  Store(kept, {{"filePath", "kept.txt"}});
  Store(orphan, {{"filePath", "orphan.txt"}});
  Store(rival, {{"filePath", "kept.txt"}});
  std::string mapping_path = dir_ + "/episodes/ep/crdt-storage/file-mapping.json";
  {
    FileMapping m(mapping_path);
    // Before the run, one entry is right, one names a document that is not stored, and the orphan
    // has no entry at all.
    m.Set("kept.txt", kept);
    m.Set("gone.txt", "deleted-doc");
    ASSERT_TRUE(m.Save());
  }
  ASSERT_TRUE(engine_->ReconcileFileMapping("ep"));
  auto m = LoadFileMapping(mapping_path).value();
  // The rival has the same path as kept, but an entry whose document is stored keeps its place.
  // The stale entry goes and the orphan gains one.
  EXPECT_EQ(m->AllMappings(),
            (std::map<std::string, std::string>{{"kept.txt", kept}, {"orphan.txt", orphan}}));

  // Nothing left to change: the file is not written again.
  ASSERT_TRUE(std::filesystem::remove(mapping_path));
  ASSERT_TRUE(engine_->ReconcileFileMapping("ep"));
  EXPECT_FALSE(std::filesystem::exists(mapping_path));
}

}  // namespace
}  // namespace quirn::automerge
