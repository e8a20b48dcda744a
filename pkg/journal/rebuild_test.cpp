/*
 * Checks a rebuild by writing journal entries by hand, replaying them through a Rebuilder and
 * comparing its reports and the resulting documents with what the entries recorded. The fixture's
 * helpers append entries and bring them to the state attribution would leave them in; a run's
 * feeds are then drained into lists of strings, and histories and contents are read back through
 * the manager and from storage. The journal has to be complete before the run starts, as reports
 * are expected in an exact order. Two bridge classes lose, alter or throw on saves, which shows
 * how verification and the run itself respond.
 */
#include "pkg/journal/rebuild.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/ffi/ffi.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/blob/blob.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/journal_test_fixture.h"

namespace quirn::journal {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Base of the entry times made here. Entries are placed by a small offset from it, and the history
// is turned back into the same offset, so an expected version can say 3 instead of a full Unix
// time.
constexpr int64_t kT0 = 1'700'000'000;

// Offsets are whole seconds: At(3) is 1'700'000'003, which Describe for a history version shows as
// 3 again.
base::Time At(int64_t offset) { return base::FromUnixSeconds(kT0 + offset); }

// One report as "<path> <phase> <count>[ error]", so that a whole run reads
// as a list.
std::string Describe(const RebuildProgress& p) {
  // The count is printed even in reports that carry none, so a passed check reads "a.txt verified
  // 0".
  std::string out = fmt::format("{} {} {}", p.FilePath, p.Phase, p.EventCount);
  // Only failures add text after the count, so an expected string without such text also asserts
  // that the report had no error.
  if (p.Err) out += " " + p.Err->message();
  return out;
}

// One version of a file as the history lists it.
struct Version {
  int64_t at = 0;  // seconds after kT0
  // The empty defaults matter: a field left out of a designated initialiser is expected to be
  // empty, not ignored, so stray provenance in a version makes the comparison fail.
  std::string exchange = "";
  std::string type = "";
  std::string session = "";
  std::string agent = "";
  std::string model = "";
  std::string host = "";
  std::string user = "";
  std::string prompt = "";
  std::string reply = "";
};

std::string Describe(const Version& v) {
  // Empty fields still leave their separators, so a value in the wrong column changes the string:
  // an agent name recorded as the session does not compare equal.
  return fmt::format("{} {} {} | {} {} {} {} {} | {} | {}", v.at, v.exchange, v.type, v.session,
                     v.agent, v.model, v.host, v.user, v.prompt, v.reply);
}

std::string Describe(const crdt::History& h) {
  // Goes through Version so that expected and recorded versions share one format and a mismatch
  // can only come from the values. Subtracting kT0 gives back the offset used for the entry.
  return Describe(Version{base::UnixSeconds(h.Timestamp) - kT0, h.ExchangeID, h.ChangeType,
                          h.SessionID, h.AgentType, h.AgentModel, h.ActorHost, h.ActorUsername,
                          h.UserPrompt, h.AgentReply});
}

// A version that records only its exchange: a matched change whose entry
// carries no other provenance.
std::string Exchange(int64_t at, std::string exchange, std::string type) {
  // Everything but time, exchange and type stays empty, so this also asserts that the replay
  // invented no session, agent or prompt.
  return Describe(Version{.at = at, .exchange = std::move(exchange), .type = std::move(type)});
}

// What one drained run left behind. A default Status reads as success, so Drain checks separately
// that a result arrived; otherwise a run that gave none would look like one that went well.
struct RunOutcome {
  std::vector<std::string> reports;
  Status result;
  bool result_feed_closed = false;
};

// What a file's document holds at its current version.
struct DocumentState {
  // These stay empty and zero when the path has no document or it cannot be loaded; a load failure
  // is also recorded as a test failure.
  std::string doc_type;
  std::string content;
  std::string blob_ref;
  int64_t blob_size = 0;
};

// Adds a project directory, a CRDT manager and a blob cache to the journal fixture. A test fills
// the journal with the Append helpers, calls Run, then looks at the documents with HistoryOf,
// DocumentIDOf and StateOf.
class RebuildTest : public testing::JournalTest {
 protected:
  void SetUp() override {
    // The base comes first because the project directory is made under its dir_, and its journal
    // is the one the rebuilders replay.
    JournalTest::SetUp();
    root_ = dir_ + "/project";
    ASSERT_TRUE(base::MakeDirs(root_ + "/.quirn", 0755));
    auto manager = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn");
    ASSERT_TRUE(manager) << manager.error().message();
    manager_ = *manager;
    // The same episode that NewRebuilder, HistoryOf and StateOf name, so lookups that pass no
    // episode agree with them.
    ASSERT_TRUE(manager_->SetActiveEpisode("main"));
    auto cache = blob::NewCache(root_ + "/.quirn");
    ASSERT_TRUE(cache) << cache.error().message();
    blobs_ = *cache;
  }
  void TearDown() override {
    // SetUp may stop at a failed assertion before the manager exists, and TearDown runs even then.
    // The manager goes down before the base fixture, whose directory holds its documents.
    if (manager_) (void)manager_->Shutdown();
    JournalTest::TearDown();
  }

  // Builds an unmatched, unprocessed watcher entry with no provenance. Tests add columns such as
  // SessionID or Operation to the returned entry before appending it.
  static Entry FileChange(std::string id, std::string path, std::string change_type, int64_t offset,
                          std::string payload) {
    Entry e;
    e.ID = std::move(id);
    e.Timestamp = At(offset);
    e.Source = std::string(kSourceFilesystem);
    e.Type = std::string(kTypeFileChange);
    e.FilePath = std::move(path);
    e.ChangeType = std::move(change_type);
    // Has to be taken before the payload is moved on the next line. Blob entries overwrite it with
    // their blob reference.
    e.ContentHash = base::Sha256Hex(payload);
    e.Payload = std::move(payload);
    return e;
  }

