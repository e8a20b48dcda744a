/*
 * Tests document sync between two engines that have separate storage directories, so a document
 * can cross only in the messages the test carries by hand. A test saves files on one or both
 * sides, passes messages back and forth until neither side has one to send, then compares heads,
 * text, changed marks and stored files. The engines keep their sync states between calls, so
 * earlier exchanges and polls in a test affect what later ones return. Other tests feed in bad
 * messages, failing saves, resets, threads and a shutdown, and the last one checks the network and
 * relay bookkeeping on a single engine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/log_capture_for_test.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/log/log_capture_for_test.h"

namespace quirn::automerge {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Two projects, each with its own engine; each calls the other "server".
class SyncPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_a_ = base::MakeTempDir("", "sync-a-").value();
    dir_b_ = base::MakeTempDir("", "sync-b-").value();
    a_ = std::make_unique<AutomergeEngine>(dir_a_);
    b_ = std::make_unique<AutomergeEngine>(dir_b_);
  }
  void TearDown() override {
    // The engines go before their directories, so no engine from the fixture is still alive when
    // its storage is deleted.
    a_.reset();
    b_.reset();
    (void)base::RemoveAll(dir_a_);
    (void)base::RemoveAll(dir_b_);
  }

  // Returns the id of the document behind the path, or an empty string after recording a test
  // failure. Saving the same path again edits the same document, also on a side that first got it
  // by sync; the same-line test depends on that.
  static std::string SaveFile(AutomergeEngine& engine, const std::string& path,
                              const std::string& content) {
    auto r = engine.Call("save_file_change", {{"episodeName", "main"},
                                              {"filePath", path},
                                              {"content", content},
                                              {"exchangeId", "ex-1"},
                                              {"changeType", "modify"},
                                              {"timestamp", int64_t{1700000000}}});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? GetText(*r, "documentId") : "";
  }

  // Empty bytes mean there is nothing to send. A failed call gives empty bytes too, so the
  // expectation above the return is what tells an error from silence. The syncState in the result
  // is expected to be empty because the engine keeps the state itself.
  static Bytes Generate(AutomergeEngine& engine, const std::string& id) {
    auto r = engine.Call("generate_sync_message", {{"episodeName", "main"}, {"documentId", id}});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    EXPECT_EQ(r->at("syncState"), Value(Bytes{}));
    return *r->at("syncMessage").get_if<Bytes>();
  }

  // Hands msg to the engine and returns its answer, which belongs to whoever sent msg. Empty means
  // the engine has no answer, or that the call failed and was recorded as a test failure.
  static Bytes Receive(AutomergeEngine& engine, const std::string& id, const Bytes& msg) {
    auto r = engine.Call("receive_sync_message",
                         {{"episodeName", "main"}, {"documentId", id}, {"syncMessage", msg}});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    EXPECT_EQ(r->at("syncState"), Value(Bytes{}));
    return *r->at("syncMessage").get_if<Bytes>();
  }

  // Lets `first` speak, then both answer each other, until a round in which
  // neither side has anything to send. False when that never happens.
  static bool SyncUntilQuiet(AutomergeEngine& first, AutomergeEngine& second,
                             const std::string& id) {
    for (int round = 0; round < 20; ++round) {
      bool sent = false;
      // The pair is copied into from and to, so the swap below turns only this turn's roles
      // around. If b opens, a receives and answers; after the swap b receives that answer, and so
      // on until an answer is empty. Then the other side gets its turn to open.
      for (auto [from, to] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
        Bytes msg = Generate(*from, id);
        while (!msg.empty()) {
          sent = true;
          msg = Receive(*to, id, msg);
          std::swap(from, to);
        }
      }
      // Quiet means that both openings of one round were empty. An exchange that settles in round
      // one therefore still needs a second round to prove it.
      if (!sent) return true;
    }
    return false;
  }

  // Heads are the hashes of the changes that no other change builds on, so equal heads on both
  // sides mean equal histories, not just equal text.
  static ffi::Heads Heads(AutomergeEngine& engine, const std::string& id) {
    auto locked = engine.GetOrLoadDocLocked("main", id).value();
    return locked.doc->GetHeads();
  }
  static std::string Content(AutomergeEngine& engine, const std::string& id) {
    auto locked = engine.GetOrLoadDocLocked("main", id).value();
    auto [obj, ok] = locked.doc->GetObjID(ffi::kRoot, "content");
    // The marker keeps a document that has no content object apart from one whose text is empty.
    return ok ? locked.doc->Text(obj).value() : "<none>";
  }
  // Polling also takes the marks away: a second poll lists just what changed since the first.
  // Tests call this and drop the result to clear marks left by their own setup.
  static std::vector<std::string> Changed(AutomergeEngine& engine) {
    std::vector<std::string> ids;
    auto r = engine.Call("poll_document_changes", {}).value();
    for (const auto& v : *r.at("changedDocuments").get_if<ValueList>()) {
      const auto& m = *v.get_if<ValueMap>();
      EXPECT_EQ(GetText(m, "episodeName"), "main");
      ids.push_back(GetText(m, "documentId"));
    }
    return ids;
  }
  // Counts the documents the engine holds in memory for the episode. Failed saves are added to the
  // successful ones, so a document counts whether or not it could be written.
  static int64_t CachedCount(AutomergeEngine& engine) {
    auto r = engine.Call("flush_episode_documents", {{"episodeName", "main"}}).value();
    return *GetInteger(r, "flushedCount") + *GetInteger(r, "errorCount");
  }
  // Edits the document beside its text, under a root key, and saves it while the lock is still
  // held. A failed ASSERT here leaves this helper but not the calling test, which runs on with the
  // failure recorded.
  static void PutRoot(AutomergeEngine& engine, const std::string& id, const std::string& key,
                      const std::string& value) {
    auto locked = engine.GetOrLoadDocLocked("main", id).value();
    ASSERT_TRUE(locked.doc->PutString(ffi::kRoot, key, value));
    ASSERT_TRUE(locked.doc->Commit("edit " + key, 1700000001000));
    ASSERT_TRUE(engine.SaveDoc("main", id, *locked.doc));
  }

  std::string dir_a_, dir_b_;
  std::unique_ptr<AutomergeEngine> a_, b_;
};

TEST_F(SyncPairTest, DocumentsOfEachSideReachTheOtherAndAreStoredAndMarkedChanged) {
  std::string x = SaveFile(*a_, "src/x.txt", "alpha\nbeta\n");
  std::string y = SaveFile(*a_, "src/y.txt", "gamma\n");
  std::string z = SaveFile(*b_, "docs/z.md", "# zeta\n");
  // Clears the marks made by the saves above, so the later polls show what sync alone brought in.
  Changed(*a_);
  Changed(*b_);

  // The side that lacks a document speaks first, as a client asking for a
  // document the server named.
  ASSERT_TRUE(SyncUntilQuiet(*b_, *a_, x));
  // Here the side that already holds the document opens, so the test covers both directions of
  // opening.
  ASSERT_TRUE(SyncUntilQuiet(*a_, *b_, y));
  ASSERT_TRUE(SyncUntilQuiet(*a_, *b_, z));

  for (const auto& id : {x, y, z}) {
    EXPECT_EQ(Heads(*a_, id), Heads(*b_, id)) << id;
    EXPECT_EQ(Content(*a_, id), Content(*b_, id)) << id;
  }
  EXPECT_EQ(Content(*b_, x), "alpha\nbeta\n");
  EXPECT_EQ(Content(*a_, z), "# zeta\n");
  // Each side lists what it received. Handing a document over does not mark it: z is missing from
  // b's list, and x and y from a's.
  EXPECT_THAT(Changed(*b_), UnorderedElementsAre(x, y));
  EXPECT_THAT(Changed(*a_), UnorderedElementsAre(z));

  // Stored whole: a new engine over each project reads them from disk.
  AutomergeEngine reopened_b(dir_b_);
  // Nothing was flushed since the exchange and b_ is still open, so this text can be on disk only
  // if receiving the changes also saved them.
  EXPECT_EQ(Content(reopened_b, x), "alpha\nbeta\n");
  EXPECT_EQ(Heads(reopened_b, y), Heads(*a_, y));
  AutomergeEngine reopened_a(dir_a_);
  EXPECT_EQ(Content(reopened_a, z), "# zeta\n");

  // Nothing new: another exchange changes nothing on either side.
  ASSERT_TRUE(SyncUntilQuiet(*a_, *b_, x));
  EXPECT_THAT(Changed(*a_), IsEmpty());
  EXPECT_THAT(Changed(*b_), IsEmpty());
}

TEST_F(SyncPairTest, ConcurrentEditsOfOneDocumentMerge) {
  std::string x = SaveFile(*a_, "x.txt", "one\n");
  ASSERT_TRUE(SyncUntilQuiet(*b_, *a_, x));
  // The two edits are made with no exchange between them, so neither builds on the other. They use
  // different keys, so both values must survive the merge.
  PutRoot(*a_, x, "left", "from a");
  PutRoot(*b_, x, "right", "from b");
  Changed(*a_);
  Changed(*b_);

  ASSERT_TRUE(SyncUntilQuiet(*a_, *b_, x));

  EXPECT_EQ(Heads(*a_, x), Heads(*b_, x));
  // Merging adds no change of its own. The two edits stay side by side as two heads until a later
  // change builds on both.
  EXPECT_EQ(Heads(*a_, x).size(), 2u);
  for (AutomergeEngine* e : {a_.get(), b_.get()}) {
    auto locked = e->GetOrLoadDocLocked("main", x).value();
    EXPECT_EQ(locked.doc->GetString(ffi::kRoot, "left").first, "from a");
    EXPECT_EQ(locked.doc->GetString(ffi::kRoot, "right").first, "from b");
  }
  EXPECT_THAT(Changed(*a_), UnorderedElementsAre(x));
  EXPECT_THAT(Changed(*b_), UnorderedElementsAre(x));
}

// The files each side lists as merged from same-line edits, as
// "path:regions".
std::vector<std::string> Listed(AutomergeEngine& engine) {
  std::vector<std::string> out;
  auto listed = engine.ListSameLineConflicts("main");
  EXPECT_TRUE(listed) << (listed ? "" : listed.error().message());
  // The empty list returned here would satisfy an IsEmpty check, but the expectation above has
  // already failed the test.
  if (!listed) return out;
  for (const auto& c : *listed) {
    EXPECT_FALSE(c.DocumentID.empty());
    EXPECT_FALSE(c.DetectedAt.empty());
    out.push_back(c.FilePath + ":" + std::to_string(c.Regions));
  }
  return out;
}

// One capture sees the logs of both engines, so a file appears once for each side that warned
// about it.
std::vector<std::string> SameLineWarnings(const log::testing::LogCapture& logs) {
  std::vector<std::string> paths;
  for (const auto& e :
       logs.WithMessage("Concurrent edits to the same lines merged; check the file")) {
    EXPECT_EQ(e.level, log::Level::kWarn);
    paths.push_back(e.attrs.contains("path") ? e.attrs.at("path") : "<none>");
  }
  return paths;
}

TEST_F(SyncPairTest, ConcurrentEditsOfTheSameLineAreListedOnBothSidesUntilTheTextIsEdited) {
  std::string x = SaveFile(*a_, "conf/app.toml", "name = \"x\"\nversion = 1\n");
  ASSERT_TRUE(SyncUntilQuiet(*b_, *a_, x));
  // Both sides start from version = 1 and rewrite that line before they talk again, a to 2 and b
  // to 10. The first line is left alone, so exactly one region clashes.
  SaveFile(*a_, "conf/app.toml", "name = \"x\"\nversion = 2\n");
  SaveFile(*b_, "conf/app.toml", "name = \"x\"\nversion = 10\n");

  // Started after the first sync and the saves, so the warnings counted below come from the merge
  // or from what follows it.
  log::testing::LogCapture logs;
  ASSERT_TRUE(SyncUntilQuiet(*a_, *b_, x));
  // The merge stands, whatever it made of the line.
  EXPECT_EQ(Content(*a_, x), Content(*b_, x));
  // One warning on each side, naming the file.
  EXPECT_THAT(SameLineWarnings(logs), ::testing::ElementsAre("conf/app.toml", "conf/app.toml"));
  EXPECT_THAT(Listed(*a_), ::testing::ElementsAre("conf/app.toml:1"));
  EXPECT_THAT(Listed(*b_), ::testing::ElementsAre("conf/app.toml:1"));
  // Kept in the store: a restarted daemon still lists it.
  EXPECT_THAT(Listed(*std::make_unique<AutomergeEngine>(dir_b_)),
              ::testing::ElementsAre("conf/app.toml:1"));

  // Recording the text as it stands (the watcher seeing the merge written)
  // is no look at it; an edit of the text is.
  SaveFile(*b_, "conf/app.toml", Content(*b_, x));
  EXPECT_THAT(Listed(*b_), ::testing::ElementsAre("conf/app.toml:1"));
  SaveFile(*b_, "conf/app.toml", "name = \"x\"\nversion = 3\n");
  EXPECT_THAT(Listed(*b_), IsEmpty());
  // The clearing is stored as well: a new engine over the same directory does not bring the entry
  // back.
  EXPECT_THAT(Listed(*std::make_unique<AutomergeEngine>(dir_b_)), IsEmpty());
  // An edit on b clears b's list alone. The entry on a stays until the edit arrives there by sync.
  EXPECT_THAT(Listed(*a_), ::testing::ElementsAre("conf/app.toml:1"));

  // That edit built on the merge: the other side takes it as the answer,
  // with no new warning.
  ASSERT_TRUE(SyncUntilQuiet(*b_, *a_, x));
  EXPECT_EQ(Content(*a_, x), "name = \"x\"\nversion = 3\n");
  EXPECT_THAT(Listed(*a_), IsEmpty());
  // The same capture is still running, so a count of two means the last exchange added no warning
  // to the earlier pair.
  EXPECT_EQ(SameLineWarnings(logs).size(), 2u);
}

TEST_F(SyncPairTest, ConcurrentEditsOfOtherLinesOrOfOneSideAreNotListed) {
  struct Case {
    const char* name;
    const char* base;
    const char* a;  // null: no edit on that side
    const char* b;
    const char* merged;
  };
  const Case cases[] = {
      {"different lines", "l1\nl2\nl3\n", "L1\nl2\nl3\n", "l1\nl2\nL3\n", "L1\nl2\nL3\n"},
      {"adjacent lines", "a\nb\nc\n", "a\nB\nc\n", "a\nb\nC\n", "a\nB\nC\n"},
      {"lines added at both ends", "m\n", "top\nm\n", "m\nend\n", "top\nm\nend\n"},
      {"one side only", "v = 1\n", "v = 2\n", nullptr, "v = 2\n"},
      {"the other side only", "v = 1\n", nullptr, "v = 3\n", "v = 3\n"},
  };
  log::testing::LogCapture logs;
  int n = 0;
  for (const Case& c : cases) {
    // A path of its own gives each case a fresh document. The lists are checked once after the
    // loop, and a stray entry names its case by number: case1.txt is "adjacent lines".
    const std::string path = "case" + std::to_string(n++) + ".txt";
    std::string id = SaveFile(*a_, path, c.base);
    ASSERT_TRUE(SyncUntilQuiet(*b_, *a_, id)) << c.name;
    if (c.a != nullptr) SaveFile(*a_, path, c.a);
    if (c.b != nullptr) SaveFile(*b_, path, c.b);
    ASSERT_TRUE(SyncUntilQuiet(*a_, *b_, id)) << c.name;
    EXPECT_EQ(Content(*a_, id), c.merged) << c.name;
    EXPECT_EQ(Content(*b_, id), c.merged) << c.name;
  }
  EXPECT_THAT(Listed(*a_), IsEmpty());
  EXPECT_THAT(Listed(*b_), IsEmpty());
  EXPECT_THAT(SameLineWarnings(logs), IsEmpty());
}

TEST_F(SyncPairTest, UnknownDocumentIdsAreNeitherCachedNorStored) {
  // Ids that neither side has: the exchange carries no changes.
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(GenerateDocumentID());
  for (const auto& id : ids) ASSERT_TRUE(SyncUntilQuiet(*b_, *a_, id));

  EXPECT_EQ(CachedCount(*a_), 0);
  EXPECT_EQ(CachedCount(*b_), 0);
  EXPECT_THAT(Changed(*a_), IsEmpty());
  EXPECT_THAT(Changed(*b_), IsEmpty());
  for (const auto& id : ids) {
    EXPECT_FALSE(std::filesystem::exists(DocumentPath(dir_b_, "main", id).value())) << id;
  }

  // Past the bound on remembered exchanges, unknown documents still sync
  // once their changes appear.
  for (size_t i = 0; i < AutomergeEngine::kMaxSyncOnlyDocuments + 10; ++i) {
    // An engine that knows nothing of an id still has an opening message for it, and that exchange
    // is remembered. Ten more than the bound makes sure the bound is passed before the real
    // document below is synced.
    ASSERT_FALSE(Generate(*b_, GenerateDocumentID()).empty());
  }
  std::string x = SaveFile(*a_, "late.txt", "late\n");
  ASSERT_TRUE(SyncUntilQuiet(*b_, *a_, x));
  EXPECT_EQ(Content(*b_, x), "late\n");
  // Of all the ids b has spoken about, only x brought changes, so only x is held as a document.
  EXPECT_EQ(CachedCount(*b_), 1);
}

TEST_F(SyncPairTest, PatchLogMismatchResetsTheStateAndTheNextExchangeStartsAfresh) {
  std::string x = SaveFile(*a_, "x.txt", "one\n");
  ASSERT_TRUE(SyncUntilQuiet(*b_, *a_, x));
  // In step: nothing to say.
  ASSERT_TRUE(Generate(*b_, x).empty());

  int injected = 0;
  // Replaces b's receiving step with one that fails. The failure carries nothing but its text, so
  // the text is what the engine has to recognise the mismatch by.
  b_->SetSyncReceiverForTesting(
      [&](ffi::Doc&, ffi::SyncState&, const Bytes&) -> Result<ffi::SyncResult> {
        ++injected;
        return Fail(
            "automerge ffi: automerge_receive_and_respond: receive: patch logs cannot be shared "
            "between documents");
      });
  // The sides are in step, so a needs a new change before it has anything to send.
  PutRoot(*a_, x, "k", "v");
  Bytes msg = Generate(*a_, x);
  ASSERT_FALSE(msg.empty());

  testing::LogCapture logs;
  auto direct = b_->ReceiveSyncMessage("main", x, msg);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().Is(ErrSyncStateReset));
  EXPECT_EQ(direct.error().message(), "automerge: sync state reset after PatchLogMismatch");
  // The first attempt applied nothing, so the same message can be sent again. The error must keep
  // its identity through Call, where callers test for it with Is.
  auto through_call = b_->Call("receive_sync_message",
                               {{"episodeName", "main"}, {"documentId", x}, {"syncMessage", msg}});
  ASSERT_FALSE(through_call);
  EXPECT_TRUE(through_call.error().Is(ErrSyncStateReset));
  EXPECT_EQ(injected, 2);
  EXPECT_TRUE(logs.Has(log::Level::kWarn, "PatchLogMismatch during sync, resetting sync state"));

  // A fresh state knows nothing of the peer, so it speaks again.
  b_->SetSyncReceiverForTesting(nullptr);
  EXPECT_FALSE(Generate(*b_, x).empty());
  // Both sides are reset, not just b: a's state still counts its message as sent, although b did
  // not take it in.
  b_->ResetSyncState("main", x);
  a_->ResetSyncState("main", x);
  ASSERT_TRUE(SyncUntilQuiet(*b_, *a_, x));
  EXPECT_EQ(Heads(*a_, x), Heads(*b_, x));
}

TEST_F(SyncPairTest, OtherReceiveFailuresAreWrapped) {
  std::string x = SaveFile(*a_, "x.txt", "one\n");
  struct Case {
    std::string name;
    Value message;
    std::string error;
  };
  // The prefix shows where a message was refused. A string passes the parameter check and fails
  // while being read as a sync message ("receive sync message: "); a number or a missing value is
  // stopped by Call itself ("receive_sync_message: ").
  const std::vector<Case> cases = {
      {"empty bytes", Bytes{}, "receive sync message: automerge ffi: empty sync message"},
      {"not a sync message", std::string("garbage"), "receive sync message: automerge ffi: "},
      {"number", int64_t{7}, "receive_sync_message: invalid syncMessage type"},
      {"absent", Value{}, "receive_sync_message: invalid syncMessage type"},
  };
  for (const auto& c : cases) {
    ValueMap params{{"episodeName", "main"}, {"documentId", x}};
    // A null Value stands for leaving the parameter out, so the "absent" case sends no syncMessage
    // key at all.
    if (c.message.get_if<std::monostate>() == nullptr) params["syncMessage"] = c.message;
    auto r = a_->Call("receive_sync_message", params);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    EXPECT_FALSE(r.error().Is(ErrSyncStateReset)) << c.name;
  }
  EXPECT_EQ(Content(*a_, x), "one\n");
  EXPECT_THAT(Changed(*a_), UnorderedElementsAre(x));  // from the save only

  // One byte over the limit. The error must speak of the size, not of bytes that cannot be read.
  Bytes huge(AutomergeEngine::kMaxSyncMessageBytes + 1, 0);
  auto r = a_->ReceiveSyncMessage("main", x, huge);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("exceeds the limit"));
}

TEST_F(SyncPairTest, NamesTheStoreRefusesFailBothWays) {
  struct Case {
    std::string episode;
    std::string id;
    std::string error;
  };
  // The last two rows pair a well-formed id with a bad episode name, so the episode alone causes
  // the refusal.
  const std::vector<Case> cases = {
      {"main", "ab", "document ID \"ab\" is too short"},
      {"main", "ab/../x", "would leave its shard directory"},
      {"", GenerateDocumentID(), "episode name is empty"},
      {"../other", GenerateDocumentID(), "invalid episode name"},
  };
  for (const auto& c : cases) {
    auto g = a_->GenerateSyncMessage(c.episode, c.id);
    ASSERT_FALSE(g) << c.id;
    EXPECT_THAT(g.error().message(), HasSubstr("generate sync message: "));
    EXPECT_THAT(g.error().message(), HasSubstr(c.error));
    // The error expected is the one about the name, so the name is judged ahead of this one-byte
    // message.
    auto r = a_->ReceiveSyncMessage(c.episode, c.id, Bytes{1});
    ASSERT_FALSE(r) << c.id;
    EXPECT_THAT(r.error().message(), HasSubstr("receive sync message: "));
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
}

TEST_F(SyncPairTest, SyncMessageAsTextIsTheSameBytes) {
  std::string x = SaveFile(*a_, "x.txt", "one\n");
  Bytes hello = Generate(*b_, x);
  auto r =
      a_->Call("receive_sync_message", {{"episodeName", "main"},
                                        {"documentId", x},
                                        {"syncMessage", std::string(hello.begin(), hello.end())}});
  ASSERT_TRUE(r) << r.error().message();
  // b lacks the document, so its opening message asks for changes and carries none. The reply to
  // it carries them, hence true at the end of the test.
  EXPECT_EQ(r->at("docChanged"), Value(false));
  Bytes reply = *r->at("syncMessage").get_if<Bytes>();
  ASSERT_FALSE(reply.empty());
  auto applied = b_->Call("receive_sync_message",
                          {{"episodeName", "main"}, {"documentId", x}, {"syncMessage", reply}});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->at("docChanged"), Value(true));
}

TEST_F(SyncPairTest, FailedSaveAfterAChangingMessageFailsTheReceive) {
  std::string x = SaveFile(*a_, "x.txt", "one\n");
  ASSERT_TRUE(SyncUntilQuiet(*b_, *a_, x));
  Changed(*b_);
  // A directory in the place of the stored file makes every save fail.
  std::string path = DocumentPath(dir_b_, "main", x).value();
  // The stored file has to go first, since a directory cannot be made under a path that is still a
  // file.
  ASSERT_TRUE(base::RemoveAll(path));
  ASSERT_TRUE(base::MakeDirs(path + "/blocker", 0755));

  PutRoot(*a_, x, "k", "v");
  Bytes msg = Generate(*a_, x);
  ASSERT_FALSE(msg.empty());
  auto r = b_->ReceiveSyncMessage("main", x, msg);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("receive sync message: save document: "));
  // The changes stay in memory, marked for the next save or flush.
  auto locked = b_->GetOrLoadDocLocked("main", x).value();
  EXPECT_EQ(locked.doc->GetString(ffi::kRoot, "k").first, "v");
  // Released by hand because locked lives until the end of the test and the poll below calls into
  // the engine again.
  locked.lock.unlock();
  EXPECT_THAT(Changed(*b_), UnorderedElementsAre(x));
}

TEST_F(SyncPairTest, PeerConnectAndDisconnectDropThatPeersSyncStates) {
  std::string x = SaveFile(*a_, "x.txt", "one\n");
  for (const std::string op : {"peer_connected", "peer_disconnected"}) {
    SCOPED_TRACE(op);
    // Each operation starts from a fresh state. Otherwise the second pass would depend on what the
    // first left behind.
    a_->ResetSyncState("main", x);
    // A message sent and never answered: the state waits for the reply.
    ASSERT_FALSE(Generate(*a_, x).empty());
    ASSERT_TRUE(Generate(*a_, x).empty());

    // Another peer's coming or going must leave the waiting state alone, so there is still nothing
    // to send. Only "server", the name each side uses for the other, drops it and makes the engine
    // speak again.
    ASSERT_TRUE(a_->Call(op, {{"peerID", "someone-else"}}));
    EXPECT_TRUE(Generate(*a_, x).empty());

    ASSERT_TRUE(a_->Call(op, {{"peerID", "server"}}));
    EXPECT_FALSE(Generate(*a_, x).empty());
  }
}

TEST_F(SyncPairTest, ConcurrentExchangesAndResetsLeaveBothSidesConsistent) {
  std::string x = SaveFile(*a_, "x.txt", "one\n");
  std::string unknown = GenerateDocumentID();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 30; ++i) {
        // Ten of each worker's thirty turns use the unknown id, so exchanges with and without a
        // stored document run at the same time.
        const std::string& id = (i % 3 == 0) ? unknown : x;
        // Interleaved rounds may answer stale messages; only memory safety
        // and the final agreement matter here.
        auto hello = b_->GenerateSyncMessage("main", id);
        // The engine is called directly here because the helpers would record an error as a test
        // failure, while errors are allowed in this loop. Skipping the turn also skips the resets
        // below.
        if (!hello || hello->Message.empty()) continue;
        auto reply = a_->ReceiveSyncMessage("main", id, hello->Message);
        if (reply && !reply->Message.empty())
          (void)b_->ReceiveSyncMessage("main", id, reply->Message);
        // Adding w shifts the turns on which the workers reset: worker 0 may do so at i = 0, 7, 14
        // and worker 1 at i = 6, 13, 20.
        if ((i + w) % 7 == 0) b_->ResetSyncState("main", id);
        if ((i + w) % 11 == 0) (void)a_->Call("peer_disconnected", {{"peerID", "server"}});
      }
    });
  }
  for (auto& t : workers) t.join();

  // The threads may have left either side waiting for an answer that was dropped. Fresh states let
  // the closing exchange start from nothing.
  a_->ResetSyncState("main", x);
  b_->ResetSyncState("main", x);
  ASSERT_TRUE(SyncUntilQuiet(*b_, *a_, x));
  EXPECT_EQ(Heads(*a_, x), Heads(*b_, x));
  EXPECT_EQ(Content(*b_, x), "one\n");
  // The unknown id was used in every worker, yet only x is held.
  EXPECT_EQ(CachedCount(*b_), 1);
}

TEST_F(SyncPairTest, ShutDownEngineRefusesSync) {
  std::string x = SaveFile(*a_, "x.txt", "one\n");
  ASSERT_TRUE(a_->Shutdown());
  auto g = a_->GenerateSyncMessage("main", x);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(ErrEngineShutDown));
  EXPECT_EQ(g.error().message(), "generate sync message: automerge: engine is shut down");
  auto r = a_->ReceiveSyncMessage("main", x, Bytes{1, 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "receive sync message: automerge: engine is shut down");
  a_->ResetSyncState("main", x);  // does nothing, and does not crash
  // The network calls touch no document, and they keep answering after shutdown.
  auto polled = a_->Call("poll_outgoing_messages", {});
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->at("messages"), Value(ValueList{}));
  EXPECT_TRUE(a_->Call("network_debug_status", {}));
}

TEST(EngineNetworkTest, BookkeepingFollowsTheHooks) {
  // The directory need not exist, because this test saves and loads no document.
  AutomergeEngine engine("/nonexistent-storage");
  auto status = [&] { return engine.Call("network_debug_status", {}).value(); };
  ValueMap fresh = status();
  EXPECT_EQ(fresh.at("networkEnabled"), Value(false));
  EXPECT_EQ(fresh.at("relayEnabled"), Value(false));
  EXPECT_EQ(fresh.at("relayURL"), Value(""));
  EXPECT_EQ(fresh.at("peers"), Value(ValueList{}));
  EXPECT_EQ(engine.Call("poll_outgoing_messages", {}).value(),
            (ValueMap{{"messages", ValueList{}}}));

  struct Step {
    std::string op;
    ValueMap params;
    ValueMap result;
  };
  // Connecting p1 twice must leave one entry, p2 leaves again, and the number 3 is accepted
  // without an error but adds no peer. After all steps the peer list is just p1.
  const std::vector<Step> steps = {
      {"peer_connected", {{"peerID", "p1"}}, {}},
      {"peer_connected", {{"peerID", "p1"}}, {}},
      {"peer_connected", {{"peerID", "p2"}}, {}},
      {"peer_connected", {{"peerID", ""}}, {}},
      {"peer_connected", {{"peerID", int64_t{3}}}, {}},
      {"peer_disconnected", {{"peerID", "p2"}}, {}},
      {"enable_network", {{"ignored", "x"}}, {}},
      {"enable_relay", {{"serverURL", "wss://relay"}, {"apiKey", "k"}}, {{"success", true}}},
      {"send_network_message", {{"peerID", "p1"}, {"message", "m"}}, {}},
      {"handle_network_message", {{"peerID", "p1"}, {"message", "m"}}, {}},
  };
  for (const auto& s : steps) {
    auto r = engine.Call(s.op, s.params);
    ASSERT_TRUE(r) << s.op << ": " << r.error().message();
    EXPECT_EQ(*r, s.result) << s.op;
  }
  ValueMap on = status();
  EXPECT_EQ(on.at("networkEnabled"), Value(true));
  EXPECT_EQ(on.at("relayEnabled"), Value(true));
  EXPECT_EQ(on.at("relayURL"), Value("wss://relay"));
  EXPECT_THAT(*on.at("peers").get_if<ValueList>(), UnorderedElementsAreArray({Value("p1")}));

  ASSERT_TRUE(engine.Call("disable_network", {}));
  EXPECT_EQ(engine.Call("disable_relay", {}).value(), (ValueMap{{"success", true}}));
  // Enabled again without a serverURL: the relay counts as on, and the address from the earlier
  // step must not come back.
  ASSERT_TRUE(engine.Call("enable_relay", {}));
  ValueMap off = status();
  EXPECT_EQ(off.at("networkEnabled"), Value(false));
  EXPECT_EQ(off.at("relayEnabled"), Value(true));
  EXPECT_EQ(off.at("relayURL"), Value(""));
}

}  // namespace
}  // namespace quirn::automerge
