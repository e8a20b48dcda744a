// The session summary methods over a real socket, against a recording
// session reader set into the daemon's session slot, and the session export
// writers against golden files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/enrichment/records.h"
#include "pkg/service/rpc/rpc_exports.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"

namespace quirn::service {
namespace {

using base::json::Json;
using enrichment::SessionEnrichment;
using enrichment::SessionFilter;
using ::testing::HasSubstr;
using testing::RawPeer;
using ::testing::StartsWith;

// Requests travel through a raw socket peer to a running server whose session reader is a fake, so
// a test can set the answers, send a call, and check both the reply and what the server asked for.
// The fake is shared between test and daemon, which lets a test change its answers between calls.
// Errors are compared as text made of the code and the message, such as "-32602 Invalid params".
// The last test skips the socket and compares the export writers' output with golden files
// directly.
base::Time At(const char* text) { return base::ParseRFC3339(text).value(); }

// Answers from what a test set and records every call; `failure` makes
// every read fail with that text.
class RecordingSessions final : public enrichment::SessionHistoryReader {
 public:
  Result<SessionEnrichment> GetSessionEnrichment(const base::Context&,
                                                 const std::string& id) override {
    std::lock_guard lock(mu);
    gets.push_back(id);
    // Checked after the call is recorded and before the lookup, so a set failure wins even for an
    // id that has a summary.
    if (failure) return Fail(*failure);
    auto it = summaries.find(id);
    // This particular error is what lets the methods tell a missing summary from a failed read; a
    // plain failure text would take the other branch.
    if (it == summaries.end()) return Fail(enrichment::ErrSessionNotFound);
    return it->second;
  }
  Result<std::vector<SessionEnrichment>> ListSessions(const base::Context&,
                                                      const SessionFilter& filter) override {
    std::lock_guard lock(mu);
    filters.push_back(filter);
    if (failure) return Fail(*failure);
    // The filter is recorded but not applied: whatever the test listed comes back whole and in its
    // order.
    return listed;
  }
  Result<std::vector<SessionEnrichment>> GetSessionEnrichmentHistory(
      const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    if (failure) return Fail(*failure);
    auto it = history.find(id);
    // An unknown id is an empty history, not an error, unlike the single-summary read above.
    if (it == history.end()) return std::vector<SessionEnrichment>{};
    return it->second;
  }

  // Held by the reads above and by the fixture's LastFilter and FilterCount, since the server
  // appends to the records while it handles a call.
  std::mutex mu;
  std::map<std::string, SessionEnrichment> summaries;
  std::map<std::string, std::vector<SessionEnrichment>> history;
  std::vector<SessionEnrichment> listed;
  std::optional<std::string> failure;
  std::vector<SessionFilter> filters;
  std::vector<std::string> gets;
};

SessionEnrichment Summary(const std::string& id, int64_t version,
                          std::vector<std::string> exchanges = {}) {
  SessionEnrichment s;
  s.SessionID = id;
  s.EpisodeID = "main";
  s.Version = version;
  s.Title = "summary " + id + " v" + std::to_string(version);
  s.Scope = "feature";
  // The count must be taken before the next line moves the vector away.
  s.ExchangeCount = static_cast<int64_t>(exchanges.size());
  // With no exchanges the field keeps its default instead of holding an empty list; the "bare"
  // summary relies on this to get a null in the reply.
  if (!exchanges.empty()) s.ExchangeIDs = std::move(exchanges);
  s.StartedAt = At("2026-03-01T10:00:00Z");
  s.GeneratedAt = At("2026-03-01T11:00:00.5Z");
  return s;
}

// The summary as the methods write it.
Json Wire(const SessionEnrichment& s) { return Json::parse(enrichment::ToJson(s).dump()); }

class SessionMethodsTest : public testing::RPCServerFixture {
 protected:
  void SetUp() override {
    RPCServerFixture::SetUp();
    // Differs from the "main" that Summary puts in its records, so a filter showing "feature" can
    // only have got it from the active episode.
    daemon_->episode = "feature";
    sessions_ = std::make_shared<RecordingSessions>();
    // The reader and the saved documents are in place before StartServer, and the peer connects
    // only once the socket is being served.
    daemon_->sessions = sessions_;
    // The active episode's documents hold two exchanges of session s1.
    ASSERT_TRUE(crdt_->SetActiveEpisode("feature"));
    Save("a.txt", "one\n", At("2026-03-01T10:00:00Z"), "s1:0");
    Save("a.txt", "two\n", At("2026-03-01T10:05:00Z"), "s1:1");
    StartServer();
    peer_ = std::make_unique<RawPeer>(socket_);
  }
  void TearDown() override {
    // The client side goes first, so no connection is left open while the base fixture tears down.
    peer_.reset();
    RPCServerFixture::TearDown();
  }
  void Save(const std::string& path, const std::string& content, base::Time at,
            const std::string& exchange) {
    crdt::FileChange c;
    c.FilePath = path;
    c.ChangeType = "modify";
    c.Content = content;
    c.Timestamp = at;
    c.ExchangeID = exchange;
    c.SessionID = "s1";
    c.AgentType = "claude-code";
    // Prompt and reply are built from the exchange id, so a test can tell which exchange it got:
    // "s1:0" gives "please s1:0".
    c.UserPrompt = "please " + exchange;
    c.AgentReply = "done " + exchange;
    ASSERT_TRUE(crdt_->SaveFileChange(c));
  }
  Json Call(std::string_view method, std::string_view params = {}) {
    // The id is raised before use, so requests on one connection are numbered 1, 2, 3 and never
    // share an id.
    return peer_->Call(method, params, ++id_);
  }
  SessionFilter LastFilter() {
    std::lock_guard lock(sessions_->mu);
    // EXPECT is used because gtest's ASSERT macros need a void function. The next line then
    // returns a default filter, as back() on an empty vector is undefined.
    EXPECT_FALSE(sessions_->filters.empty());
    return sessions_->filters.empty() ? SessionFilter{} : sessions_->filters.back();
  }
  // Taken before and after a batch of refused requests, an unchanged count shows that none of them
  // reached the reader.
  size_t FilterCount() {
    std::lock_guard lock(sessions_->mu);
    return sessions_->filters.size();
  }