  void Append(const Entry& e) {
    auto st = journal_->Append(ctx_, e);
    // A failed ASSERT returns from this helper only; the calling test is marked failed but carries
    // on.
    ASSERT_TRUE(st) << st.error().message();
  }
  // Journalled, matched to an exchange, and processed with the content
  // attribution saved.
  void AppendMatched(Entry e, const std::string& exchange, const std::string& saved) {
    // The entry goes in with the payload the watcher saw, and processing then replaces that
    // payload with `saved`. The two can differ: a rename is journalled with its JSON record and
    // ends up holding the file's text.
    Append(e);
    ASSERT_TRUE(journal_->MarkMatched(ctx_, e.ID, exchange));
    ASSERT_TRUE(journal_->MarkProcessedWithPayload(ctx_, e.ID, saved));
  }
  // Journalled and processed as a manual change (never matched).
  void AppendManual(Entry e, const std::string& saved) {
    // With MarkMatched left out, the entry has no exchange, and the replay labels it
    // "manual-change", as the history of a.txt shows for a2.
    Append(e);
    ASSERT_TRUE(journal_->MarkProcessedWithPayload(ctx_, e.ID, saved));
  }

  // The hint is matched to the exchange but not processed, and it describes a change without being
  // one: x.txt, named only by a hint, appears in no report.
  void AppendHint(std::string id, std::string path, const std::string& exchange,
                  std::string session, std::string payload) {
    Entry h;
    h.ID = std::move(id);
    // The same second as b1, the change these hints belong to.
    h.Timestamp = At(2);
    h.Source = std::string(kSourceAgent);
    h.Type = std::string(kTypeProvenanceHint);
    h.FilePath = std::move(path);
    h.ChangeType = "create";
    h.ExchangeID = exchange;
    h.SessionID = std::move(session);
    h.AgentType = "claude-code";
    h.AgentModel = "sonnet";
    // The host is set but no user name, so b.txt's version is expected to show "host-2" and an
    // empty user.
    h.ActorHost = "host-2";
    h.Payload = std::move(payload);
    Append(h);
    ASSERT_TRUE(journal_->MarkMatched(ctx_, h.ID, exchange));
  }

  // The journal of a small project: text files changed by agents and by
  // hand, a binary file, two renames (one whose attribution never finished),
  // a restore, a change superseded by a later one, and one still waiting for
  // attribution.
  void JournalMixedHistory() {
    // Carries its own provenance columns, so no hint is needed for ex-a1; the expected version of
    // a1 repeats exactly these values.
    Entry a1 = FileChange("a1", "a.txt", "create", 1, "alpha\n");
    a1.SessionID = "sess-1";
    a1.AgentType = "claude-code";
    a1.AgentModel = "opus";
    a1.ActorHost = "host-1";
    a1.ActorUsername = "dev";
    AppendMatched(a1, "ex-a1", "alpha\n");
    AppendMatched(FileChange("b1", "b.txt", "create", 2, "bravo\n"), "ex-b1", "bravo\n");
    // The agent's hints for ex-b1: the session and prompt of b.txt's change
    // come from the hint of its path.
    AppendHint("h-other", "x.txt", "ex-b1", "sess-other", R"({"userPrompt":"other"})");
    AppendHint("h-b", "b.txt", "ex-b1", "sess-b",
               R"({"agentReply":"done","fileOps":[],"userPrompt":"add bravo"})");

    // Edited by hand: host and user are known, but there is no session or agent, so those must
    // come out as "manual".
    Entry a2 = FileChange("a2", "a.txt", "modify", 3, "alpha\nmore\n");
    a2.ActorHost = "host-1";
    a2.ActorUsername = "dev";
    AppendManual(a2, "alpha\nmore\n");

    AppendManual(FileChange("a3", "a.txt", "modify", 4, "stale\n"), "stale\n");
    // The superseding a4 is not journalled here. Suppression alone must keep a3 out, which is why
    // a.txt counts 3 entries (a1, a2, r1) and not 4.
    ASSERT_TRUE(journal_->MarkSuppressed(ctx_, "a3", "a4", "superseded-by-stream"));

    // The watcher journals a binary file as a blob pointer; attribution then
    // replaces the payload with the (empty) text content it saved.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // The explicit length of 16 above keeps the zero bytes, at which a plain C string would end;
    // the reference and the stored size cover all 16 bytes.
    const std::string ref = blob::ComputeBlobRef(png);
    ASSERT_TRUE(blobs_->Store(ref, png));
    Entry img = FileChange("img", "img.png", "create", 5,
                           blob::EncodeBlobMeta({ref, static_cast<int64_t>(png.size())}));
    // Replaces the hash that FileChange took of the pointer text. Once processing has emptied the
    // payload, this reference is all that still leads from the entry to the blob.
    img.ContentHash = ref;
    AppendMatched(img, "ex-img", "");
    blob_ref_ = ref;
    blob_size_ = static_cast<int64_t>(png.size());

    Entry c = FileChange("c1", "c.txt", "rename", 6, R"({"newPath":"c.txt","oldPath":"b.txt"})");
    // The old path is kept in a column of its own because the payload, which also names it here,
    // is overwritten with "bravo\n" when the entry is processed.
    c.Operation = "b.txt";
    AppendMatched(c, "ex-c", "bravo\n");

    // A restore is an entry of its own type and is processed without being matched; its version
    // takes its exchange from RestoreID, "rst-1". It falls after c1 and so holds back the end of
    // a.txt.
    Entry restore;
    restore.ID = "r1";
    restore.Timestamp = At(7);
    restore.Source = std::string(kSourceRestore);
    restore.Type = std::string(kTypeRestore);
    restore.ChangeType = "restore";
    restore.FilePath = "a.txt";
    restore.ContentHash = base::Sha256Hex("alpha\n");
    restore.Operation = "restore-file";
    restore.ParentID = "doc@v1";
    restore.RestoreID = "rst-1";
    restore.RestoreVersion = 1;
    restore.Payload = "alpha\n";
    Append(restore);
    ASSERT_TRUE(journal_->MarkProcessedWithPayload(ctx_, "r1", "alpha\n"));

    // Appended but never marked, so the run must leave d.txt without a report and without a
    // document.
    Append(FileChange("d1", "d.txt", "create", 8, "pending\n"));

    // Content that looks like provenance must not be taken for it.
    const std::string json =
        R"({"agentType":"intruder","oldPath":"x","sessionId":"evil","userPrompt":"not mine"})";
    Entry e = FileChange("e1", "e.json", "create", 9, json);
    // These columns differ from the keys inside the JSON, so a replay that read provenance from
    // the content would show "evil" and "intruder" in the history.
    e.SessionID = "sess-2";
    e.AgentType = "codex-cli";
    AppendMatched(e, "ex-e", json);

    AppendMatched(FileChange("f1", "f.txt", "create", 10, "foxtrot\n"), "ex-f", "foxtrot\n");
    Entry g = FileChange("g1", "g.txt", "rename", 11, R"({"newPath":"g.txt","oldPath":"f.txt"})");
    g.Operation = "f.txt";
    Append(g);
    // Matched but not processed: the payload is still the rename record. Unlike d1, this entry is
    // expected to be replayed, and the JSON must not become the text of g.txt.
    ASSERT_TRUE(journal_->MarkMatched(ctx_, "g1", "ex-g"));
  }

