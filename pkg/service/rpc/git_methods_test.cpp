/*
 * Runs the git methods against a real repository, journal and document store, and checks what ends
 * up in git, in the notes and in the journal. The fixture sets up a project with two commits;
 * tests then record changes the way the daemon would, call a method and compare its answer with
 * the repository's state. Several tests commit by hand between recording and syncing, to make
 * entries that git already holds. Because JSON answers and notes are often compared whole, a
 * changed key, order or escape fails them. The last test needs no repository and checks the
 * annotation text alone.
 */
#include "pkg/service/rpc/git_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/crdt/document.h"
#include "pkg/git/commit_message.h"
#include "pkg/git/git.h"
#include "pkg/git/test_repo_for_test.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::service {
namespace {

using base::json::OrderedJson;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// value() throws on a malformed literal, so a typing mistake fails the test at once.
base::Time At(const char* text) { return base::ParseRFC3339(text).value(); }

// A project that is a real git repository, with a real journal and real
// file documents: each change is written to disk, saved into its document
// and journalled, as the daemon does.
class GitMethodsTest : public ::testing::Test {
 protected:
  // README is committed first so that a test has a tracked file to delete. The document store
  // needs an active episode, and sync_ takes both the journal and the document manager, so it is
  // built last.
  void SetUp() override {
    repo_.Commit("README", "readme\n", "initial");
    journal_ = journal::NewSQLiteJournal(repo_.dir() + "/.quirn/journal.db").value();
    // Keeps the journal and documents under .quirn out of git's status; otherwise they would show
    // up as untracked files beside the recorded changes.
    repo_.Write(".gitignore", ".quirn/\n");
    repo_.Git({"add", ".gitignore"});
    repo_.Git({"commit", "-q", "-m", "ignore"});
    crdt_ = crdt::NewManagerWithProjectRoot(repo_.dir(), repo_.dir() + "/.quirn").value();
    ASSERT_TRUE(crdt_->SetActiveEpisode("main"));
    sync_ = std::make_shared<GitMetadataSync>(repo_.dir(), journal_, NewGitDocumentReader(crdt_),
                                              "main");
  }
  void TearDown() override {
    (void)crdt_->Shutdown();
    (void)journal_->Close(base::Context::Background());
  }

  // A fresh struct for each call, but its pointers refer to the same journal and metadata sync, so
  // successive calls see each other's marks.
  GitMethodDeps Deps() { return GitMethodDeps{repo_.dir(), journal_, sync_}; }