  std::shared_ptr<RecordingSessions> sessions_;
  std::unique_ptr<RawPeer> peer_;
  int id_ = 0;
};

TEST_F(SessionMethodsTest, SessionListPassesItsFilterWithTheLimitDefault) {
  // Absent, zero and negative limits all become 50, while 7 is kept. The last row also shows that
  // key case is ignored, that "status" is accepted, and that an offset is converted: 10:00 at
  // +02:00 is 08:00 UTC.
  struct Case {
    const char* params;  // empty: none
    base::Time since;
    const char* agent;
    const char* episode;  // as sent: empty leaves the enricher its own
    int64_t limit;
  } cases[] = {
      {"", base::kZeroTime, "", "", 50},
      {"null", base::kZeroTime, "", "", 50},
      {R"({"limit":0})", base::kZeroTime, "", "", 50},
      {R"({"limit":-5})", base::kZeroTime, "", "", 50},
      {R"({"Since":"2026-03-01T10:00:00+02:00","AGENTTYPE":"claude-code","episodeId":"other",
           "status":"active","limit":7})",
       At("2026-03-01T08:00:00Z"), "claude-code", "other", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Json reply = Call("session.list", c.params);
    // Stopping here matters: after a refused call, LastFilter would return the filter of the row
    // before and could pass by accident.
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    SessionFilter f = LastFilter();
    EXPECT_EQ(f.Since, c.since);
    EXPECT_EQ(f.AgentType, c.agent);
    EXPECT_EQ(f.EpisodeID, c.episode);
    EXPECT_EQ(f.Limit, c.limit);
  }
}

TEST_F(SessionMethodsTest, SessionListRepliesWithTheBareListOrItsError) {
  // Nothing listed gives an empty array, not null.
  EXPECT_EQ(Call("session.list")["result"], Json::array());
  sessions_->listed = {Summary("s2", 1), Summary("s1", 4, {"s1:0"})};
  EXPECT_EQ(Call("session.list")["result"],
            (Json::array({Wire(sessions_->listed[0]), Wire(sessions_->listed[1])})));

  struct Case {
    const char* params;
    const char* want_prefix;
  } refused[] = {
      // No zone: not an RFC 3339 time.
      {R"({"since":"2026-03-01T10:00:00"})",
       "-32602 Invalid since time: parse time \"2026-03-01T10:00:00\""},
      {R"({"since":"yesterday"})", "-32602 Invalid since time: "},
      {"[1]", "-32602 Invalid params"},
      {R"({"limit":"ten"})", "-32602 Invalid params"},
      {R"({"status":5})", "-32602 Invalid params"},
  };
  const size_t before = FilterCount();
  // Only a bad time gets a message of its own; wrong types share the general one. A numeric
  // "status" is refused too, so its type is checked. Prefixes are compared because the parse
  // error's tail is not pinned.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.params);
    EXPECT_THAT(ErrorOf(Call("session.list", c.params)), StartsWith(c.want_prefix));
  }
  EXPECT_EQ(FilterCount(), before);  // refused before the reader is asked