  // Rebuilder can be neither copied nor moved; returning it works because the object is built
  // directly in the caller's place.
  Rebuilder NewRebuilder() const { return Rebuilder(journal_, manager_, "main", blobs_); }

  // Reads in the order the feeds require: reports until the progress feed closes, then the result.
  // The result is put before that close, so it is already waiting when the loop ends.
  static RunOutcome Drain(std::pair<RebuildProgressFeed, RebuildResultFeed> feeds,
                          const std::function<void(const RebuildProgress&)>& on_report = {}) {
    RunOutcome out;
    // Not the run's own context: a cancelled run still has reports and an error to deliver, and
    // reading with its context could give up before they are taken.
    auto bg = base::Context::Background();
    for (;;) {
      auto p = feeds.first->Receive(bg);
      if (!p) {
        // The loop may end only because the feed was closed; another receive error would mean that
        // reports were lost.
        EXPECT_TRUE(p.error().Is(base::ErrChannelClosed));
        break;
      }
      if (on_report) on_report(*p);
      out.reports.push_back(Describe(*p));
    }
    auto result = feeds.second->Receive(bg);
    EXPECT_TRUE(result) << "no result in the result feed";
    if (result) out.result = *result;
    // Also requires the feed to be empty, so a second result would show up here. No wait is
    // needed, since the result feed is closed before the progress feed.
    out.result_feed_closed = feeds.second->IsClosed() && !feeds.second->TryReceive();
    return out;
  }

  RunOutcome Run(const RebuildOptions& options) {
    // The temporary Rebuilder lives until Drain has returned. Its destructor then waits for the
    // task, so no run is still writing when the test looks at the documents.
    return Drain(NewRebuilder().Rebuild(ctx_, options));
  }

  // Lists the versions newest first. A failed lookup is recorded as a test failure and gives an
  // empty list.
  std::vector<std::string> HistoryOf(const std::string& path) {
    auto h = manager_->GetFileHistoryPaginated("main", path, 0);
    EXPECT_TRUE(h) << h.error().message();
    std::vector<std::string> out;
    if (!h) return out;
    for (const auto& v : h->History) {
      // Moving a mapping commits the new path without change metadata; that
      // bookkeeping version records no change of the file.
      if (v.Message.empty()) continue;
      out.push_back(Describe(v));
    }
    return out;
  }