  struct Change {
    const char* id;
    const char* time;
    const char* path;
    const char* content;  // null: the file is deleted
    const char* change_type;
    // An empty string makes the change a manual one. The fields after this have defaults, so short
    // initialisers can stop here.
    const char* exchange;
    const char* session = "s1";
    const char* prompt = "";
    const char* reply = "";
    const char* message_id = "";
  };
  // Leaves the file dirty in git, its document updated and one journal entry unsynced. Calls for
  // the same path build on each other, so the order of the calls is the order of the edits.
  void Record(const Change& c) {
    if (c.content != nullptr) {
      repo_.Write(c.path, c.content);
    } else {
      ASSERT_TRUE(base::RemoveAll(repo_.Path(c.path)));
    }
    // The two stores name a manual change differently. The document gets the exchange
    // "manual-change" and session "manual", which later appear in the notes, while the journal
    // entry keeps both IDs empty, which is what the sync counts as manual.
    bool manual = c.exchange[0] == '\0';
    crdt::FileChange fc;
    fc.FilePath = c.path;
    fc.ExchangeID = manual ? "manual-change" : c.exchange;
    fc.ChangeType = c.change_type;
    fc.Content = c.content != nullptr ? c.content : "";
    fc.Timestamp = At(c.time);
    fc.SessionID = manual ? "manual" : c.session;
    fc.AgentType = manual ? "manual" : "claude-code";
    fc.AgentModel = manual ? "manual" : "opus";
    fc.ActorHost = "host1";
    fc.ActorUsername = "dev";
    fc.UserPrompt = manual ? "Manual change" : c.prompt;
    fc.AgentReply = c.reply;
    fc.MessageID = c.message_id;
    ASSERT_TRUE(crdt_->SaveFileChangeToEpisode(base::Context::Background(), "main", fc));
    journal::Entry e;
    e.ID = c.id;
    e.Timestamp = At(c.time);
    e.Source = "filesystem";
    e.Type = "file_change";
    e.FilePath = c.path;
    e.ChangeType = c.change_type;
    e.ExchangeID = c.exchange;
    e.SessionID = manual ? "" : c.session;
    e.AgentType = manual ? "" : "claude-code";
    ASSERT_TRUE(journal_->Append(base::Context::Background(), e));
  }
  // Adds a journal entry that is about an exchange and has no file path. A sync passes over
  // entries without a path, so the tests that expect nothing unsynced afterwards also rely on
  // these types not being listed as unsynced.
  void AppendJournal(const char* id, const char* type, const char* exchange,
                     const std::string& payload) {
    journal::Entry e;
    e.ID = id;
    e.Type = type;
    e.Source = "agent";
    e.ExchangeID = exchange;
    e.Payload = payload;
    ASSERT_TRUE(journal_->Append(base::Context::Background(), e));
  }
  // A failed sync is reported by EXPECT and yields a null value, so the test goes on to its own
  // checks instead of stopping here.
  OrderedJson Sync(const GitMethodParams& params = std::nullopt) {
    auto r = GitSync(base::Context::Background(), Deps(), params);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);
    return r.value_or(OrderedJson());
  }
  std::string Note(const char* ref, const std::string& object = "HEAD") {
    return repo_.Git({"notes", "--ref", ref, "show", object});
  }
  size_t Unsynced() { return journal_->GetUnsyncedEntries(base::Context::Background())->size(); }

  // Declared first and therefore destroyed last, after the objects that keep their files inside
  // its directory.
  git::testing::TestRepo repo_;
  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<crdt::Manager> crdt_;
  std::shared_ptr<GitMetadataSync> sync_;
};

