// The exchange methods, their exports and session.markdown over a real
// socket and a real document manager, and the answers of the methods whose
// services the daemon does not have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "pkg/base/files.h"
#include "pkg/service/provenance/ambrel_db.h"
#include "pkg/service/rpc/rpc_exports.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"

namespace quirn::service {
namespace {

using base::json::Json;
using testing::RawPeer;

// Drives the exchange, export and session methods through a socket, and checks the writers behind
// the exports directly against golden files. The fixture saves its document changes, dated from
// one fixed moment, before it starts the server and connects the client last. Tests then give the
// daemon a timeline, a side database or a journal entry, which shows where each part of a reply
// comes from and what is answered when that source is absent.
const base::Time kT0 = base::ParseRFC3339("2026-03-01T10:00:00Z").value();

// A timeline of fixed exchange entries, newest first.
class FixedTimeline final : public types::Timeline {
 public:
  // The order of the IDs is the order of the answer; nothing is sorted here, so the caller passes
  // the newest first.
  explicit FixedTimeline(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  // The request is ignored, so a limit or filter has no effect at this level. The entries carry
  // just a type and an ID, which means that a prompt or reply seen in listExchanges was looked up
  // somewhere else.
  Result<types::TimelineResponse> GetTimeline(const base::Context&,
                                              const types::TimelineRequest&) override {
    types::TimelineResponse r;
    // Entries is optional: this makes an empty list that is present, so a timeline without IDs
    // still answers with a list.
    r.Entries.emplace();
    for (const std::string& id : ids_) {
      types::TimelineEntry e;
      e.Type = std::string(types::kDecisionExchange);
      e.ExchangeID = id;
      r.Entries->push_back(std::move(e));
    }
    return r;
  }

 private:
  std::vector<std::string> ids_;
};

// The saved changes are shared by the tests: a.txt goes through x1, x2 and x3, b.txt belongs to x1
// and c.txt to "ses/1". Changing them shifts the version numbers and file lists that the tests
// expect.
class ExchangeMethodsTest : public testing::RPCServerFixture {
 protected:
  void SetUp() override {
    RPCServerFixture::SetUp();
    // x1 creates a.txt, x2 changes it a minute later, x3 changes it again
    // with a file time five minutes before the first: the history's time
    // order then differs from the document's own order.
    Save("a.txt", "create", "one\n", kT0, "x1");
    Save("b.txt", "create", "bee\n", kT0, "x1");
    Save("a.txt", "modify", "two\n", kT0 + std::chrono::minutes(1), "x2");
    // This change is dated 09:55, x1 10:00 and x2 10:01. Sorted by time the order is x3, x1, x2,
    // while the document received them as x1, x2, x3.
    Save("a.txt", "modify", "three\n", kT0 - std::chrono::minutes(5), "x3");
    // The slash in this ID is there for the export test, because it cannot be part of a file name.
    Save("c.txt", "create", "sep\n", kT0, "ses/1");
    StartServer();
    peer_ = std::make_unique<RawPeer>(socket_);
  }
  void TearDown() override {
    // The client's connection closes before the base fixture takes down the server.
    peer_.reset();
    RPCServerFixture::TearDown();
  }
  // Prompt and reply are built from the exchange ID, so "x2" gives "please x2" and "done x2", and
  // a test can tell whose text it received. Host and user name stay unset.
  void Save(const std::string& path, const std::string& type, const std::string& content,
            base::Time at, const std::string& exchange) {
    crdt::FileChange c;
    c.FilePath = path;
    c.ChangeType = type;
    c.Content = content;
    c.Timestamp = at;
    c.ExchangeID = exchange;
    c.SessionID = "s1";
    c.AgentType = "claude-code";
    c.UserPrompt = "please " + exchange;
    c.AgentReply = "done " + exchange;
    ASSERT_TRUE(crdt_->SaveFileChange(c));
  }
  // The counter goes up before it is used, so requests are numbered from 1 and no two in a test
  // share an ID.
  Json Call(std::string_view method, std::string_view params = {}) {
    return peer_->Call(method, params, ++id_);
  }