  // An empty string means that the path has no document. The lookup itself must succeed even then,
  // so an error is not mistaken for an absent file.
  std::string DocumentIDOf(const std::string& path) {
    auto id = manager_->GetDocumentIDForFile(path);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // Reads the stored document from disk instead of asking the manager, so it shows what the run
  // really saved. Nothing is flushed here: the data must be in storage once the run has ended.
  DocumentState StateOf(const std::string& path) {
    DocumentState state;
    std::string id = DocumentIDOf(path);
    if (id.empty()) return state;
    auto bytes = automerge::LoadDocument(root_ + "/.quirn", "main", id);
    EXPECT_TRUE(bytes) << bytes.error().message();
    if (!bytes) return state;
    auto doc = automerge::ffi::LoadDoc(automerge::ffi::Bytes(bytes->begin(), bytes->end()));
    EXPECT_TRUE(doc) << doc.error().message();
    if (!doc) return state;
    auto& d = **doc;
    state.doc_type = d.GetString(automerge::ffi::kRoot, "docType").first;
    state.blob_ref = d.GetString(automerge::ffi::kRoot, "blobRef").first;
    state.blob_size = d.GetInt(automerge::ffi::kRoot, "blobSize").first;
    // A document without a content object leaves content empty, which is also what the blob
    // document is expected to show.
    if (auto [text, found] = d.GetObjID(automerge::ffi::kRoot, "content"); found) {
      auto t = d.Text(text);
      EXPECT_TRUE(t) << t.error().message();
      if (t) state.content = *t;
    }
    return state;
  }

  base::Context ctx_ = base::Context::Background();
  std::string root_;
  std::shared_ptr<crdt::Manager> manager_;
  std::shared_ptr<blob::Cache> blobs_;
  // The reference and size of img.png, set by JournalMixedHistory and empty or 0 in tests that do
  // not call it.
  std::string blob_ref_;
  int64_t blob_size_ = 0;
};

// The files of the mixed history in the order of their first entry, with
// the number of entries each replays.
const std::vector<std::pair<std::string, int64_t>> kPlan = {
    {"a.txt", 3},  {"b.txt", 1}, {"img.png", 1}, {"c.txt", 1},
    {"e.json", 1}, {"f.txt", 1}, {"g.txt", 1},
};

// Replays the mixed journal with verification and checks reports, provenance and content of each
// kind of entry. The seven files give three reports each, 21 in all.
TEST_F(RebuildTest, ReplaysEveryRecordedChangeWithItsProvenanceAndContent) {
  JournalMixedHistory();
  RebuildOptions options;
  options.Verify = true;
  RunOutcome run = Run(options);
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_TRUE(run.result_feed_closed);

  // Each file reports "start" before its first entry and its outcome after
  // its last, in journal order.
  auto done = [](const std::string& path, int64_t count) {
    return std::vector<std::string>{fmt::format("{} replayed {}", path, count),
                                    fmt::format("{} verified 0", path)};
  };
  std::vector<std::string> expected_reports = {"a.txt start 3"};
  for (const auto& [path, count] : kPlan) {
    // a.txt is left out of the regular pattern: it starts first, but its last entry comes much
    // later, so its closing reports are added after those of c.txt.
    if (path == "a.txt") continue;
    expected_reports.push_back(fmt::format("{} start {}", path, count));
    for (auto& r : done(path, count)) expected_reports.push_back(r);
    if (path == "c.txt") {  // the restore at 7 is a.txt's last entry
      for (auto& r : done("a.txt", 3)) expected_reports.push_back(r);
    }
  }
  EXPECT_THAT(run.reports, ElementsAreArray(expected_reports));

  // Newest first. The agent's change carries its own columns, the manual change attribution's
  // manual labels, the restore the restore's own; the suppressed change is gone.
  EXPECT_THAT(HistoryOf("a.txt"), ElementsAre(Describe({.at = 7,
                                                        .exchange = "rst-1",
                                                        .type = "restore",
                                                        .session = "restore",
                                                        .agent = "restore-helper",
                                                        .model = "restore-helper",
                                                        .prompt = "restore-file",
                                                        .reply = "restore version v1"}),
                                              Describe({.at = 3,
                                                        .exchange = "manual-change",
                                                        .type = "modify",
                                                        .session = "manual",
                                                        .agent = "manual",
                                                        .model = "manual",
                                                        .host = "host-1",
                                                        .user = "dev",
                                                        .prompt = "Manual change"}),
                                              Describe({.at = 1,
                                                        .exchange = "ex-a1",
                                                        .type = "create",
                                                        .session = "sess-1",
                                                        .agent = "claude-code",
                                                        .model = "opus",
                                                        .host = "host-1",
                                                        .user = "dev"})));
  // The manual change had made it "alpha\nmore\n"; the restore, replayed last, brings the first
  // text back.
  EXPECT_EQ(StateOf("a.txt").content, "alpha\n");

  // The rename moved b.txt's document to c.txt and kept its content.
  EXPECT_EQ(DocumentIDOf("b.txt"), "");
  // Both versions are in one document: the create from b1 moved along with the rename. Its
  // session, prompt and reply are those of hint h-b; h-other has the same exchange but another
  // path and must not be used.
  EXPECT_THAT(HistoryOf("c.txt"),
              ElementsAre(Exchange(6, "ex-c", "rename"), Describe({.at = 2,
                                                                   .exchange = "ex-b1",
                                                                   .type = "create",
                                                                   .session = "sess-b",
                                                                   .agent = "claude-code",
                                                                   .model = "sonnet",
                                                                   .host = "host-2",
                                                                   .prompt = "add bravo",
                                                                   .reply = "done"})));
  EXPECT_EQ(StateOf("c.txt").content, "bravo\n");

  DocumentState img = StateOf("img.png");
  // The processed payload of img is empty, so a replay that went by the payload would have made an
  // empty text document here.
  EXPECT_EQ(img.doc_type, "blob");
  EXPECT_EQ(img.blob_ref, blob_ref_);
  EXPECT_EQ(img.blob_size, blob_size_);
  EXPECT_EQ(img.content, "");
  EXPECT_THAT(HistoryOf("img.png"), ElementsAre(Exchange(5, "ex-img", "create")));

  // Provenance from the entry's columns, not from keys in the content.
  EXPECT_THAT(HistoryOf("e.json"), ElementsAre(Describe({.at = 9,
                                                         .exchange = "ex-e",
                                                         .type = "create",
                                                         .session = "sess-2",
                                                         .agent = "codex-cli"})));
  EXPECT_EQ(StateOf("e.json").content,
            R"({"agentType":"intruder","oldPath":"x","sessionId":"evil","userPrompt":"not mine"})");

  // A rename whose attribution never finished still holds the old content.
  EXPECT_THAT(HistoryOf("g.txt"),
              ElementsAre(Exchange(11, "ex-g", "rename"), Exchange(10, "ex-f", "create")));
  // The text comes from the renamed document, as the entry's payload is still JSON and not
  // "foxtrot\n".
  EXPECT_EQ(StateOf("g.txt").content, "foxtrot\n");

  // Waiting for attribution: not replayed.
  EXPECT_EQ(DocumentIDOf("d.txt"), "");
}

// Runs the plan and then the real replay over the same journal, so both must choose the same
// files, counts and order.
TEST_F(RebuildTest, DryRunReportsThePlanOfTheReplayAndWritesNothing) {
  JournalMixedHistory();
  RebuildOptions dry;
  dry.DryRun = true;
  RunOutcome planned = Run(dry);
  ASSERT_TRUE(planned.result) << planned.result.error().message();

  std::vector<std::string> expected;
  // In a dry run each file's two reports stand together, because nothing is replayed between them.
  // In a real run a.txt stays open until its restore, past the reports of other files.
  for (const auto& [path, count] : kPlan) {
    expected.push_back(fmt::format("{} start {}", path, count));
    expected.push_back(fmt::format("{} dry-run {}", path, count));
  }
  EXPECT_THAT(planned.reports, ElementsAreArray(expected));
  // Has to be checked before the real run below, which does create documents.
  for (const auto& [path, count] : kPlan) {
    EXPECT_EQ(DocumentIDOf(path), "") << path;
  }

  // Default options: no dry run and no verification.
  RunOutcome replayed = Run({});
  ASSERT_TRUE(replayed.result) << replayed.result.error().message();
  std::vector<std::string> starts_planned, starts_replayed;
  for (const auto& r : planned.reports) {
    // Only the "start" reports can be compared, since the closing reports differ in phase and
    // position between the two runs.
    if (r.find(" start ") != std::string::npos) starts_planned.push_back(r);
  }
  for (const auto& r : replayed.reports) {
    if (r.find(" start ") != std::string::npos) starts_replayed.push_back(r);
  }
  EXPECT_EQ(starts_planned, starts_replayed);
}

// All cases share one journal and one set of documents, which works because none of them may
// write; each iteration checks that again.
TEST_F(RebuildTest, OptionsThatLeaveTheDocumentsAlone) {
  struct Case {
    const char* name;
    RebuildOptions options;
    std::vector<std::string> reports;
  };
  RebuildOptions clear;
  clear.ClearExisting = true;
  RebuildOptions dry_clear = clear;
  dry_clear.DryRun = true;
  RebuildOptions filtered_dry;
  filtered_dry.DryRun = true;
  // b.txt.bak is journalled as well, so a filter that matched by prefix would bring in a file that
  // is not expected.
  filtered_dry.FileFilter = "b.txt";
  const std::vector<Case> cases = {
      {"clear is refused per file",
       clear,
       {"b.txt start 1", "b.txt clear 0 clear existing not yet supported for b.txt",
        "a.txt start 2", "a.txt clear 0 clear existing not yet supported for a.txt"}},
      {"dry run wins over clear",
       dry_clear,
       {"b.txt start 1", "b.txt dry-run 1", "a.txt start 2", "a.txt dry-run 2"}},
      {"file filter is exact", filtered_dry, {"b.txt start 1", "b.txt dry-run 1"}},
  };
  // b.txt comes first in the journal, so reports sorted by name would fail the expected lists,
  // which start with b.txt.
  AppendMatched(FileChange("b1", "b.txt", "create", 1, "b\n"), "ex-1", "b\n");
  AppendMatched(FileChange("a1", "a.txt", "create", 2, "a\n"), "ex-2", "a\n");
  AppendManual(FileChange("a2", "a.txt", "modify", 3, "aa\n"), "aa\n");
  AppendManual(FileChange("b2", "b.txt.bak", "create", 4, "x\n"), "x\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutcome run = Run(c.options);
    // Refusing to clear fails each file but not the run, whose result stays a success.
    ASSERT_TRUE(run.result) << run.result.error().message();
    auto reports = run.reports;
    // The filtered run is left untouched on purpose: dropping b.txt.bak there would hide a filter
    // that let it through.
    if (c.options.FileFilter.empty()) {
      // The unfiltered runs see the fourth file too; it behaves like b.txt.
      ASSERT_FALSE(reports.empty());
      std::erase_if(reports, [](const std::string& r) { return r.starts_with("b.txt.bak "); });
    }
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(DocumentIDOf("a.txt"), "");
    EXPECT_EQ(DocumentIDOf("b.txt"), "");
  }
}

// The middle entry of a.txt cannot be replayed. The failure ends that file only: a1 stays saved,
// a3 is skipped and b.txt is replayed as usual.
TEST_F(RebuildTest, AFailedFileKeepsWhatWasSavedAndTheRunGoesOn) {
  AppendMatched(FileChange("a1", "a.txt", "create", 1, "a\n"), "ex-1", "a\n");
  // No old path anywhere: neither the operation column nor a rename record.
  AppendMatched(FileChange("a2", "a.txt", "rename", 2, ""), "ex-2", "");
  // Would itself replay without trouble. It is skipped because applying it after a lost rename
  // would give the file a history with a gap.
  AppendMatched(FileChange("a3", "a.txt", "modify", 3, "after\n"), "ex-3", "after\n");
  AppendMatched(FileChange("b1", "b.txt", "create", 4, "b\n"), "ex-4", "b\n");

  RunOutcome run = Run({});
  ASSERT_TRUE(run.result) << run.result.error().message();
  // The start report counts all 3 entries, as it is sent before the second one fails; the failure
  // takes the place of "replayed".
  EXPECT_THAT(run.reports,
              ElementsAre("a.txt start 3",
                          "a.txt replay 0 replay rename a.txt: rename entry a2 missing old path",
                          "b.txt start 1", "b.txt replayed 1"));
  // The change before the failure stays; the one after it was skipped.
  EXPECT_THAT(HistoryOf("a.txt"), ElementsAre(Exchange(1, "ex-1", "create")));
  EXPECT_EQ(StateOf("b.txt").content, "b\n");
}

TEST_F(RebuildTest, ADamagedBlobFailsItsFileInsteadOfRecordingAWrongSize) {
  const std::string bytes("\0\1\2\3", 4);
  const std::string ref = blob::ComputeBlobRef(bytes);
  ASSERT_TRUE(blobs_->Store(ref, bytes));
  // Overwrites the stored blob in place, under its first two characters and the rest of the
  // reference. The file now has 2 bytes instead of 4, so a size taken from it unchecked would be
  // wrong.
  ASSERT_TRUE(base::WriteFileAtomic(
      fmt::format("{}/.quirn/blobs/{}/{}", root_, ref.substr(0, 2), ref.substr(2)), "xx", 0600));
  Entry e = FileChange("b1", "bin.dat", "create", 1, "");
  // With an empty payload, this reference is the only sign that the change was a blob.
  e.ContentHash = ref;
  AppendMatched(e, "ex-1", "");

  RunOutcome run = Run({});
  ASSERT_TRUE(run.result) << run.result.error().message();
  // Needed before reports[1] is read: with fewer reports the index would be out of range.
  ASSERT_THAT(run.reports, ::testing::SizeIs(2));
  // Only the start is compared; the rest of the message is the cache's own wording.
  EXPECT_THAT(run.reports[1], ::testing::StartsWith(fmt::format(
                                  "bin.dat replay 0 replay bin.dat: read blob {}: ", ref)));
  EXPECT_EQ(DocumentIDOf("bin.dat"), "");
}

TEST_F(RebuildTest, ARenameTakesItsOldPathFromTheJournalNotFromTheContent) {
  AppendMatched(FileChange("a1", "a.txt", "create", 1, "a\n"), "ex-1", "a\n");
  AppendMatched(FileChange("z1", "z.txt", "create", 2, "z\n"), "ex-2", "z\n");
  // Processed: the payload is now the file's content, which happens to name
  // another file as "oldPath".
  Entry rename = FileChange("r1", "b.txt", "rename", 3, "");
  // The column names a.txt while the processed content below names z.txt. Following the content
  // would move z.txt's document and leave a.txt in place, which the checks on both paths would
  // show.
  rename.Operation = "a.txt";
  AppendMatched(rename, "ex-3", R"({"oldPath":"z.txt"})");

  RunOutcome run = Run({});
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(DocumentIDOf("a.txt"), "");
  EXPECT_NE(DocumentIDOf("z.txt"), "");
  EXPECT_THAT(HistoryOf("b.txt"),
              ElementsAre(Exchange(3, "ex-3", "rename"), Exchange(1, "ex-1", "create")));
}

// The path a.txt is used twice: its first document leaves with the rename, and the later create
// must open a new one instead of writing into b.txt's.
TEST_F(RebuildTest, AFileCreatedAtARenamedPathGetsADocumentOfItsOwn) {
  AppendMatched(FileChange("a1", "a.txt", "create", 1, "old\n"), "ex-1", "old\n");
  Entry rename = FileChange("b1", "b.txt", "rename", 2, "");
  rename.Operation = "a.txt";
  AppendMatched(rename, "ex-2", "old\n");
  AppendMatched(FileChange("a2", "a.txt", "create", 3, "new\n"), "ex-3", "new\n");

  // Verified: a.txt's document holds only what came after the rename.
  RebuildOptions options;
  options.Verify = true;
  RunOutcome run = Run(options);
  ASSERT_TRUE(run.result) << run.result.error().message();
  // a.txt starts first but ends last, as its second entry follows the rename. Verification cannot
  // simply compare entry and version counts here: a.txt replays 2 and holds 1, b.txt replays 1 and
  // holds 2.
  EXPECT_THAT(run.reports, ElementsAre("a.txt start 2", "b.txt start 1", "b.txt replayed 1",
                                       "b.txt verified 0", "a.txt replayed 2", "a.txt verified 0"));
  EXPECT_THAT(HistoryOf("b.txt"),
              ElementsAre(Exchange(2, "ex-2", "rename"), Exchange(1, "ex-1", "create")));
  EXPECT_EQ(StateOf("b.txt").content, "old\n");
  EXPECT_THAT(HistoryOf("a.txt"), ElementsAre(Exchange(3, "ex-3", "create")));
  EXPECT_EQ(StateOf("a.txt").content, "new\n");
  EXPECT_NE(DocumentIDOf("a.txt"), DocumentIDOf("b.txt"));
}

// Forwards to a real engine, except that saves of one exchange go wrong in
// the way the case names.
class FaultyBridge final : public crdt::BridgeClient {
  using ValueMap = automerge::ValueMap;