// Four entries over three files: a.txt twice and tmp/new.txt are dirty, clean.txt is not. Hence 2
// files, 1 exchange, 1 manual change, 3 entries to commit and 1 recorded against HEAD; ex2 is not
// counted, as its entry is clean.
TEST_F(GitMethodsTest, DryRunRecordsCleanEntriesAndStagesNothing) {
  Record({"e1", "2024-05-01T10:00:00Z", "a.txt", "one\n", "create", "ex1"});
  Record({"e2", "2024-05-01T10:00:01Z", "a.txt", "one\ntwo\n", "modify", "ex1"});
  Record({"e3", "2024-05-01T10:00:02Z", "tmp/new.txt", "n\n", "create", ""});
  // Already in git: committed by hand after it was journalled.
  Record({"e4", "2024-05-01T10:00:03Z", "clean.txt", "c\n", "create", "ex2"});
  repo_.Git({"add", "clean.txt"});
  repo_.Git({"commit", "-q", "-m", "by hand"});
  std::string head = repo_.Head();

  OrderedJson r = Sync(OrderedJson{{"dryRun", true}});
  EXPECT_EQ(r["noChanges"], false);
  EXPECT_EQ(r["fileCount"], 2);
  EXPECT_EQ(r["exchangeCount"], 1);
  EXPECT_EQ(r["manualChangeCount"], 1);
  EXPECT_EQ(r["syncedEntryCount"], 3);
  EXPECT_EQ(r["syncedToExistingCount"], 1);
  // Empty because the value was read before this run marked e4; the last check of the test sees
  // HEAD in the journal.
  EXPECT_EQ(r["lastSyncCommit"], "");
  EXPECT_FALSE(r.contains("commitSha"));
  EXPECT_THAT(r["commitMessage"].get<std::string>(),
              StartsWith("Sync Quirn changes: 2 file(s) modified\n"));
  // An unmoved HEAD and an empty index show that the dry run neither committed nor staged. The
  // journal did change: of four unsynced entries, three remain.
  EXPECT_EQ(repo_.Head(), head);
  EXPECT_EQ(repo_.Git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(Unsynced(), 3u);
  EXPECT_EQ(journal_->GetLastSyncCommit(base::Context::Background()).value(), head);
}

// Follows three changes through the full path: two exchanges edit a.txt in turn, a manual change
// adds b.txt, and the results are checked in the commit, in both notes, in the journal and through
// the two reading methods.
TEST_F(GitMethodsTest, SyncCommitsWithMessageAndBothNotesThenHasNothingLeft) {
  Record({"e1", "2024-05-01T10:00:00Z", "a.txt", "one\ntwo\n", "create", "ex1", "s1",
          "Add a<file> & more", "Added.", "msg1"});
  Record({"e2", "2024-05-01T10:00:05Z", "a.txt", "one\ntwo\nthree\n", "modify", "ex2", "s1",
          "Extend it", "", "msg2"});
  Record({"e3", "2024-05-01T10:00:09Z", "b.txt", "bee\n", "create", ""});
  // The title reaches the commit message as the heading of exchange 2, and the whole card appears
  // under "enrichment" in the note.
  AppendJournal("card2", "decision_enrichment", "ex2",
                R"({"exchangeId":"ex2","enrichment":{"title":"Extend","intent":"More lines",)"
                R"("approach":"Append","impact":"One line","tags":["docs"],"phase":"build",)"
                R"("complexity":"low","generatedAt":"2024-05-01T11:00:00Z","generatedBy":"m"}})");
  // The hint's reply ends up in the note because ex2 was recorded without one. Its prompt differs
  // on purpose: the recorded "Extend it" is expected to win over "Extend it, please".
  AppendJournal("hint2", "provenance_hint", "ex2",
                R"({"userPrompt":"Extend it, please","agentReply":"Extended.","fileOps":[]})");

  OrderedJson r = Sync();
  ASSERT_EQ(r["noChanges"], false);
  std::string sha = r["commitSha"];
  EXPECT_EQ(sha, repo_.Head());
  EXPECT_EQ(r["branch"], "main");
  EXPECT_EQ(r["syncedEntryCount"], 3);
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%B"}), r["commitMessage"].get<std::string>() + "\n");
  EXPECT_THAT(r["commitMessage"].get<std::string>(), HasSubstr("####  Exchange 2: Extend\n"));
  EXPECT_EQ(repo_.Git({"show", "--name-only", "--format=", "HEAD"}), "a.txt\nb.txt\n");

  // Hashes of the files as committed. ex1 and ex2 therefore carry the same hash for a.txt,
  // although ex1 wrote only its first two lines.
  std::string hash_a = base::Sha256Hex("one\ntwo\nthree\n");
  std::string hash_b = base::Sha256Hex("bee\n");
  std::string ex1 =
      R"({"id":"ex1","sessionId":"s1","timestamp":"2024-05-01T10:00:00Z","agentType":"claude-code",)"
      R"("agentModel":"opus","actorHost":"host1","actorUsername":"dev",)"
      R"("userPrompt":"Add a\u003cfile\u003e \u0026 more","agentReply":"Added.",)"
      R"("files":[{"path":"a.txt","changeType":"create","contentHash":")" +
      hash_a + R"(","lines":[{"start":1,"end":2,"messageId":"msg1"}]}]})";
  std::string ex2 =
      R"({"id":"ex2","sessionId":"s1","timestamp":"2024-05-01T10:00:05Z","agentType":"claude-code",)"
      R"("agentModel":"opus","actorHost":"host1","actorUsername":"dev",)"
      R"("userPrompt":"Extend it","agentReply":"Extended.",)"
      R"("files":[{"path":"a.txt","changeType":"modify","contentHash":")" +
      hash_a +
      R"(","lines":[{"start":3,"end":3,"messageId":"msg2"}]}],)"
      R"("enrichment":{"exchangeId":"ex2","title":"Extend","intent":"More lines",)"
      R"("approach":"Append","impact":"One line","tags":["docs"],"phase":"build",)"
      R"("complexity":"low","generatedAt":"2024-05-01T11:00:00Z","generatedBy":"m"}})";
  // The reply and the message ID were empty when recorded, so the manual exchange has neither key.
  std::string manual =
      R"({"id":"manual-change","sessionId":"manual","timestamp":"2024-05-01T10:00:09Z",)"
      R"("agentType":"manual","agentModel":"manual","actorHost":"host1","actorUsername":"dev",)"
      R"("userPrompt":"Manual change","files":[{"path":"b.txt","changeType":"create",)"
      R"("contentHash":")" +
      hash_b + R"(","lines":[{"start":1,"end":1}]}]})";
  // The same three exchanges under two refs: one note holds a versioned list, the other an object
  // keyed by exchange ID.
  EXPECT_EQ(Note("refs/notes/ambrel/exchanges"),
            R"({"version":"1","exchanges":[)" + ex1 + "," + ex2 + "," + manual + "]}\n");
  EXPECT_EQ(Note("refs/notes/ambrel/metadata"),
            R"({"ex1":)" + ex1 + R"(,"ex2":)" + ex2 + R"(,"manual-change":)" + manual + "}\n");
  EXPECT_EQ(journal_->GetLastSyncCommit(base::Context::Background()).value(), sha);
  EXPECT_EQ(Unsynced(), 0u);

  // The second sync finds no unsynced entries and returns early, so its answer has just these two
  // fields, now with the new commit as the last sync.
  OrderedJson again = Sync();
  EXPECT_EQ(again, (OrderedJson{{"noChanges", true}, {"lastSyncCommit", sha}}));

  // The note read back through the methods.
  auto provenance = GitProvenance(Deps(), OrderedJson{{"commitSha", sha}});
  ASSERT_TRUE(provenance);
  // Compared as encoded text, so parsing the note and writing it out again must keep the key order
  // and the escapes.
  EXPECT_EQ(base::json::Encode((*provenance)["exchanges"]),
            "[" + ex1 + "," + ex2 + "," + manual + "]");
  auto annotations = GitAnnotations(Deps(), OrderedJson{{"commitSha", sha}, {"filePath", "a.txt"}});
  ASSERT_TRUE(annotations);
  const OrderedJson& list = (*annotations)["annotations"];
  // One range each from ex1 and ex2; the manual range on b.txt is removed by the filePath filter.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (OrderedJson{{"path", "a.txt"},
                                  {"start_line", 3},
                                  {"end_line", 3},
                                  {"annotation_level", "notice"},
                                  {"title", "Quirn Provenance"},
                                  {"message",
                                   "Generated by claude-code (opus) • exchange ex2\n"
                                   "Timestamp: 2024-05-01T10:00:05Z\nIntent: More lines\n"
                                   "Complexity: low"}}));
}