  std::unique_ptr<RawPeer> peer_;
  int id_ = 0;
};

// The documents keep the reply as it stood when a change was attributed;
// the side database, which every session update rewrites, has the whole one.
TEST_F(ExchangeMethodsTest, TheReplyIsTheWholeExchangesFromTheSessionRecord) {
  auto db = OpenAmbrelDB(root_ + "/.quirn");
  ASSERT_TRUE(db) << db.error().message();
  DBExchange row;
  row.ExchangeID = "x1";
  row.SessionID = "s1";
  row.UserPrompt = "please x1";
  // The documents hold "done x1", which is also how this text begins. The second line is what
  // proves that the reply came from the side database.
  row.AgentReply = "done x1\nAnd the closing answer after the tool ran.";
  ASSERT_TRUE((*db)->UpsertExchange(row));
  // The daemon shares this handle from here on, and the replies below change without a restart of
  // the server.
  daemon_->side_db = *db;

  Json got = Call("getExchange", R"({"exchangeId":"x1"})");
  EXPECT_EQ(got["result"]["exchange"]["agentReply"], row.AgentReply) << got.dump();
  // An exchange the session record does not know keeps the documents' reply.
  got = Call("getExchange", R"({"exchangeId":"x2"})");
  EXPECT_EQ(got["result"]["exchange"]["agentReply"], "done x2") << got.dump();
  // The list gives the same reply as the exchange itself.
  daemon_->timeline = std::make_shared<FixedTimeline>(std::vector<std::string>{"x2", "x1"});
  // The timeline lists x2 first, so entry 0 keeps the documents' reply and entry 1 takes the
  // longer one from the session record.
  got = Call("listExchanges", R"({"limit":10})");
  ASSERT_TRUE(got["result"]["exchanges"].is_array()) << got.dump();
  ASSERT_EQ(got["result"]["exchanges"].size(), 2u) << got.dump();
  EXPECT_EQ(got["result"]["exchanges"][0]["agentReply"], "done x2");
  EXPECT_EQ(got["result"]["exchanges"][1]["agentReply"], row.AgentReply);
  // The export below runs without a timeline, so it has to find the whole reply by itself.
  daemon_->timeline.reset();
  got = Call("exportExchange", R"({"exchangeId":"x1","format":"json"})");
  ASSERT_TRUE(got.contains("result")) << got.dump();
  auto exported = base::ReadFile(got["result"]["filePath"].get<std::string>());
  ASSERT_TRUE(exported);
  EXPECT_THAT(*exported, ::testing::HasSubstr("And the closing answer after the tool ran."));
  // The daemon lets go of the database before it is closed, so it is not left holding a closed
  // one.
  daemon_->side_db.reset();
  (void)(*db)->Close();
}

TEST_F(ExchangeMethodsTest, GetExchangeNeedsItsParamsAndAnId) {
  // Missing parameters and an array are refused as such, while a JSON null is treated like an
  // empty object and fails on the missing ID.
  EXPECT_EQ(ErrorOf(Call("getExchange")), "-32602 Invalid params");
  EXPECT_EQ(ErrorOf(Call("getExchange", "null")), "-32602 exchangeId is required");
  EXPECT_EQ(ErrorOf(Call("getExchange", "[1]")), "-32602 Invalid params");
  EXPECT_EQ(ErrorOf(Call("getExchange", R"({"exchangeId":"nope"})")), "-32603 Exchange not found");
  // Keys match without regard to case here too.
  Json got = Call("getExchange", R"({"EXCHANGEID":"x1"})");
  ASSERT_TRUE(got.contains("result")) << got.dump();
  const Json& e = got["result"]["exchange"];
  EXPECT_EQ(e["exchangeId"], "x1");
  EXPECT_EQ(e["sessionId"], "s1");
  EXPECT_EQ(e["userPrompt"], "please x1");
  // Just the presence of these keys is checked. Save sets no host or user name, yet their keys
  // still have to be in the reply.
  for (const char* key : {"agentType", "actorHost", "actorUsername", "agentReply", "startTime",
                          "endTime", "fileCount"}) {
    EXPECT_TRUE(e.contains(key)) << key;
  }
}

TEST_F(ExchangeMethodsTest, AnExchangeCarriesItsStoredCard) {
  journal::Entry card;
  card.ID = "enrich_x1";
  card.Timestamp = kT0;
  card.Source = "enrichment_service";
  card.Type = "decision_enrichment";
  card.ExchangeID = "x1";
  card.SessionID = "s1";
  // The payload is JSON kept as text, with the card under "enrichment" and the exchange ID beside
  // it, not inside it.
  card.Payload =
      R"({"enrichment":{"approach":"a","complexity":"low","generatedAt":"2026-03-01T10:00:00Z",)"
      R"("generatedBy":"claude-sonnet-4-5-20250929","impact":"i","intent":"n","phase":"build",)"
      R"("tags":["parser"],"title":"Add the parser"},"exchangeId":"x1"})";
  ASSERT_TRUE(daemon_->journal->Append(base::Context::Background(), card));

  Json got = Call("getExchange", R"({"exchangeId":"x1"})");
  const Json& e = got["result"]["exchange"];
  EXPECT_EQ(e["enrichment"]["title"], "Add the parser") << got.dump();
  // In the reply the ID has moved into the card, so the answer is not a plain copy of the stored
  // object.
  EXPECT_EQ(e["enrichment"]["exchangeId"], "x1");
  EXPECT_EQ(e["enrichment"]["tags"], Json::array({"parser"}));
  EXPECT_EQ(e["enrichment"]["generatedBy"], "claude-sonnet-4-5-20250929");
  // x2 has no card in the journal, and its reply leaves the key out and does not send null.
  got = Call("getExchange", R"({"exchangeId":"x2"})");
  EXPECT_FALSE(got["result"]["exchange"].contains("enrichment")) << got.dump();
}

TEST_F(ExchangeMethodsTest, ExchangeFilesCarryTheVersionOfThatExchangesOwnChange) {
  struct Case {
    const char* exchange;
    int64_t a_version;  // a.txt's version made by that exchange
  } cases[] = {{"x1", 1}, {"x2", 2}, {"x3", 3}};
  // The versions follow the order in which the document took the changes. Numbering by file time
  // would give x3, the earliest at 09:55, version 1 and not 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exchange);
    Json got = Call("getExchangeFiles", std::string(R"({"exchangeId":")") + c.exchange + "\"}");
    ASSERT_TRUE(got.contains("result")) << got.dump();
    bool seen = false;
    for (const Json& f : got["result"]["files"]) {
      if (f["filePath"] != "a.txt") continue;
      seen = true;
      EXPECT_EQ(f["version"], c.a_version);
      EXPECT_TRUE(f["timestamp"].is_string());
    }
    // Without this flag a reply that lacks a.txt would pass, as the loop would then check nothing.
    EXPECT_TRUE(seen);
  }
  Json none = Call("getExchangeFiles", R"({"exchangeId":"nope"})");
  // An unknown exchange gives an empty array here, whereas getExchange answers it with an error.
  EXPECT_EQ(none["result"]["files"], Json::array());
  EXPECT_EQ(ErrorOf(Call("getExchangeFiles", "null")), "-32602 exchangeId is required");
}

// Uses the ID with a slash and runs twice per format, so file name, permissions and replacement
// are checked for both writers.
TEST_F(ExchangeMethodsTest, ExportWritesIntoTheExportsFolderAndReplacesEarlierExports) {
  const std::string exports = root_ + "/.quirn/exports";
  for (const char* format : {"markdown", "json"}) {
    SCOPED_TRACE(format);
    std::string params = std::string(R"({"exchangeId":"ses/1","format":")") + format + "\"}";
    Json first = Call("exportExchange", params);
    ASSERT_TRUE(first.contains("result")) << first.dump();
    const std::string path = first["result"]["filePath"];
    // The slash becomes an underscore, so "ses/1" is written as exchange_ses_1. Left as it was, it
    // would name a file in a subfolder.
    EXPECT_EQ(path, exports + "/exchange_ses_1" + (format[0] == 'j' ? ".json" : ".md"));
    EXPECT_EQ(first["result"]["format"], format);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0600);  // prompts and replies: the owner's
    ASSERT_EQ(::stat(exports.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    // Puts other content and the wider mode 0644 in place of the first export. The second call
    // must return the same path and overwrite the text, not pick a new name.
    ASSERT_TRUE(base::WriteFileAtomic(path, "stale", 0644));
    Json second = Call("exportExchange", params);
    EXPECT_EQ(second["result"]["filePath"], path);
    std::string text = base::ReadFile(path).value();
    EXPECT_NE(text, "stale");
    EXPECT_THAT(text, ::testing::HasSubstr("ses/1"));
  }
  // Markdown is the default.
  Json plain = Call("exportExchange", R"({"exchangeId":"x1"})");
  EXPECT_EQ(plain["result"]["format"], "markdown");
  std::string md = base::ReadFile(exports + "/exchange_x1.md").value();
  // One line per file change, in the document manager's order.
  EXPECT_THAT(md, ::testing::HasSubstr("## Files Changed\n\n- `"));
  EXPECT_THAT(md, ::testing::HasSubstr("- `a.txt` ("));
  EXPECT_THAT(md, ::testing::HasSubstr("- `b.txt` (created)\n"));
}

// When the ID and the format are both wrong, the error is about the exchange. A client therefore
// learns of a bad format only for an exchange that exists.
TEST_F(ExchangeMethodsTest, ExportFormatIsCheckedOnlyAfterTheLookup) {
  EXPECT_EQ(ErrorOf(Call("exportExchange", R"({"exchangeId":"x1","format":"pdf"})")),
            "-32602 Unsupported format: pdf");
  EXPECT_EQ(ErrorOf(Call("exportExchange", R"({"exchangeId":"nope","format":"pdf"})")),
            "-32603 Exchange not found");
  EXPECT_EQ(ErrorOf(Call("exportExchange", "null")), "-32602 exchangeId is required");
  EXPECT_EQ(ErrorOf(Call("exportExchange")), "-32602 Invalid params");
}

TEST_F(ExchangeMethodsTest, SessionMarkdownReadsTheTranscript) {
  // An empty transcript still makes the session known: it answers with empty markdown, while an ID
  // that was never written gets an error.
  ASSERT_TRUE(
      crdt_->AppendAgentSessionMarkdown(base::Context::Background(), "main", "sess-empty", ""));
  ASSERT_TRUE(crdt_->AppendAgentSessionMarkdown(base::Context::Background(), "main", "sess-full",
                                                "# Session\n\nhello\n"));
  Json empty = Call("session.markdown", R"({"sessionId":"sess-empty"})");
  ASSERT_TRUE(empty.contains("result")) << empty.dump();
  EXPECT_EQ(empty["result"], (Json{{"sessionId", "sess-empty"}, {"markdown", ""}}));
  Json full = Call("session.markdown", R"({"sessionId":"sess-full"})");
  EXPECT_EQ(full["result"]["markdown"], "# Session\n\nhello\n");
  EXPECT_EQ(ErrorOf(Call("session.markdown", R"({"sessionId":"nope"})")),
            "-32602 Session nope not found");
  EXPECT_EQ(ErrorOf(Call("session.markdown")), "-32602 sessionId parameter is required");
}

TEST_F(ExchangeMethodsTest, MethodsWithoutTheirServiceSaySo) {
  // The rows also fix which check comes first. An array for listExchanges and a blank query for
  // ask.query fail on their parameters although the service is absent too, while session.list
  // reports the missing service before it looks at the bad date.
  struct Case {
    const char* method;
    const char* params;  // empty: none
    const char* want;
  } cases[] = {
      {"timeline.get", "", "-32603 Timeline service not available"},
      {"timeline.get", "null", "-32603 Timeline service not available"},
      {"listExchanges", "", "-32603 Timeline service not available"},
      {"listExchanges", "[1]", "-32602 Invalid params"},
      {"listSessionEnrichments", "", "-32603 Session enrichment not available"},
      {"getSessionEnrichment", R"({"sessionId":"s1"})", "-32603 Session enrichment not available"},
      {"getSessionEnrichment", "", "-32602 Invalid params"},
      {"getSessionEnrichment", "{}", "-32602 sessionId is required"},
      {"exportSession", R"({"sessionId":"s1"})", "-32603 Session enrichment not available"},
      {"session.list", R"({"since":"bad"})", "-32603 Session enrichment not available"},
      {"session.get", R"({"sessionId":"s1"})", "-32603 Session enrichment not available"},
      {"session.get", "", "-32602 sessionId parameter is required"},
      {"session.history", R"({"sessionId":"s1"})", "-32603 Session enrichment not available"},
      {"ask.query", R"({"query":"why"})", "-32603 Ask service not available"},
      {"ask.query", R"({"query":"  "})", "-32602 query is required"},
      {"ask.traces", R"({"sessionId":"a1"})", "-32603 Ask service not available"},
      {"ask.status", "", "-32603 Ask service not available"},
  };
  for (const Case& c : cases) {
    // All rows share one assertion, so the trace is what names the failing one.
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    EXPECT_EQ(ErrorOf(Call(c.method, c.params)), c.want);
  }
}

// The writers' text forms, against golden files.
class ExchangeExportFormTest : public testing::ExportGoldenTest {
 protected:
  // The prompt holds angle brackets, an ampersand and quotes, so the golden files pin down how
  // each writer treats them. Start and end are 90.4 seconds apart.
  static crdt::Exchange Sample() {
    crdt::Exchange e;
    e.ExchangeID = "x-42";
    e.SessionID = "s1";
    e.AgentType = "claude-code";
    e.UserPrompt = "Add a <b> & \"quote\"";
    e.AgentReply = "Added.";
    e.StartTime = base::ParseRFC3339("2026-03-01T10:00:00Z").value();
    e.EndTime = base::ParseRFC3339("2026-03-01T10:01:30.4Z").value();
    e.FileCount = 2;
    return e;
  }
};

// 90.4 seconds become "1m30s". Leading units that are zero are dropped, so 45 seconds have no
// minutes, but those after the first are kept, as in "2h0m0s". An end before the start gives a
// negative duration and is not cut to zero.
TEST_F(ExchangeExportFormTest, DurationsRoundToWholeSeconds) {
  struct Case {
    const char* start;
    const char* end;
    const char* want;
  } cases[] = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:01:30.4Z", "1m30s"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", "0s"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:45Z", "45s"},
      {"2026-03-01T10:00:00Z", "2026-03-01T12:00:00Z", "2h0m0s"},
      {"2026-03-01T10:01:05Z", "2026-03-01T10:00:00Z", "-1m5s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rpc_internal::FormatDuration(base::ParseRFC3339(c.start).value(),
                                           base::ParseRFC3339(c.end).value()),
              c.want)
        << c.start << " " << c.end;
  }
}

TEST_F(ExchangeExportFormTest, MarkdownAndJSONMatchTheirGoldenFiles) {
  crdt::FileChange created;
  created.FilePath = "src/a.go";
  created.ChangeType = "create";
  created.ExchangeID = "x-42";
  created.Timestamp = base::ParseRFC3339("2026-03-01T10:00:10Z").value();
  // Copied from the first change, so the two differ only in path and type.
  crdt::FileChange renamed = created;
  renamed.FilePath = "src/b.go";
  renamed.ChangeType = "rename";
  // The moment of writing is an argument of the markdown writer. With the clock's time in its
  // place the text could not match a stored file.
  const base::Time now = base::ParseRFC3339("2026-03-02T08:30:00Z").value();
  EXPECT_EQ(rpc_internal::ExchangeMarkdown(Sample(), {created, renamed}, now),
            Golden("exchange_full.md"));
  EXPECT_EQ(rpc_internal::ExchangeExportJSON(Sample(), {created}), Golden("exchange.json"));

  // Without prompt, reply or files: blocks 1 to 7 and the footer only.
  crdt::Exchange bare = Sample();
  bare.UserPrompt.clear();
  bare.AgentReply.clear();
  // An equal start and end make the duration zero, the "0s" case of the test above.
  bare.EndTime = bare.StartTime;
  EXPECT_EQ(rpc_internal::ExchangeMarkdown(bare, {}, now), Golden("exchange_bare.md"));
}

}  // namespace
}  // namespace quirn::service