 public:
  FaultyBridge(std::shared_ptr<automerge::AutomergeEngine> engine, std::string fault)
      : engine_(std::move(engine)), fault_(std::move(fault)) {}
  // Leads into CallContext, so the fault applies whichever of the two the manager uses.
  Result<ValueMap> Call(std::string_view method, const ValueMap& params) override {
    return CallContext(base::Context::Background(), method, params);
  }
  Result<ValueMap> CallContext(const base::Context& ctx, std::string_view method,
                               const ValueMap& params) override {
    // Hits a single save, that of entry a2; the saves around it reach the engine unchanged.
    if (method == "save_file_change" && automerge::GetText(params, "exchangeId") == "ex-2") {
      if (fault_ == "lost") {
        // Answers as a save does, but records nothing.
        auto mapping = engine_->GetFileMapping(automerge::GetText(params, "episodeName"));
        return ValueMap{{"documentId", mapping->GetDocID(automerge::GetText(params, "filePath"))},
                        {"status", "saved"}};
      }
      // A changed copy, as the parameters are const. The save does happen, under another exchange,
      // so the number of versions stays right.
      ValueMap changed = params;
      changed["exchangeId"] = "ex-other";
      return engine_->CallContext(ctx, method, changed);
    }
    return engine_->CallContext(ctx, method, params);
  }
  Status FlushEpisodeDocuments(const std::string& episode) override {
    return engine_->FlushEpisodeDocuments(episode);
  }
  Status Shutdown() override { return engine_->Shutdown(); }