// The whole answer is compared, which also shows that no commitSha or commitMessage is present
// when nothing is left to commit.
TEST_F(GitMethodsTest, EveryEntryCleanAnswersAlreadyCommittedAndRecordsThem) {
  Record({"e1", "2024-05-01T10:00:00Z", "a.txt", "a\n", "create", "ex1"});
  repo_.Git({"add", "a.txt"});
  repo_.Git({"commit", "-q", "-m", "by hand"});
  OrderedJson r = Sync();
  EXPECT_EQ(r, (OrderedJson{{"noChanges", true},
                            {"message", "All Quirn changes are already committed to Git"},
                            {"syncedToExistingCount", 1},
                            {"lastSyncCommit", ""}}));
  EXPECT_EQ(Unsynced(), 0u);
}

// By default git's status shows a new folder as a single entry, build/, so the file deep inside it
// must still be recognised as dirty. README was committed by SetUp, so its removal is a real
// deletion.
TEST_F(GitMethodsTest, CustomMessageAndDeletionsAndUntrackedFolders) {
  Record({"e1", "2024-05-01T10:00:00Z", "README", nullptr, "delete", "ex1"});
  Record({"e2", "2024-05-01T10:00:01Z", "build/out/x.o", "x", "create", "ex1"});
  OrderedJson r = Sync(OrderedJson{{"customMessage", "  My own message\n\n"}});
  EXPECT_EQ(r["commitMessage"], "  My own message\n\n");
  // The leading blanks survive, although git's usual message cleanup strips trailing empty lines
  // and whitespace; the custom text has to reach the commit unaltered.
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%B"}), "  My own message\n\n");
  EXPECT_EQ(repo_.Git({"show", "--name-status", "--format=", "HEAD"}),
            "D\tREADME\nA\tbuild/out/x.o\n");
  // The deleted file's record has no hash and no lines.
  EXPECT_THAT(Note("refs/notes/ambrel/exchanges"),
              HasSubstr(R"({"path":"README","changeType":"delete"})"));
}