  sessions_->failure = "journal gone";
  EXPECT_EQ(ErrorOf(Call("session.list")), "-32603 Failed to list sessions: journal gone");
}

TEST_F(SessionMethodsTest, ListSessionEnrichmentsWrapsTheListAndDefaultsToTheActiveEpisode) {
  sessions_->listed = {Summary("s1", 2)};
  Json reply = Call("listSessionEnrichments");
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"], (Json{{"sessions", Json::array({Wire(sessions_->listed[0])})}}));
  // Here the method fills in the active episode itself, where session.list sends an empty one, and
  // it adds no limit of its own.
  SessionFilter f = LastFilter();
  EXPECT_EQ(f.EpisodeID, "feature");
  EXPECT_EQ(f.Limit, 0);  // passed unchanged: no limit

  ASSERT_TRUE(Call("listSessionEnrichments",
                   R"({"since":"2026-03-01T12:00:00Z","agentType":"codex","episodeId":"main",
                       "limit":-1})")
                  .contains("result"));
  f = LastFilter();
  EXPECT_EQ(f.Since, At("2026-03-01T12:00:00Z"));
  EXPECT_EQ(f.AgentType, "codex");
  EXPECT_EQ(f.EpisodeID, "main");
  // A negative limit also goes through as it is, while session.list turns -5 into 50.
  EXPECT_EQ(f.Limit, -1);

  sessions_->listed.clear();
  EXPECT_EQ(Call("listSessionEnrichments", "null")["result"], (Json{{"sessions", Json::array()}}));

  const size_t before = FilterCount();
  // A date without a time is refused with the general message, where session.list would say
  // "Invalid since time".
  EXPECT_EQ(ErrorOf(Call("listSessionEnrichments", R"({"since":"2026-03-01"})")),
            "-32602 Invalid params");
  EXPECT_EQ(ErrorOf(Call("listSessionEnrichments", R"({"limit":true})")), "-32602 Invalid params");
  EXPECT_EQ(FilterCount(), before);

  sessions_->failure = "journal gone";
  EXPECT_EQ(ErrorOf(Call("listSessionEnrichments")),
            "-32603 Failed to list sessions: journal gone");
}

TEST_F(SessionMethodsTest, GetSessionEnrichmentAddsTheExchangesTheDocumentsStillHold) {
  // SetUp saved only s1:0 and s1:1, so of these three ids "gone:0" has no document and two
  // exchanges remain. Listing s1:1 first sets the summary's order apart from the order of time.
  sessions_->summaries["s1"] = Summary("s1", 3, {"s1:1", "gone:0", "s1:0"});
  sessions_->summaries["bare"] = Summary("bare", 1);
  Json reply = Call("getSessionEnrichment", R"({"SessionID":"s1"})");
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["enrichment"], Wire(sessions_->summaries["s1"]));
  const Json& exchanges = reply["result"]["exchanges"];
  // An ASSERT, because the lines below index both elements.
  ASSERT_EQ(exchanges.size(), 2u) << exchanges.dump();
  // In the summary's order, with exactly the session exchange keys.
  EXPECT_EQ(exchanges[0]["exchangeId"], "s1:1");
  EXPECT_EQ(exchanges[1]["exchangeId"], "s1:0");
  std::vector<std::string> keys;
  for (const auto& [k, v] : exchanges[1].items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ::testing::UnorderedElementsAre("exchangeId", "sessionId", "agentType", "userPrompt",
                                              "agentReply", "startTime", "endTime"));
  EXPECT_EQ(exchanges[1]["sessionId"], "s1");
  EXPECT_EQ(exchanges[1]["userPrompt"], "please s1:0");
  // The start time is the timestamp SetUp gave to the save of s1:0.
  EXPECT_EQ(exchanges[1]["startTime"], "2026-03-01T10:00:00Z");

  Json bare = Call("getSessionEnrichment", R"({"sessionId":"bare"})");
  // A summary that names no exchanges yields null here, so a client must not expect an empty
  // array.
  EXPECT_TRUE(bare["result"]["exchanges"].is_null()) << bare.dump();
}