 private:
  std::shared_ptr<automerge::AutomergeEngine> engine_;
  std::string fault_;
};

// Verification fails when the documents do not hold what was replayed, and
// the run goes on with the other files.
class RebuildVerifyTest : public RebuildTest {
 protected:
  // Journals two changes of a.txt and one of b.txt, replays them through a FaultyBridge and
  // returns the reports. `fault` is "lost" to drop the save of ex-2; another value saves it as
  // "ex-other".
  std::vector<std::string> RunWithFault(const std::string& fault) {
    (void)manager_->Shutdown();
    // Opens the same .quirn directory, which is why the first manager is shut down before.
    auto engine = std::make_shared<automerge::AutomergeEngine>(root_ + "/.quirn");
    // The engine is given to the bridge and to the manager itself, so only calls that go through
    // the bridge can be altered. NewRebuilder and TearDown use manager_ and so pick up this one.
    manager_ = std::make_shared<crdt::Manager>(std::make_unique<FaultyBridge>(engine, fault),
                                               engine, root_);
    // The episode set in SetUp belonged to the replaced manager, so it is set again here.
    EXPECT_TRUE(manager_->SetActiveEpisode("main"));
    AppendMatched(FileChange("a1", "a.txt", "create", 1, "one\n"), "ex-1", "one\n");
    AppendMatched(FileChange("a2", "a.txt", "modify", 2, "two\n"), "ex-2", "two\n");
    AppendMatched(FileChange("b1", "b.txt", "create", 3, "b\n"), "ex-3", "b\n");
    RebuildOptions options;
    // Without verification both faults would go unseen, as a.txt reports "replayed 2" in either
    // case.
    options.Verify = true;
    RunOutcome run = Run(options);
    EXPECT_TRUE(run.result) << run.result.error().message();
    return run.reports;
  }
};

TEST_F(RebuildVerifyTest, FailsWhenAReplayedChangeIsMissing) {
  // One version against two replayed: the count gives it away. b.txt still comes out verified.
  EXPECT_THAT(RunWithFault("lost"),
              ElementsAre("a.txt start 2", "a.txt replayed 2",
                          "a.txt verify 0 verify a.txt: history holds 1 versions, 2 replayed",
                          "b.txt start 1", "b.txt replayed 1", "b.txt verified 0"));
}

TEST_F(RebuildVerifyTest, FailsWhenTheNewestVersionIsNotTheLastReplayed) {
  // Both versions are there, so the count matches; the difference is found by comparing the newest
  // version's exchange with the last replayed one.
  EXPECT_THAT(RunWithFault("other"),
              ElementsAre("a.txt start 2", "a.txt replayed 2",
                          "a.txt verify 0 verify a.txt: newest version has exchange "
                          "\"ex-other\", replayed \"ex-2\"",
                          "b.txt start 1", "b.txt replayed 1", "b.txt verified 0"));
}

TEST_F(RebuildTest, NothingToReplayOrNothingToReplayInto) {
  AppendManual(FileChange("a1", "a.txt", "create", 1, "a\n"), "a\n");
  // a1 was processed, so suppression is the only thing that keeps it out of the run.
  ASSERT_TRUE(journal_->MarkSuppressed(ctx_, "a1", "a2", "superseded-by-stream"));
  Append(FileChange("b1", "b.txt", "create", 2, "b\n"));  // not processed yet

  RunOutcome empty = Run({});
  ASSERT_TRUE(empty.result) << empty.result.error().message();
  // With nothing to replay the run sends no "start" either, yet it still gives a result and counts
  // as a success.
  EXPECT_THAT(empty.reports, IsEmpty());
  EXPECT_TRUE(empty.result_feed_closed);

  // One rebuilder lacks the journal, the other the manager. The error comes through the result
  // feed, so callers read such a run like any other.
  for (const auto& rebuilder :
       {Rebuilder(nullptr, manager_, "main"), Rebuilder(journal_, nullptr, "main")}) {
    RunOutcome run = Drain(rebuilder.Rebuild(ctx_, {}));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "rebuilder not initialised");
    EXPECT_THAT(run.reports, IsEmpty());
  }
}

TEST_F(RebuildTest, ACancelledRunStillReportsEveryFileAndFails) {
  for (int i = 0; i < 3; ++i) {
    std::string path = fmt::format("f{}.txt", i);
    // The path doubles as the entry id, which keeps the ids distinct.
    AppendMatched(FileChange(path, path, "create", i, "x\n"), "ex", "x\n");
  }
  auto [run_ctx, cancel] = base::WithCancel(ctx_);
  // Cancelled once the first file is saved.
  manager_->SetOnFileChangeSync([&](const std::string&, const std::string&) { cancel(); });
  // The callback fires while f0.txt is being replayed, so f0.txt still finishes and the
  // cancellation shows from f1.txt on.
  RunOutcome run = Drain(NewRebuilder().Rebuild(run_ctx, {}));
  // The callback holds a reference to the local `cancel`, while the manager lives on until
  // TearDown; left in place, it could be called after `cancel` is gone.
  manager_->SetOnFileChangeSync(nullptr);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "context canceled");
  EXPECT_THAT(run.reports, ElementsAre("f0.txt start 1", "f0.txt replayed 1", "f1.txt start 1",
                                       "f1.txt replay 0 context canceled", "f2.txt start 1",
                                       "f2.txt replay 0 context canceled"));
  // Cancelling undoes nothing: the file saved before it keeps its document.
  EXPECT_NE(DocumentIDOf("f0.txt"), "");
  EXPECT_EQ(DocumentIDOf("f2.txt"), "");
}