// Linux limits a single program argument to 128 KiB, 131072 bytes. The reply of 256000 bytes and
// the message of over 215040 both exceed it, so they cannot reach git as one argument.
TEST_F(GitMethodsTest, NoteAndMessageOverTheArgumentLimitReadBackWhole) {
  std::string reply(250 * 1024, 'r');
  Record({"e1", "2024-05-01T10:00:00Z", "a.txt", "a\n", "create", "ex1", "s1", "prompt"});
  // The large reply comes in through a hint, as the recorded change has none.
  AppendJournal("h1", "provenance_hint", "ex1",
                R"({"userPrompt":"prompt","agentReply":")" + reply + R"("})");
  std::string message = "Large\n\n" + std::string(210 * 1024, 'm') + "\n";
  OrderedJson r = Sync(OrderedJson{{"customMessage", message}});
  ASSERT_EQ(r["noChanges"], false);
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%B"}), message + "\n");
  auto provenance = GitProvenance(Deps(), OrderedJson{{"commitSha", r["commitSha"]}});
  ASSERT_TRUE(provenance);
  EXPECT_EQ((*provenance)["exchanges"][0]["agentReply"], reply);
  auto direct = git::ProvenanceFromNotes(repo_.dir(), r["commitSha"]);
  ASSERT_TRUE(direct && *direct);
  // The raw note must be larger than the reply, since it also holds the JSON around it.
  EXPECT_GT((*direct)->size(), 250u * 1024);
}

// Four syncs race over the same two entries. One should commit; the others should succeed with
// noChanges, having read the journal after the first one marked it.
TEST_F(GitMethodsTest, ConcurrentSyncsCommitEachEntryOnce) {
  Record({"e1", "2024-05-01T10:00:00Z", "a.txt", "a\n", "create", "ex1"});
  Record({"e2", "2024-05-01T10:00:01Z", "b.txt", "b\n", "create", ""});
  std::string before = repo_.Head();
  // Sized before the threads start and not resized later, so the reference each thread writes
  // through stays valid.
  std::vector<GitMethodResult<OrderedJson>> results(4);
  {
    // The inner scope joins the jthreads at its end, so the results are read only after the last
    // write.
    std::vector<std::jthread> threads;
    for (auto& r : results) {
      threads.emplace_back([&] { r = GitSync(base::Context::Background(), Deps(), std::nullopt); });
    }
  }
  int commits = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message;
    if ((*r)["noChanges"] == false) ++commits;
  }
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(repo_.Git({"rev-list", "--count", before + "..HEAD"}), "1\n");
  EXPECT_EQ(Unsynced(), 0u);
}

TEST_F(GitMethodsTest, ErrorsOfTheSync) {
  std::string plain = base::MakeTempDir("", "quirn-nogit-").value();
  auto not_repo =
      GitSync(base::Context::Background(), GitMethodDeps{plain, journal_, sync_}, std::nullopt);
  ASSERT_FALSE(not_repo);
  // JSON-RPC's code for an internal error; the params errors further down use -32602, its code for
  // invalid params.
  EXPECT_EQ(not_repo.error().Code, -32603);
  EXPECT_EQ(not_repo.error().Message, "not a git repository");
  (void)base::RemoveAll(plain);

  // Uses the real repository because that check comes before the one for the journal.
  auto no_journal = GitSync(base::Context::Background(), GitMethodDeps{repo_.dir(), nullptr, sync_},
                            std::nullopt);
  EXPECT_EQ(no_journal.error().Message, "journal does not support git sync");

  // A wrong type for each known member, and an array where an object is needed.
  for (const OrderedJson& bad :
       {OrderedJson{{"dryRun", "yes"}}, OrderedJson::array(), OrderedJson{{"customMessage", 3}}}) {
    auto r = GitSync(base::Context::Background(), Deps(), bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().Code, -32602);
    EXPECT_EQ(r.error().Message, "invalid params");
  }
  // null params are all defaults: a normal sync with nothing to do.
  EXPECT_EQ(Sync(OrderedJson(nullptr))["noChanges"], true);
}