// A session without a summary and a failed read are told apart, each in
// the method's own words.
TEST_F(SessionMethodsTest, SummaryReadsSeparateNotFoundFromFailure) {
  sessions_->summaries["s1"] = Summary("s1", 2);
  EXPECT_EQ(Call("session.get", R"({"sessionId":"s1"})")["result"],
            Wire(sessions_->summaries["s1"]));
  // The same missing summary is -32602 from session.get but -32603 from getSessionEnrichment. For
  // the latter, "null" passes as parameters without an id, while sending none at all is invalid.
  struct Case {
    const char* method;
    const char* params;
    bool fail;
    const char* want;
  } cases[] = {
      {"session.get", R"({"sessionId":"s9"})", false, "-32602 Session s9 not found"},
      {"session.get", R"({"sessionId":"s1"})", true, "-32603 Failed to get session: disk gone"},
      {"session.get", "{}", false, "-32602 sessionId parameter is required"},
      {"session.get", "[]", false, "-32602 Invalid params"},
      {"getSessionEnrichment", R"({"sessionId":"s9"})", false, "-32603 Session not found"},
      {"getSessionEnrichment", R"({"sessionId":"s1"})", true,
       "-32603 Failed to get session: disk gone"},
      {"getSessionEnrichment", "null", false, "-32602 sessionId is required"},
      {"getSessionEnrichment", "", false, "-32602 Invalid params"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    // Set or cleared for each row, so a failure from one row does not leak into the next.
    sessions_->failure = c.fail ? std::optional<std::string>("disk gone") : std::nullopt;
    EXPECT_EQ(ErrorOf(Call(c.method, c.params)), c.want);
  }
}

TEST_F(SessionMethodsTest, SessionHistoryListsEveryVersionNewestFirst) {
  // The fake holds the versions newest first already; the loop below checks that the method passes
  // on that order unchanged.
  sessions_->history["s1"] = {Summary("s1", 3), Summary("s1", 2), Summary("s1", 1)};
  Json reply = Call("session.history", R"({"sessionId":"s1"})");
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  ASSERT_EQ(reply["result"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reply["result"][i], Wire(sessions_->history["s1"][i]));
  }
  // A session nobody has heard of is an empty list here, not the "not found" of session.get.
  EXPECT_EQ(Call("session.history", R"({"sessionId":"never"})")["result"], Json::array());
  EXPECT_EQ(ErrorOf(Call("session.history", "null")), "-32602 sessionId parameter is required");
  sessions_->failure = "disk gone";
  EXPECT_EQ(ErrorOf(Call("session.history", R"({"sessionId":"s1"})")),
            "-32603 Failed to get session history: disk gone");
}

TEST_F(SessionMethodsTest, ExportWritesIntoTheExportsFolderAndReplacesEarlierExports) {
  const std::string exports = root_ + "/.quirn/exports";
  // The C++ escape makes this id ses/1\a, with both kinds of separator in it. The raw string in
  // params keeps its two backslashes, which JSON then decodes to the same single one.
  SessionEnrichment s = Summary("ses/1\\a", 2, {"s1:0"});
  sessions_->summaries["ses/1\\a"] = s;
  for (const char* format : {"markdown", "json"}) {
    SCOPED_TRACE(format);
    const bool json = format[0] == 'j';
    const std::string params =
        std::string(R"({"sessionId":"ses/1\\a","format":")") + format + "\"}";
    Json first = Call("exportSession", params);
    ASSERT_TRUE(first.contains("result")) << first.dump();
    const std::string path = first["result"]["filePath"];
    // The separators are gone: the file lies directly in the folder.
    EXPECT_EQ(path, exports + "/session_ses_1_a" + (json ? ".json" : ".md"));
    EXPECT_EQ(first["result"]["format"], format);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);  // prompts and replies: the owner's
    // Plants different content under the exported name, so the second export passes only if it
    // really replaces the file.
    ASSERT_TRUE(base::WriteFileAtomic(path, "stale", 0644));
    Json second = Call("exportSession", params);
    EXPECT_EQ(second["result"]["filePath"], path);
    std::string text = base::ReadFile(path).value();
    if (json) {
      EXPECT_EQ(text, rpc_internal::SessionExportJSON(s));
    } else {
      // Only the file name is altered: inside the text the session id keeps its slash and
      // backslash.
      EXPECT_THAT(text, StartsWith("# " + s.Title + "\n\n**Session ID**: ses/1\\a\n"));
    }
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(exports)) {
    (void)entry;
    ++files;
  }
  // Four exports ran, two for each format, and each pair shares one name.
  EXPECT_EQ(files, 2u);  // no temporary names left beside them

  // Markdown is the default.
  EXPECT_EQ(Call("exportSession", R"({"sessionId":"ses/1\\a"})")["result"]["format"], "markdown");
}