TEST_F(RebuildTest, ARunNobodyReadsEndsAndItsRebuilderWaitsForIt) {
  for (int i = 0; i < 3; ++i) {
    std::string path = fmt::format("f{}.txt", i);
    AppendMatched(FileChange(path, path, "create", i, "x\n"), "ex", "x\n");
  }
  // Declared outside the block so that the feeds outlive the rebuilder.
  std::pair<RebuildProgressFeed, RebuildResultFeed> feeds;
  {
    Rebuilder rebuilder = NewRebuilder();
    // Nobody reads these feeds before the block ends. The run can finish only because its reports
    // queue; if sending waited for a reader, the rebuilder's destructor would hang here.
    feeds = rebuilder.Rebuild(ctx_, {});
  }
  // The run ended without a reader, before its rebuilder went.
  EXPECT_TRUE(feeds.second->IsClosed());
  // Closing a feed does not drop what is queued: all six reports and the result can still be read.
  RunOutcome run = Drain(feeds);
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_THAT(run.reports, ElementsAre("f0.txt start 1", "f0.txt replayed 1", "f1.txt start 1",
                                       "f1.txt replayed 1", "f2.txt start 1", "f2.txt replayed 1"));
}

// Covers both ways to stop: a run held by the caller, and one kept by the rebuilder. Reports and
// results are not checked, since the task may have got any distance before Stop reached it.
TEST_F(RebuildTest, AStoppedRunHasEndedWithItsFeedsClosed) {
  AppendMatched(FileChange("a1", "a.txt", "create", 1, "a\n"), "ex-1", "a\n");
  Rebuilder rebuilder = NewRebuilder();
  auto run = rebuilder.Start(ctx_, {});
  run->Stop();
  EXPECT_TRUE(run->Progress()->IsClosed());
  EXPECT_TRUE(run->Result()->IsClosed());
  // The rebuilder takes a new run after the first was stopped, and its own Stop ends that one too.
  auto feeds = rebuilder.Rebuild(ctx_, {});
  rebuilder.Stop();
  EXPECT_TRUE(feeds.first->IsClosed());
  EXPECT_TRUE(feeds.second->IsClosed());
}