TEST_F(GitMethodsTest, NoteMethodsRefuseBadCommitShasBeforeGitRuns) {
  // Absent params and JSON null give different messages, which is why the field is an optional and
  // not a plain value.
  struct Case {
    GitMethodParams params;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, "invalid params"},
      {OrderedJson(nullptr), "commitSha is required"},
      {OrderedJson{{"commitSha", "  "}}, "commitSha is required"},
      {OrderedJson{{"commitSha", 5}}, "invalid params"},
      {OrderedJson{{"commitSha", "--help"}}, "invalid commitSha"},
      {OrderedJson{{"commitSha", "-c"}}, "invalid commitSha"},
  };
  for (const Case& c : cases) {
    // Both methods have the same signature and the same front, so each case must be refused alike
    // by either one.
    for (auto method : {GitProvenance, GitAnnotations}) {
      auto r = method(Deps(), c.params);
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().Code, -32602);
      EXPECT_EQ(r.error().Message, c.message);
    }
  }
  // A well-formed but unknown name passes the checks and fails inside git. The different code,
  // -32603, tells this apart from the refusals above, which never reach it.
  auto missing = GitProvenance(Deps(), OrderedJson{{"commitSha", "nonexistent"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code, -32603);
  EXPECT_THAT(missing.error().Message, StartsWith("read exchange note: read git note: "));
}

// Takes one commit through three states: no note gives empty arrays, a note without usable ranges
// gives null annotations, and a note of the wrong shape gives a parse error.
TEST_F(GitMethodsTest, NoteMethodsWithoutNoteAndWithUnusableRanges) {
  std::string head = repo_.Head();
  EXPECT_EQ(GitProvenance(Deps(), OrderedJson{{"commitSha", head}}).value(),
            (OrderedJson{{"commitSha", head}, {"exchanges", OrderedJson::array()}}));
  EXPECT_EQ(GitAnnotations(Deps(), OrderedJson{{"commitSha", head}}).value(),
            (OrderedJson{{"annotations", OrderedJson::array()}}));

  ASSERT_TRUE(git::WriteNote(repo_.dir(), "refs/notes/ambrel/exchanges", head,
                             R"({"version":"1","exchanges":[{"id":"x","timestamp":)"
                             R"("0001-01-01T00:00:00Z","files":[{"path":"a","lines":)"
                             R"([{"start":0,"end":3},{"start":0,"end":0}]}]}]})"));
  EXPECT_EQ(GitAnnotations(Deps(), OrderedJson{{"commitSha", head}}).value(),
            (OrderedJson{{"annotations", nullptr}}));
  // Valid JSON but not an object, so the read succeeds and the parser is what refuses it. It
  // replaces the note written above on the same commit.
  ASSERT_TRUE(git::WriteNote(repo_.dir(), "refs/notes/ambrel/exchanges", head, "[1]"));
  auto broken = GitProvenance(Deps(), OrderedJson{{"commitSha", head}});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message, StartsWith("parse exchange note: "));
}

// The first check leaves all optional parts empty and expects a single line, without a timestamp,
// as the entry's time is still zero.
TEST(BuildAnnotationMessageTest, AgentLabelAndOptionalLines) {
  git::ExchangeNoteEntry e;
  e.ID = "x1";
  EXPECT_EQ(BuildAnnotationMessage(e), "Generated by unknown agent • exchange x1");
  e.AgentModel = "m";
  // The half second is there to show that the timestamp line is cut to whole seconds. The
  // enrichment set next has a complexity but no intent, so the intent line must be missing.
  e.Timestamp = At("2024-05-01T10:00:00.5Z");
  e.Enrichment = git::DecisionEnrichment{};
  e.Enrichment->Complexity = "high";
  EXPECT_EQ(BuildAnnotationMessage(e),
            "Generated by unknown agent (m) • exchange x1\nTimestamp: 2024-05-01T10:00:00Z\n"
            "Complexity: high");
}

}  // namespace
}  // namespace quirn::service