TEST_F(SessionMethodsTest, ExportFailuresNameTheirCause) {
  sessions_->summaries["s1"] = Summary("s1", 1);
  EXPECT_EQ(ErrorOf(Call("exportSession", R"({"sessionId":"s1","format":"pdf"})")),
            "-32602 Unsupported format: pdf");
  // The format is checked only once the summary is found.
  EXPECT_EQ(ErrorOf(Call("exportSession", R"({"sessionId":"nope","format":"pdf"})")),
            "-32603 Session not found");
  EXPECT_EQ(ErrorOf(Call("exportSession", "null")), "-32602 sessionId is required");
  EXPECT_EQ(ErrorOf(Call("exportSession")), "-32602 Invalid params");

  // A file where the exports folder belongs.
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.quirn/exports", "x", 0644));
  EXPECT_THAT(ErrorOf(Call("exportSession", R"({"sessionId":"s1"})")),
              StartsWith("-32603 Failed to export session: failed to create exports directory: "));

  sessions_->failure = "disk gone";
  // Export gives a failed read the same words as a missing summary, unlike getSessionEnrichment.
  // The blocking file is still there, so this also shows that the summary is read before the
  // folder is touched.
  EXPECT_EQ(ErrorOf(Call("exportSession", R"({"sessionId":"s1"})")), "-32603 Session not found");
}

// The writers' text forms, against golden files.
class SessionExportFormTest : public testing::ExportGoldenTest {};

TEST_F(SessionExportFormTest, MarkdownAndJSONMatchTheirGoldenFiles) {
  SessionEnrichment s;
  s.SessionID = "s-7";
  s.EpisodeID = "main";
  s.Version = 3;
  s.Title = "Add a cache";
  // Angle brackets, an ampersand and quotes are characters a writer might escape, so the golden
  // files pin how each form treats them.
  s.Intent = "Speed up <reads> & \"writes\"";
  s.Approach = "An LRU in front of the store.";
  s.Impact = "Reads are 3x faster.";
  s.Scope = "feature";
  s.Technologies = std::vector<std::string>{"C++", "SQLite"};
  s.KeyDecisions = std::vector<std::string>{"LRU over LFU", "Size 128"};
  s.Challenges = std::vector<std::string>{"Eviction races: a lock per shard"};
  s.AgentType = "claude-code";
  s.AgentModel = "claude-sonnet";
  s.ActorHost = "box";
  s.ActorUsername = "ana";
  s.ExchangeIDs = std::vector<std::string>{"s-7:0", "s-7:1"};
  s.ExchangeCount = 2;
  s.StartedAt = At("2026-03-01T10:00:00Z");
  // The fraction of a second makes the golden files fix how such times are written.
  s.UpdatedAt = At("2026-03-01T11:30:15.25Z");
  s.LastExchangeAt = At("2026-03-01T11:00:00Z");
  s.LastEnrichedAt = s.UpdatedAt;
  s.GeneratedAt = s.UpdatedAt;
  s.GeneratedBy = "claude-sonnet";
  // The Markdown writer takes the current time as an argument, and a fixed one keeps its output
  // equal to the golden file on every run.
  const base::Time now = At("2026-03-02T08:30:00Z");
  EXPECT_EQ(rpc_internal::SessionMarkdown(s, now), Golden("session_full.md"));
  EXPECT_EQ(rpc_internal::SessionExportJSON(s), Golden("session.json"));

  // Empty prose keeps its blocks; empty or absent lists leave theirs out.
  SessionEnrichment bare;
  bare.SessionID = "s-8";
  bare.Title = "Untitled";
  // Set but empty, while the other lists stay unset, so one golden file covers both cases.
  bare.KeyDecisions = std::vector<std::string>{};
  EXPECT_EQ(rpc_internal::SessionMarkdown(bare, now), Golden("session_bare.md"));
}

}  // namespace
}  // namespace quirn::service
