/*
 * Runs DocSyncHandler against a loopback Slack server, a fixture journal, a fake CRDT source and
 * real files in a temporary project, then checks the requests sent, the journal records and the
 * logs. A typical case writes a file, ties it to an exchange with Touches and sends a session
 * payload through Handle. The handler reports success even when a document fails, so failures are
 * checked through logs and records. Expected thread ids such as 100.1 come from a counter over
 * successful posts, so they depend on posting order. The path-matching table needs neither server
 * nor journal.
 */
#include "pkg/slack/doc_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/journal/journal_test_fixture.h"
#include "pkg/log/log_capture_for_test.h"
#include "tests/support/loopback_http.h"

namespace quirn::slack {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;
using namespace std::chrono_literals;
namespace json = base::json;

// Nothing advances the fake clock, so times the handler stores can be compared with this value for
// equality.
const base::Time kStart = base::FromUnixSeconds(1'704'067'200);

// Stands in for the CRDT side. Handlers may call it from several threads while a test sets it up,
// so the lists are read and replaced under mu.
class FakeCRDT final : public ExchangeFileSource {
 public:
  Result<std::vector<std::string>> GetExchangeFiles(const std::string& episode,
                                                    const std::string& exchange_id) override {
    std::lock_guard lock(mu);
    asked.push_back(episode + "/" + exchange_id);
    auto it = files.find(exchange_id);
    // An unknown exchange is an error, not an empty list, which lets a test tell a failed lookup
    // from an exchange without watched files.
    if (it == files.end()) return Fail("no such exchange");
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> files;
  std::vector<std::string> asked;
};

// Slack with uploads: the upload address is the fake's own, every message
// gets a ts of its own, and uploads can be made to fail.
class FakeSlack {
 public:
  // The handler lambda names server_ while that member is still being built. This works because
  // the lambda runs on a request, and clients learn the address from URL() after construction.
  FakeSlack()
      : server_([this](const LoopbackHTTPRequest& r) {
          // An upload takes three calls: ask for an address, send the bytes there, then complete
          // it with channel and thread. Failing the first call stops the sequence, so a failed
          // upload leaves no entry in Uploads() or UploadedBytes().
          if (r.Path() == "/api/files.getUploadURLExternal") {
            if (fail_uploads) return LoopbackHTTPResponse{.Body = R"({"ok":false,"error":"nope"})"};
            return LoopbackHTTPResponse{.Body = R"({"ok":true,"upload_url":")" +
                                                server_.URL("/upload") + R"(","file_id":"F1"})"};
          }
          if (r.Path() == "/upload" || r.Path() == "/api/files.completeUploadExternal") {
            return LoopbackHTTPResponse{.Body = R"({"ok":true})"};
          }
          // Paths not handled above count as message posts. A failed post returns before next_ is
          // raised, so it uses up no ts and the next successful post gets the number it would have
          // had.
          if (fail_posts) return LoopbackHTTPResponse{.Body = R"({"ok":false,"error":"down"})"};
          // The atomic increment gives concurrent posts different ts values: the first is 100.1,
          // the second 100.2. The reply names channel C1 whatever channel was asked for, so tests
          // can see which of the two the handler keeps.
          return LoopbackHTTPResponse{
              .Body = R"({"ok":true,"ts":"100.)" + std::to_string(++next_) + R"(","channel":"C1"})",
              .Delay = post_delay};
        }) {}

  std::string URL() const { return server_.URL(""); }
  std::vector<LoopbackHTTPRequest> Received() { return server_.Received(); }
  // Parses the bodies as JSON, so it suits the message and completion calls but not
  // files.getUploadURLExternal, whose body is form-encoded.
  std::vector<json::Json> Bodies(std::string_view path) {
    std::vector<json::Json> out;
    for (const auto& r : server_.Received()) {
      if (r.Path() == path) out.push_back(json::Json::parse(r.Body));
    }
    return out;
  }
  // A post without thread_ts opens a thread. The filter looks at the request and not at the answer
  // it got, so a post refused through fail_posts is not told apart here.
  std::vector<json::Json> Parents() {
    std::vector<json::Json> out;
    for (auto& b : Bodies("/api/chat.postMessage")) {
      if (!b.contains("thread_ts")) out.push_back(b);
    }
    return out;
  }
  // Each reply as "thread_ts: text".
  std::vector<std::string> Replies() {
    std::vector<std::string> out;
    for (auto& b : Bodies("/api/chat.postMessage")) {
      if (b.contains("thread_ts")) {
        out.push_back(b["thread_ts"].get<std::string>() + ": " + b["text"].get<std::string>());
      }
    }
    return out;
  }
  // Each completed upload as "channel thread_ts: title".
  std::vector<std::string> Uploads() {
    std::vector<std::string> out;
    for (auto& b : Bodies("/api/files.completeUploadExternal")) {
      // Channel and thread are part of the string because the same document can go to its own
      // thread and to a session's thread, and the title alone would not show where an upload
      // landed.
      out.push_back(b["channel_id"].get<std::string>() + " " + b["thread_ts"].get<std::string>() +
                    ": " + b["files"][0]["title"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> UploadedBytes() {
    std::vector<std::string> out;
    for (const auto& r : server_.Received()) {
      if (r.Path() == "/upload") out.push_back(r.Body);
    }
    return out;
  }

  std::atomic<bool> fail_uploads{false};
  std::atomic<bool> fail_posts{false};
  // Not atomic, unlike the flags above, so it has to be set before requests are in flight.
  std::chrono::milliseconds post_delay{0};

 private:
  std::atomic<int> next_{0};
  // Declared last so that the flags and the counter its handler uses exist before it can serve,
  // and are destroyed after it.
  LoopbackHTTPServer server_;
};

// Episode and version are fixed, so two calls with the same session and exchanges give the same
// message. What changes between such calls in the tests is the file content, which is what decides
// whether something is posted.
std::string Payload(const std::string& session, std::vector<std::string> exchanges) {
  return json::Encode(json::Json{
      {"sessionId", session}, {"episodeId", "ep1"}, {"version", 1}, {"exchangeIds", exchanges}});
}

class DocSyncTest : public journal::testing::JournalTest {
 protected:
  // The base part runs first because root_ is built from dir_. The project sits one level below
  // dir_, which leaves room for files that exist but lie outside the project.
  void SetUp() override {
    JournalTest::SetUp();
    root_ = dir_ + "/project";
    ASSERT_TRUE(base::MakeDirs(root_ + "/docs/x", 0755));
    crdt_ = std::make_shared<FakeCRDT>();
    clock_ = std::make_shared<base::FakeClock>(kStart);
  }

  // Asks for channel "#eng" while the fake answers with C1. The clock goes in through the
  // settings, which is how FirstPostedAt can equal kStart. EXPECT is used since ASSERT needs a
  // function returning void.
  std::shared_ptr<DocSyncHandler> Handler(std::vector<std::string> watched = {"docs/"}) {
    auto h = NewDocSyncHandler(journal_, crdt_, root_, std::move(watched), "xoxb-t", "#eng",
                               PosterSettings{.APIBase = slack_.URL(), .Clock = clock_});
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : nullptr;
  }
  void Write(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/" + rel, content, 0644));
  }
  // Replaces the exchange's whole list instead of adding to it.
  void Touches(const std::string& exchange, std::vector<std::string> files) {
    std::lock_guard lock(crdt_->mu);
    crdt_->files[exchange] = std::move(files);
  }
  // Success is expected even in the failure tests, because the handler logs its errors instead of
  // returning them.
  void Handle(DocSyncHandler& h, const std::string& session, std::vector<std::string> exchanges) {
    EXPECT_TRUE(h.HandleSessionUpdate(base::Context::Background(), Payload(session, exchanges)));
  }
  // Writes the thread straight into the journal, as if the session had already been posted.
  // Channel C9 differs from the C1 of document threads, so an upload in the wrong place shows up.
  void SessionThread(const std::string& session, const std::string& ts) {
    ASSERT_TRUE(journal_->CreateSlackThread(base::Context::Background(),
                                            journal::SlackThread{.SessionID = session,
                                                                 .ThreadTS = ts,
                                                                 .HeaderMessageTS = ts,
                                                                 .ChannelID = "C9",
                                                                 .LastVersion = 1,
                                                                 .FirstPostedAt = kStart,
                                                                 .LastUpdatedAt = kStart}));
  }
  // On a failed lookup the default record is returned after the failure is noted, so the caller's
  // comparisons still run.
  journal::SlackDocThread Record(const std::string& path) {
    auto r = journal_->GetSlackDocThread(base::Context::Background(), path);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : journal::SlackDocThread{};
  }
  // A lookup error of whatever kind counts as no record.
  bool HasRecord(const std::string& path) {
    return journal_->GetSlackDocThread(base::Context::Background(), path).has_value();
  }
  std::vector<std::string> Errors(const log::testing::LogCapture& logs, std::string_view message) {
    std::vector<std::string> out;
    for (const auto& r : logs.WithMessage(message)) out.push_back(r.attrs.at("error"));
    return out;
  }

  std::string root_;
  std::shared_ptr<FakeCRDT> crdt_;
  std::shared_ptr<base::FakeClock> clock_;
  FakeSlack slack_;
};

// Follows one document through three contents and a repeat. The journal has no thread for either
// session, so all messages belong to the document's own thread, and src/main.cc is ignored because
// it is not under docs/.
TEST_F(DocSyncTest, ADocumentGetsAThreadAndNumberedUpdates) {
  log::testing::LogCapture logs;
  auto h = Handler();
  Write("docs/a.md", "# Plan\n");
  Touches("e1", {"docs/a.md", "src/main.cc"});
  Handle(*h, "s1", {"e1"});

  const auto parents = slack_.Parents();
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_EQ(parents[0]["channel"], "#eng");
  EXPECT_EQ(parents[0]["text"], "\U0001F4C4 *docs/a.md*");
  EXPECT_EQ(parents[0]["blocks"], json::Json::parse(R"([
      {"type":"section","text":{"type":"mrkdwn",
        "text":"*File*: docs/a.md\n*Session*: s1\n*Action*: Initial version"}},
      {"type":"context","elements":[{"type":"mrkdwn",
        "text":"This thread tracks all changes to this document"}]}])"));
  std::vector<std::string> paths;
  for (const auto& r : slack_.Received()) {
    paths.push_back(r.Path());
    if (r.Path() == "/api/files.getUploadURLExternal") {
      // "# Plan\n" is 7 bytes. The file name keeps the project path, with its slash
      // percent-encoded.
      EXPECT_EQ(r.Body, "filename=docs%2Fa.md&length=7");
    }
  }
  // The parent has to come first: the upload is completed into the thread whose ts the parent's
  // reply supplies.
  EXPECT_THAT(paths, ElementsAre("/api/chat.postMessage", "/api/files.getUploadURLExternal",
                                 "/upload", "/api/files.completeUploadExternal"));
  EXPECT_THAT(slack_.Uploads(), ElementsAre("C1 100.1: docs/a.md - Initial Version"));
  EXPECT_THAT(slack_.UploadedBytes(), ElementsAre("# Plan\n"));
  EXPECT_EQ(slack_.Bodies("/api/files.completeUploadExternal")[0]["initial_comment"],
            "\U0001F4CE Full document content");

  const journal::SlackDocThread record = Record("docs/a.md");
  // Thread and channel come from Slack's answer, so the record holds C1 and not the configured
  // "#eng".
  EXPECT_EQ(record.ThreadTS, "100.1");
  EXPECT_EQ(record.ChannelID, "C1");
  EXPECT_EQ(record.CurrentContentHash, base::Sha256Hex("# Plan\n"));
  // The initial version counts as 1, which is why the first reply below is numbered #2.
  EXPECT_EQ(record.UpdateCount, 1);
  EXPECT_EQ(record.LastSessionID, "s1");
  EXPECT_EQ(record.FirstPostedAt, kStart);
  for (const auto& r : logs.WithMessage("Created Slack document thread")) {
    EXPECT_EQ(r.attrs.at("component"), "doc_sync");
  }

  // The exchange is unchanged; the new file content alone causes the update. Its number is the
  // stored count plus one.
  Write("docs/a.md", "# Plan\nv2\n");
  Handle(*h, "s1", {"e1"});
  Write("docs/a.md", "# Plan\nv3\n");
  Handle(*h, "s2", {"e1"});
  Handle(*h, "s2", {"e1"});  // the same content again
  // The replies have ts values of their own, 100.2 and 100.3, yet both hang under the parent's
  // 100.1. The repeated s2 message adds nothing, since the content hash equals the recorded one.
  EXPECT_THAT(slack_.Replies(),
              ElementsAre("100.1: \U0001F4DD *Document Updated*\n\nSession: `s1`\nUpdate #2",
                          "100.1: \U0001F4DD *Document Updated*\n\nSession: `s2`\nUpdate #3"));
  EXPECT_THAT(slack_.Uploads(), ElementsAre("C1 100.1: docs/a.md - Initial Version",
                                            "C1 100.1: docs/a.md - Update from session s1",
                                            "C1 100.1: docs/a.md - Update from session s2"));
  EXPECT_THAT(slack_.UploadedBytes(), ElementsAre("# Plan\n", "# Plan\nv2\n", "# Plan\nv3\n"));
  EXPECT_EQ(slack_.Parents().size(), 1u);
  EXPECT_EQ(Record("docs/a.md").UpdateCount, 3);
  EXPECT_EQ(Record("docs/a.md").LastSessionID, "s2");
  EXPECT_EQ(Record("docs/a.md").CurrentContentHash, base::Sha256Hex("# Plan\nv3\n"));
}

// Two checks are kept apart here: the document's thread compares with the hash in its record,
// while a session's thread depends on what that session has been sent.
TEST_F(DocSyncTest, TheSessionThreadGetsEachContentOnce) {
  auto h = Handler();
  Write("docs/a.md", "one");
  Touches("e1", {"docs/a.md"});
  Handle(*h, "s0", {"e1"});  // a thread for the document, from another session
  ASSERT_EQ(slack_.Parents().size(), 1u);
  SessionThread("s1", "50.1");

  // s0 already recorded this hash, so the document's thread stays quiet, but s1 has not had the
  // content and gets a note and a snapshot. The second call finds it already sent to s1.
  Handle(*h, "s1", {"e1"});  // unchanged: nothing in its thread, one note for the session
  Handle(*h, "s1", {"e1"});  // the same message offered again
  EXPECT_THAT(slack_.Replies(), ElementsAre("50.1: \U0001F4C4 *docs/a.md* updated"));
  EXPECT_THAT(slack_.Uploads(), ElementsAre("C1 100.1: docs/a.md - Initial Version",
                                            "C9 50.1: docs/a.md - Session snapshot"));
  EXPECT_EQ(slack_.Bodies("/api/chat.postMessage").back()["blocks"][0]["text"]["text"],
            "*File*: docs/a.md\n*Updated in this session*");

  Write("docs/a.md", "two");  // a new content in the same session
  Handle(*h, "s1", {"e1"});
  // For new content the document's own thread is served before the session's.
  EXPECT_THAT(slack_.Replies(),
              ElementsAre("50.1: \U0001F4C4 *docs/a.md* updated",
                          "100.1: \U0001F4DD *Document Updated*\n\nSession: `s1`\nUpdate #2",
                          "50.1: \U0001F4C4 *docs/a.md* updated"));
  // Session notes do not raise the count: two were posted, yet the document went from 1 to 2
  // through its single update.
  EXPECT_EQ(Record("docs/a.md").UpdateCount, 2);
}

// One bad exchange or file must not stop the rest of the session: e2 fails its lookup,
// docs/gone.md does not exist, and docs/kept.md is posted all the same.
TEST_F(DocSyncTest, FailuresPostNothingForTheirDocument) {
  log::testing::LogCapture logs;
  auto h = Handler();
  Write("docs/kept.md", "kept");
  Touches("e1", {"docs/gone.md", "docs/kept.md"});
  Touches("e3", {"src/only.cc"});
  // e2 is unknown to the CRDT side: its files are not considered.
  Handle(*h, "s1", {"e2", "e1"});
  EXPECT_EQ(logs.Count("Failed to get CRDT changes for exchange"), 1u);
  const auto errors = Errors(logs, "Failed to process document change");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("get file content: read file: "));
  EXPECT_FALSE(HasRecord("docs/gone.md"));
  ASSERT_EQ(slack_.Parents().size(), 1u);
  EXPECT_EQ(slack_.Parents()[0]["text"], "\U0001F4C4 *docs/kept.md*");

  // Taken after the successful post, so the final comparison shows that neither the malformed
  // payload nor the session without watched files sent a request.
  const size_t before = slack_.Received().size();
  EXPECT_TRUE(h->HandleSessionUpdate(base::Context::Background(), "{not json"));
  EXPECT_EQ(logs.Count("Failed to parse payload"), 1u);
  Handle(*h, "s1", {"e3"});
  EXPECT_EQ(logs.Count("No watched files changed for session"), 1u);
  EXPECT_EQ(slack_.Received().size(), before);
}

// A failed post must leave the journal as it was, because the record is what tells the next
// message whether work is left.
TEST_F(DocSyncTest, AFailedPostIsTriedAgainByTheNextMessage) {
  log::testing::LogCapture logs;
  auto h = Handler();
  Write("docs/a.md", "v1");
  Touches("e1", {"docs/a.md"});
  slack_.fail_posts = true;
  Handle(*h, "s1", {"e1"});
  // No record exists after the failed parent, so the retry opens the thread as a first version
  // with count 1.
  EXPECT_FALSE(HasRecord("docs/a.md"));
  slack_.fail_posts = false;
  Handle(*h, "s1", {"e1"});
  EXPECT_EQ(Record("docs/a.md").UpdateCount, 1);

  Write("docs/a.md", "v2");
  slack_.fail_posts = true;
  Handle(*h, "s1", {"e1"});
  // The old hash has to stay. Had the hash of v2 been stored here, the retry would see no change
  // and the update would be lost.
  EXPECT_EQ(Record("docs/a.md").CurrentContentHash, base::Sha256Hex("v1"));
  slack_.fail_posts = false;
  Handle(*h, "s1", {"e1"});
  // Two attempts were made for v2 but the count goes from 1 to 2, as the failed one was not
  // recorded.
  EXPECT_EQ(Record("docs/a.md").UpdateCount, 2);
  EXPECT_THAT(Errors(logs, "Failed to process document change"),
              ElementsAre("post parent message: slack api error: down",
                          "post update reply: slack api error: down"));
  // Uploads were working the whole time, so two entries also show that a failed post is not
  // followed by its upload.
  EXPECT_THAT(slack_.Uploads(), ElementsAre("C1 100.1: docs/a.md - Initial Version",
                                            "C1 100.1: docs/a.md - Update from session s1"));
}

TEST(DocSyncMatchTest, WatchedEntries) {
  struct Case {
    std::vector<std::string> watched;
    std::string path;
    bool want;
  };
  const std::string root = "/srv/project";
  const std::vector<Case> cases = {
      {{"docs/"}, "docs/a.md", true},
      {{"docs/"}, "docs/x/b.md", true},
      {{"docs/"}, "src/docs/a.md", false},
      {{"docs/*.md"}, "docs/a.md", true},
      {{"docs/*.md"}, "docs/x/b.md", false},
      {{"docs/?.md"}, "docs/a.md", true},
      {{"docs/[ab].md"}, "docs/b.md", true},
      {{"docs/[!ab].md"}, "docs/b.md", false},
      {{"docs/\\*.md"}, "docs/*.md", true},
      {{"docs/\\*.md"}, "docs/a.md", false},
      {{"docs"}, "docs/a.md", false},
      {{"docs"}, "docs/x/b.md", false},
      {{"README.md"}, "README.md", true},
      {{"README.md"}, "docs/README.md", false},
      {{"notes/", "docs/"}, "docs/a.md", true},
      {{"docs/"}, root + "/docs/a.md", true},
      {{"docs/"}, "/elsewhere/docs/a.md", false},
      {{"docs/"}, "./docs//a.md", true},
      {{"docs/[x*"}, "docs/[xy", false},
      {{"docs/[x*"}, "docs/[x*", true},
      {{"docs/[x/"}, "docs/[x/a.md", true},
      {{"docs\\"}, "docs\\", true},
      {{"docs/"}, "docs/../secret", false},
      {{"docs/"}, "docs/../../.ssh/id_rsa", false},
      {{"*"}, ".git/config", false},
      {{".quirn/"}, ".quirn/config.json", false},
      {{"docs/"}, "", false},
  };
  log::testing::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Built directly because NewDocSyncHandler checks the journal and CRDT arguments. Matching
    // needs the root and the watched entries, so the null pointers are not used.
    DocSyncHandler h(Client(ClientOptions{.Token = "t", .Channel = "c"}), nullptr, nullptr, root,
                     c.watched, nullptr);
    EXPECT_EQ(h.matchesWatchedDirs(c.path), c.want);
  }
  // Both a refusal and a plain mismatch give false; the log count separates them. Of the fourteen
  // rows wanting false, five are refusals, so adding a refused path to the table changes this
  // number.
  EXPECT_EQ(logs.Count("Refusing watched document path"), 5u);
}

// Covers two different barriers. docs/key.md is a clean path under docs/ and passes matching, but
// its link resolves to a file above the project and the read fails. docs/../../key climbs out by
// its text and is refused before a read is tried. Hence one refusal and one processing error.
TEST_F(DocSyncTest, PathsThatLeaveTheProjectAreNeverRead) {
  log::testing::LogCapture logs;
  auto h = Handler();
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/key", "secret", 0600));
  ASSERT_EQ(::symlink((dir_ + "/key").c_str(), (root_ + "/docs/key.md").c_str()), 0);
  Touches("e1", {"docs/key.md", "docs/../../key"});
  Handle(*h, "s1", {"e1"});
  EXPECT_TRUE(slack_.Received().empty());
  EXPECT_EQ(logs.Count("Refusing watched document path"), 1u);
  EXPECT_THAT(Errors(logs, "Failed to process document change"),
              ElementsAre(HasSubstr("leads outside the project root")));
}

// The message, the upload title and the journal key all use the relative form, so a file reported
// by absolute path shares the thread of its relative one.
TEST_F(DocSyncTest, AnAbsolutePathPostsAsItsProjectPath) {
  auto h = Handler();
  Write("docs/a.md", "abs");
  Touches("e1", {root_ + "/docs/a.md"});
  Handle(*h, "s1", {"e1"});
  ASSERT_EQ(slack_.Parents().size(), 1u);
  EXPECT_EQ(slack_.Parents()[0]["text"], "\U0001F4C4 *docs/a.md*");
  EXPECT_THAT(slack_.Uploads(), ElementsAre("C1 100.1: docs/a.md - Initial Version"));
  EXPECT_THAT(slack_.UploadedBytes(), ElementsAre("abs"));
  EXPECT_TRUE(HasRecord("docs/a.md"));
}

TEST_F(DocSyncTest, AHugeDocumentIsSkippedUnread) {
  log::testing::LogCapture logs;
  auto h = Handler();
  Write("docs/big.md", "");
  // Extends the empty file to 40 MiB without writing the content, which puts it above the 32 MiB
  // limit.
  ASSERT_EQ(::truncate((root_ + "/docs/big.md").c_str(), 40 << 20), 0);
  Touches("e1", {"docs/big.md"});
  Handle(*h, "s1", {"e1"});
  EXPECT_TRUE(slack_.Received().empty());
  const auto skipped = logs.WithMessage("Skipping large watched document");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].attrs.at("size"), std::to_string(40 << 20));
  // Skipping for size is a normal outcome with its own log message, not a processing failure.
  EXPECT_EQ(logs.Count("Failed to process document change"), 0u);
}

// Three rounds with the same content: both uploads fail, both fail again, then both succeed. A
// thread already opened must be kept and reused, while the content must still count as unsent.
TEST_F(DocSyncTest, AFailedUploadIsTriedAgain) {
  log::testing::LogCapture logs;
  auto h = Handler();
  SessionThread("s1", "50.1");
  Write("docs/a.md", "v1");
  Touches("e1", {"docs/a.md"});
  slack_.fail_uploads = true;
  Handle(*h, "s1", {"e1"});  // parent and session note posted, both uploads fail
  ASSERT_EQ(slack_.Parents().size(), 1u);
  // The record is written to keep the thread, but with an empty hash. That differs from the hash
  // of v1, so the next message treats the document as changed instead of finished.
  EXPECT_EQ(Record("docs/a.md").CurrentContentHash, "");
  EXPECT_EQ(logs.Count("Failed to upload file to Slack"), 1u);
  EXPECT_EQ(logs.Count("Failed to upload file to session thread"), 1u);

  Handle(*h, "s1", {"e1"});  // the update upload fails too: the record stays
  EXPECT_EQ(logs.Count("Failed to upload file to thread"), 1u);
  // The reply "Update #2" went out but its file did not, so count and hash stay. The next try
  // therefore says #2 again.
  EXPECT_EQ(Record("docs/a.md").UpdateCount, 1);

  slack_.fail_uploads = false;
  Handle(*h, "s1", {"e1"});
  Handle(*h, "s1", {"e1"});  // now all in Slack: nothing more
  EXPECT_EQ(slack_.Parents().size(), 1u);
  // Round one gives the session note; rounds two and three give an update reply and a note each. A
  // note is repeated because its snapshot had not arrived, and the fourth call adds nothing.
  EXPECT_THAT(slack_.Replies(),
              ElementsAre("50.1: \U0001F4C4 *docs/a.md* updated",
                          "100.1: \U0001F4DD *Document Updated*\n\nSession: `s1`\nUpdate #2",
                          "50.1: \U0001F4C4 *docs/a.md* updated",
                          "100.1: \U0001F4DD *Document Updated*\n\nSession: `s1`\nUpdate #2",
                          "50.1: \U0001F4C4 *docs/a.md* updated"));
  EXPECT_THAT(slack_.Uploads(), ElementsAre("C1 100.1: docs/a.md - Update from session s1",
                                            "C9 50.1: docs/a.md - Session snapshot"));
  EXPECT_EQ(Record("docs/a.md").UpdateCount, 2);
  EXPECT_EQ(Record("docs/a.md").CurrentContentHash, base::Sha256Hex("v1"));
}

// The first message finds no session thread. That must neither be remembered as a lasting answer
// nor mark the content as sent, or the second message would post no note.
TEST_F(DocSyncTest, ASessionThreadMadeLaterGetsTheNextNote) {
  auto h = Handler();
  Write("docs/a.md", "v1");
  Touches("e1", {"docs/a.md"});
  Handle(*h, "s1", {"e1"});
  EXPECT_TRUE(slack_.Replies().empty());
  SessionThread("s1", "50.1");  // the poster opened it after the first message
  Handle(*h, "s1", {"e1"});
  EXPECT_THAT(slack_.Replies(), ElementsAre("50.1: \U0001F4C4 *docs/a.md* updated"));
}

// The four workers carry the same message. One opens the thread while the others wait for the
// document's lock, then find its record with the same hash and have nothing to post.
TEST_F(DocSyncTest, ConcurrentFirstMessagesOpenOneThread) {
  log::testing::LogCapture logs;
  auto h = Handler();
  Write("docs/a.md", "v1");
  Touches("e1", {"docs/a.md"});
  slack_.post_delay = 100ms;  // widens the window between lookup and record write
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { Handle(*h, "s1", {"e1"}); });
  // Joined before the checks, so the counts cover the requests of all four workers.
  for (auto& w : workers) w.join();
  EXPECT_EQ(slack_.Parents().size(), 1u);
  EXPECT_EQ(slack_.Uploads().size(), 1u);
  EXPECT_EQ(logs.Count("Failed to process document change"), 0u);
}

}  // namespace
}  // namespace quirn::slack