// A bridge whose every call throws, as a broken engine binding might.
class ThrowingBridge final : public crdt::BridgeClient {
 public:
  Result<crdt::ValueMap> Call(std::string_view, const crdt::ValueMap&) override {
    throw std::runtime_error("bridge exploded");
  }
  Result<crdt::ValueMap> CallContext(const base::Context&, std::string_view method,
                                     const crdt::ValueMap& params) override {
    // Goes through Call, so both entry points throw.
    return Call(method, params);
  }
  // Flush and shutdown succeed, so an error in the run can come only from the exception.
  Status FlushEpisodeDocuments(const std::string&) override { return Ok(); }
  Status Shutdown() override { return Ok(); }
};

TEST_F(RebuildTest, AnExceptionEndsTheRunWithAnError) {
  AppendMatched(FileChange("a1", "a.txt", "create", 1, "a\n"), "ex-1", "a\n");
  auto manager =
      std::make_shared<crdt::Manager>(std::make_unique<ThrowingBridge>(), nullptr, root_);
  // Unlike a returned error, which fails one file, an exception ends the whole run. It must be
  // caught inside the task, because one that leaves a thread's function terminates the process.
  RunOutcome run = Drain(Rebuilder(journal_, manager, "main").Rebuild(ctx_, {}));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "rebuild failed: bridge exploded");
  // The start report was sent before the save threw; no "replay" report follows for the file.
  EXPECT_THAT(run.reports, ElementsAre("a.txt start 1"));
  EXPECT_TRUE(run.result_feed_closed);
}

TEST_F(RebuildTest, AProcessedBlobChangeWithoutItsBlobFailsItsFile) {
  // The reference is computed but the blob is never stored, so the cache has nothing to give for
  // it.
  const std::string ref = blob::ComputeBlobRef(std::string("\0\1", 2));
  Entry e = FileChange("b1", "bin.dat", "create", 1, "");
  e.ContentHash = ref;
  AppendMatched(e, "ex-1", "");
  // An empty text file is still replayed as one.
  AppendMatched(FileChange("e1", "empty.txt", "create", 2, ""), "ex-2", "");
  // Run with and without a cache. Both b1 and e1 have an empty payload, so even without a cache
  // the content hash has to tell a blob change from an empty text file.
  for (const auto& rebuilder :
       {Rebuilder(journal_, manager_, "main", blobs_), Rebuilder(journal_, manager_, "main")}) {
    RunOutcome run = Drain(rebuilder.Rebuild(ctx_, {}));
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_THAT(
        run.reports,
        ElementsAre("bin.dat start 1",
                    fmt::format("bin.dat replay 0 replay bin.dat: blob {} not in cache", ref),
                    "empty.txt start 1", "empty.txt replayed 1"));
    EXPECT_EQ(DocumentIDOf("bin.dat"), "");
  }
}

TEST_F(RebuildTest, TheRunKeepsToItsEpisodeWhateverIsActive) {
  // The active episode differs from the "main" given to the rebuilder, so a step that fell back to
  // the active one would leave its document in "side".
  ASSERT_TRUE(manager_->SetActiveEpisode("side"));
  AppendMatched(FileChange("a1", "a.txt", "create", 1, "a\n"), "ex-1", "a\n");
  Entry rename = FileChange("b1", "b.txt", "rename", 2, "");
  rename.Operation = "a.txt";
  AppendMatched(rename, "ex-2", "a\n");
  RebuildOptions options;
  // Makes the check read the history as well, which must also come from "main".
  options.Verify = true;
  RunOutcome run = Drain(Rebuilder(journal_, manager_, "main").Rebuild(ctx_, options));
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_THAT(run.reports, ElementsAre("a.txt start 1", "a.txt replayed 1", "a.txt verified 0",
                                       "b.txt start 1", "b.txt replayed 1", "b.txt verified 0"));
  EXPECT_NE(manager_->GetDocumentIDForFileInEpisode("main", "b.txt").value_or(""), "");
  // The fallback "x" makes a failed lookup differ from the empty id expected here. The line above
  // expects an id and so falls back to "".
  EXPECT_EQ(manager_->GetDocumentIDForFileInEpisode("main", "a.txt").value_or("x"), "");
  EXPECT_EQ(manager_->GetDocumentIDForFileInEpisode("side", "b.txt").value_or("x"), "");
}

TEST_F(RebuildTest, EntriesOfOneInstantReplayInJournalOrder) {
  // Ids that sort against the order the entries were journalled.
  AppendMatched(FileChange("z1", "a.txt", "create", 1, "first\n"), "ex-1", "first\n");
  AppendMatched(FileChange("m1", "a.txt", "modify", 1, "second\n"), "ex-2", "second\n");
  AppendMatched(FileChange("a1", "a.txt", "modify", 1, "third\n"), "ex-3", "third\n");
  // The order must hold both when all entries are read and when one file's are. Sorting equal
  // times by id would replay a1, m1, z1 and end with "first\n" instead of "third\n".
  for (const std::string filter : {"", "a.txt"}) {
    RebuildOptions options;
    options.FileFilter = filter;
    RunOutcome run = Run(options);
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(StateOf("a.txt").content, "third\n") << filter;
  }
}

}  // namespace
}  // namespace quirn::journal
