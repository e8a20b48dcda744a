// The document, history, journal, rebuild, statistics and remote methods
// over a real socket, a real journal and a real document manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pkg/base/time.h"
#include "pkg/service/rpc/rpc_methods_journal.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"

namespace quirn::service {
namespace {

using base::json::Json;
using testing::RawPeer;

// The times in this file are offsets from this moment, so a literal in a case can be matched to
// its data: 10:04:00 is when e.txt was saved, 10:00:03 is the time of entry-3.
const base::Time kT0 = base::ParseRFC3339("2026-03-01T10:00:00Z").value();

// Fills the document store and the journal with fixed data, then talks to the server over one
// connection. The cases depend on exact counts and times, so a change to the data in SetUp has to
// be carried through to them.
class RPCMethodsTest : public testing::RPCServerFixture {
 protected:
  // The order matters: the base fixture first provides the daemon and its stores, then the data
  // goes in, then the server starts, and only then is there a socket to connect to.
  void SetUp() override {
    RPCServerFixture::SetUp();
    // Five files, each changed a minute after the one before; a.txt twice.
    const char* files[] = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
    // Saved at 10:00 for a.txt up to 10:04 for e.txt.
    for (int i = 0; i < 5; ++i) {
      Save(files[i], "create", std::string("v1 of ") + files[i], kT0 + std::chrono::minutes(i));
    }
    // At 10:10, which makes a.txt both the only file with two versions and the newest in the
    // global history.
    Save("a.txt", "modify", "v2 of a.txt", kT0 + std::chrono::minutes(10));
    // Seven entries a second apart. The odd ones, 1, 3 and 5, come from "agent" and the even ones
    // from "filesystem", which gives the filter case its count of 3.
    for (int i = 0; i < 7; ++i) {
      journal::Entry e;
      e.ID = "entry-" + std::to_string(i);
      e.Timestamp = kT0 + std::chrono::seconds(i);
      e.Source = i % 2 ? "agent" : "filesystem";
      e.Type = "file_change";
      e.FilePath = "f" + std::to_string(i) + ".txt";
      // entry-3 holds three bytes that are not text. The length is given because the first byte is
      // zero, and a string made from the bare literal would be empty. The others hold JSON of 7
      // bytes, such as {"n":2}.
      e.Payload = i == 3 ? std::string("\x00\xff\x01", 3) : "{\"n\":" + std::to_string(i) + "}";
      ASSERT_TRUE(daemon_->journal->Append(base::Context::Background(), e));
    }
    // Makes entry-0 the only matched entry.
    ASSERT_TRUE(daemon_->journal->MarkMatched(base::Context::Background(), "entry-0", "ex-0"));
    StartServer();
    peer_ = std::make_unique<RawPeer>(socket_);
  }
  void TearDown() override {
    // Closes the client's connection before the base fixture takes the server down.
    peer_.reset();
    RPCServerFixture::TearDown();
  }
  // Records one version of a file directly in the document manager, without the server. An ASSERT
  // that fails here leaves only this method, and SetUp goes on with the next file.
  void Save(const std::string& path, const std::string& type, const std::string& content,
            base::Time at) {
    crdt::FileChange c;
    c.FilePath = path;
    c.ChangeType = type;
    c.Content = content;
    c.Timestamp = at;
    // Differs for each save in this fixture: the two versions of a.txt get "ex-a.txt-create" and
    // "ex-a.txt-modify".
    c.ExchangeID = "ex-" + path + "-" + type;
    c.SessionID = "s1";
    ASSERT_TRUE(crdt_->SaveFileChange(c));
  }
  // Sends one request; `params` is raw JSON, or null to leave it out.
  Json Ask(const std::string& method, const char* params) {
    // Put together as text so that a case can send any params, among them null, a wrong type or
    // none. Nothing is escaped, so `method` and `params` must already be valid inside JSON.
    std::string req = R"({"jsonrpc":"2.0","method":")" + method + "\"";
    if (params) req += std::string(",\"params\":") + params;
    // The id grows before it is used, so the first request has id 1. The line break ends the
    // message.
    req += ",\"id\":" + std::to_string(++id_) + "}\n";
    peer_->Send(req);
    // Waits for the reply before the next request can go out, so one connection serves all calls
    // without matching ids.
    return peer_->ReadReply();
  }

  // A pointer, because the connection can be made only after StartServer and must be closed before
  // the base TearDown.
  std::unique_ptr<RawPeer> peer_;
  int id_ = 0;
};

// One request and what it should bring. With a code other than 0, a null `message` leaves the text
// unchecked; with code 0, a null `check` asks only that there is a result.
struct MethodCase {
  const char* name;
  const char* method;
  const char* params;  // nullptr: no params member
  int code;            // 0: success
  const char* message;
  std::function<void(const Json& result)> check;
};

// The cases run in order against the same server, and some change its state: remote status must be
// read before remote enable, and remote disable comes after both.
TEST_F(RPCMethodsTest, MethodCases) {
  auto paths = [](const Json& entries) {
    std::vector<std::string> out;
    for (const Json& e : entries) out.push_back(e["filePath"].get<std::string>());
    return out;
  };
  using ::testing::ElementsAre;
  const MethodCase cases[] = {
      {"history of an untracked path", "getHistory", R"({"filePath":"nope.txt"})", 0, "",
       [](const Json& r) {
         // A path without any history is no error: the reply repeats the path and gives an empty
         // list.
         EXPECT_EQ(r["documentId"], "nope.txt");
         EXPECT_EQ(r["history"], Json::array());
       }},
      {"history newest first", "getHistory", R"({"filepath":"a.txt","extra":1})", 0, "",
       [](const Json& r) {
         // The request spells the member "filepath" and adds an unknown one; both are accepted.
         ASSERT_EQ(r["history"].size(), 2u);
         EXPECT_EQ(r["history"][0]["changeType"], "modify");
         // Each entry names its number in the document, 1 for the oldest.
         EXPECT_EQ(r["history"][0]["version"], 2);
         EXPECT_EQ(r["history"][1]["version"], 1);
       }},
      {"history without params", "getHistory", nullptr, -32602, "Invalid params", nullptr},
      {"history with a path of the wrong type", "getHistory", R"({"filePath":3})", -32602,
       "Invalid params", nullptr},
      {"newest version without an index", "getDocumentAtVersion", R"({"filePath":"a.txt"})", 0, "",
       [](const Json& r) { EXPECT_EQ(r["content"], "v2 of a.txt"); }},
      {"newest version with a null index", "getDocumentAtVersion",
       R"({"filePath":"a.txt","versionIndex":null})", 0, "",
       [](const Json& r) { EXPECT_EQ(r["content"], "v2 of a.txt"); }},
      {"oldest version", "getDocumentAtVersion", R"({"filePath":"a.txt","versionIndex":0})", 0, "",
       [](const Json& r) { EXPECT_EQ(r["content"], "v1 of a.txt"); }},
      {"version at n", "getDocumentAtVersion", R"({"filePath":"a.txt","versionIndex":2})", -32603,
       "Version index out of range", nullptr},
      {"negative version", "getDocumentAtVersion", R"({"filePath":"a.txt","versionIndex":-1})",
       -32603, "Version index out of range", nullptr},
      {"version of an untracked file", "getDocumentAtVersion", R"({"filePath":"zz"})", -32603,
       "Version index out of range", nullptr},
      {"diff without filePath", "getDiff", R"({"baseVersionIndex":0})", -32602,
       "filePath is required", nullptr},
      {"diff of two versions", "getDiff",
       R"({"filePath":"a.txt","baseVersionIndex":0,"targetVersionIndex":1})", 0, "",
       [](const Json& r) {
         EXPECT_EQ(r["filePath"], "a.txt");
         EXPECT_EQ(r["after"]["content"], "v2 of a.txt");
       }},
      {"global history limit 2 of 5", "getGlobalHistory", R"({"limit":2})", 0, "",
       [&](const Json& r) {
         // One entry for each file, at its newest version: a.txt from 10:10 comes before e.txt
         // from 10:04, and its first version does not show up.
         EXPECT_THAT(paths(r["entries"]), ElementsAre("a.txt", "e.txt"));
         EXPECT_EQ(r["entries"][0]["version"], 2);
         EXPECT_EQ(r["entries"][0]["message"], "modify");
         // Counts the entries of this page, not the files there are; fileCount gives the number
         // before limit and offset.
         EXPECT_EQ(r["totalCount"], 2);
         EXPECT_EQ(r["hasMore"], true);
       }},
      {"global history since is strict", "getGlobalHistory", R"({"since":"2026-03-01T10:04:00Z"})",
       0, "", [&](const Json& r) { EXPECT_THAT(paths(r["entries"]), ElementsAre("a.txt")); }},
      {"global history unparsable since filters nothing", "getGlobalHistory",
       R"({"since":"yesterday"})", 0, "",
       [](const Json& r) {
         // A time that cannot be read is ignored and not refused, so the five files remain.
         // journal.list is stricter and refuses a start that lacks a time of day.
         EXPECT_EQ(r["totalCount"], 5);
         EXPECT_EQ(r["hasMore"], false);
       }},
      {"global history filtered in any case, the count before the limit", "getGlobalHistory",
       R"({"limit":1,"filter":"E.TX"})", 0, "",
       [&](const Json& r) {
         // The filter matches inside the path, whatever the case: "E.TX" finds e.txt. One file is
         // left, so a limit of 1 leaves nothing more.
         EXPECT_THAT(paths(r["entries"]), ElementsAre("e.txt"));
         EXPECT_EQ(r["fileCount"], 1);
         EXPECT_EQ(r["hasMore"], false);
       }},
      {"global history a page further down", "getGlobalHistory", R"({"limit":2,"offset":1})", 0, "",
       [&](const Json& r) {
         // The order is a, e, d, c, b. An offset of 1 skips a.txt, the page takes e and d, and c
         // and b are still to come.
         EXPECT_THAT(paths(r["entries"]), ElementsAre("e.txt", "d.txt"));
         EXPECT_EQ(r["totalCount"], 2);
         EXPECT_EQ(r["fileCount"], 5);
         EXPECT_EQ(r["hasMore"], true);
       }},
      {"global history past the end", "getGlobalHistory", R"({"offset":9,"filter":".txt"})", 0, "",
       [](const Json& r) {
         // An empty page is null here, not []. The offset does not lower fileCount.
         EXPECT_TRUE(r["entries"].is_null());
         EXPECT_EQ(r["fileCount"], 5);
       }},
      {"global history without params", "getGlobalHistory", nullptr, -32602, "Invalid params",
       nullptr},
      {"global history with null params", "getGlobalHistory", "null", 0, "",
       [](const Json& r) { EXPECT_EQ(r["totalCount"], 5); }},
      {"global history with nothing left", "getGlobalHistory",
       R"({"since":"2030-01-01T00:00:00Z"})", 0, "",
       [](const Json& r) {
         EXPECT_TRUE(r["entries"].is_null());
         EXPECT_EQ(r["totalCount"], 0);
       }},
      {"status", "getStatus", nullptr, 0, "", [](const Json& r) { EXPECT_EQ(r["running"], true); }},
      {"journal list defaults", "journal.list", nullptr, 0, "",
       [](const Json& r) {
         ASSERT_EQ(r["entries"].size(), 7u);
         EXPECT_EQ(r["entries"][0]["id"], "entry-0");
         EXPECT_FALSE(r["entries"][0].contains("payloadBase64"));
         EXPECT_EQ(r["totalCount"], 7);
         EXPECT_EQ(r["hasMore"], false);
       }},
      {"journal list page", "journal.list",
       R"({"limit":2,"offset":-3,"orderBy":"timestamp DESC","includePayload":true})", 0, "",
       [](const Json& r) {
         // The negative offset counts as 0: the page starts with the newest entry, entry-6.
         ASSERT_EQ(r["entries"].size(), 2u);
         EXPECT_EQ(r["entries"][0]["id"], "entry-6");
         // The base64 form of {"n":6}, the payload that SetUp gave entry-6.
         EXPECT_EQ(r["entries"][0]["payloadBase64"], "eyJuIjo2fQ==");
         EXPECT_EQ(r["hasMore"], true);
       }},
      {"journal list filter", "journal.list", R"({"source":"agent","matched":false})", 0, "",
       [](const Json& r) { EXPECT_EQ(r["totalCount"], 3); }},
      {"journal list limit above the cap", "journal.list", R"({"limit":5000})", 0, "",
       [](const Json& r) { EXPECT_EQ(r["entries"].size(), 7u); }},
      {"journal list bad orderBy", "journal.list", R"({"orderBy":"id; DROP TABLE events"})", -32602,
       "Invalid params", nullptr},
      {"journal list start without time of day", "journal.list", R"({"start":"2026-03-01"})",
       -32602, "Invalid params", nullptr},
      {"journal list time range", "journal.list",
       R"({"start":"2026-03-01T10:00:02Z","end":"2026-03-01T10:00:03Z"})", 0, "",
       [](const Json& r) { EXPECT_EQ(r["totalCount"], 2); }},
      {"journal get binary payload", "journal.get", R"({"id":"entry-3","includePayload":true})", 0,
       "",
       [](const Json& r) {
         // The bytes 00, FF and 01 of entry-3. FF cannot occur in UTF-8, so there is no
         // payloadText and only the base64 form is sent.
         EXPECT_EQ(r["payloadSize"], 3);
         EXPECT_EQ(r["payloadBase64"], "AP8B");
         EXPECT_FALSE(r.contains("payloadText"));
       }},
      {"journal get text payload", "journal.get", R"({"id":"entry-2","includePayload":true})", 0,
       "", [](const Json& r) { EXPECT_EQ(r["payloadText"], R"({"n":2})"); }},
      {"journal get without payload", "journal.get", R"({"id":"entry-2"})", 0, "",
       [](const Json& r) {
         // The size, here that of {"n":2}, is given even when the payload is not asked for.
         EXPECT_EQ(r["payloadSize"], 7);
         EXPECT_FALSE(r.contains("payloadText"));
       }},
      {"journal get without id", "journal.get", R"({})", -32602, "Invalid params", nullptr},
      {"journal get unknown id", "journal.get", R"({"id":"nope"})", -32603,
       "Journal entry not found", nullptr},
      {"cursor without bar", "journal.follow", R"({"cursor":"12345"})", -32602,
       "invalid cursor format", nullptr},
      {"cursor with a blank before the time", "journal.follow", R"({"cursor":" 12|x"})", -32602,
       R"(invalid cursor timestamp: strconv.ParseInt: parsing " 12": invalid syntax)", nullptr},
      {"follow with bad since", "journal.follow", R"({"since":"soon"})", -32602, nullptr, nullptr},
      {"follow with a wrong type", "journal.follow", R"({"limit":"many"})", -32602, nullptr,
       nullptr},
      {"rebuild dry run", "rebuild.crdt", R"({"dryRun":true})", 0, "",
       [&](const Json& r) {
         // Two reports for a single file: f0.txt is the path of entry-0, the one entry that SetUp
         // has matched.
         ASSERT_EQ(r["progress"].size(), 2u) << r.dump();
         EXPECT_EQ(r["progress"][0],
                   Json({{"filePath", "f0.txt"}, {"phase", "start"}, {"eventCount", 1}}));
         EXPECT_EQ(r["progress"][1]["phase"], "dry-run");
         // A dry run writes nothing: the store still has the five documents of SetUp and no
         // f0.txt.
         EXPECT_EQ(crdt_->ListDocumentPaths("main").value().size(), 5u);
       }},
      {"rebuild with a wrong type", "rebuild.crdt", R"({"dryRun":"yes"})", -32602, "invalid params",
       nullptr},
      {"statistics before any engine", "correlation.stats", nullptr, 0, "",
       [](const Json& r) {
         // Without an engine the numbers are zero and the call still succeeds.
         EXPECT_EQ(r["engineAvailable"], false);
         EXPECT_EQ(r["averageScore"], 0);
         EXPECT_EQ(r["matched"], 0);
       }},
      {"remote status while off", "remote.status", nullptr, 0, "",
       [](const Json& r) {
         EXPECT_EQ(r["enabled"], false);
         EXPECT_EQ(r["connected"], false);
         // The zero time stands for a connection that has not been made yet.
         EXPECT_EQ(r["lastConnectAt"], "0001-01-01T00:00:00Z");
         EXPECT_FALSE(r.contains("url"));
       }},
      {"remote enable of another scheme", "remote.enable", R"({"url":"https://example.com"})",
       -32603, "invalid URL scheme: must start with 'quirn://'", nullptr},
      {"remote enable without url", "remote.enable", R"({"port":9})", -32602, "url is required",
       nullptr},
      {"remote enable without params", "remote.enable", nullptr, -32602, "Invalid params", nullptr},
      {"remote enable", "remote.enable", R"({"url":"quirn://sync.example:7000"})", 0, "",
       [](const Json& r) {
         // Enabling succeeds without a connection; the state shows that none has been set up.
         EXPECT_EQ(r["enabled"], true);
         EXPECT_EQ(r["state"], "not_initialized");
       }},
      {"remote disable", "remote.disable", nullptr, 0, "",
       [](const Json& r) {
         EXPECT_EQ(r, Json({{"enabled", false}}));
       }},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply = Ask(c.method, c.params);
    if (c.code != 0) {
      // An ASSERT, so a reply of the wrong kind ends the run before its missing member is read.
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      EXPECT_EQ(reply["error"]["code"], c.code);
      if (c.message) {
        EXPECT_EQ(reply["error"]["message"], c.message);
      }
      EXPECT_FALSE(reply.contains("result"));
    } else {
      ASSERT_TRUE(reply.contains("result")) << reply.dump();
      // An ASSERT that fails inside a check leaves only that lambda, and the next case still runs.
      if (c.check) c.check(reply["result"]);
    }
  }
}

TEST_F(RPCMethodsTest, ListDocumentsOfAnEmptyEpisodeIsAnEmptyList) {
  EXPECT_EQ(Ask("listDocuments", nullptr)["result"].size(), 5u);
  // Changed while the server runs: the next request must use the new episode, and its empty list
  // must be [] and not null.
  daemon_->episode = "empty";
  Json reply = Ask("listDocuments", nullptr);
  EXPECT_EQ(reply["result"], Json::array()) << reply.dump();
}

TEST_F(RPCMethodsTest, FollowTimesOutWithTheCursorItWasGiven) {
  // The place of the newest entry, six seconds after kT0, so nothing follows it and the call has
  // to wait out its one second.
  const std::string cursor = FormatFollowCursor(kT0 + std::chrono::seconds(6), "entry-6");
  std::string params = R"({"timeoutSeconds":1,"cursor":")" + cursor + "\"}";
  Json r = Ask("journal.follow", params.c_str())["result"];
  EXPECT_EQ(r["events"], Json::array());
  // The same cursor comes back, so a client can repeat the call after a timeout without losing its
  // place.
  EXPECT_EQ(r["nextCursor"], cursor);
  EXPECT_EQ(r["timeout"], true);
}

TEST_F(RPCMethodsTest, FollowReturnsAtItsLimitAndDoesNotRepeatTheLastEvent) {
  // From the newest entry on: only appended ones can come.
  std::string cursor = FormatFollowCursor(kT0 + std::chrono::seconds(6), "entry-6");
  // A jthread asks the loop to stop and joins when the test leaves this scope, also when an ASSERT
  // returns early. It uses the fixture's journal and so must not outlive the test.
  std::jthread appender([this](std::stop_token stop) {
    for (int i = 0; i < 6 && !stop.stop_requested(); ++i) {
      // The pause spreads the entries out, so they arrive while the follow call is waiting rather
      // than all before it.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      journal::Entry e;
      e.ID = "late-" + std::to_string(i);
      // One minute after kT0 and later, so past the cursor at six seconds, and a second apart to
      // fix their order.
      e.Timestamp = kT0 + std::chrono::minutes(1) + std::chrono::seconds(i);
      e.Source = "filesystem";
      e.Type = "file_change";
      ASSERT_TRUE(daemon_->journal->Append(base::Context::Background(), e));
    }
  });
  // Two entries take about 300 ms, so the call should return through its limit long before the 20
  // seconds are up.
  std::string params = R"({"limit":2,"timeoutSeconds":20,"cursor":")" + cursor + "\"}";
  Json first = Ask("journal.follow", params.c_str())["result"];
  ASSERT_EQ(first["events"].size(), 2u);
  EXPECT_EQ(first["events"][0]["id"], "late-0");
  EXPECT_EQ(first["events"][1]["id"], "late-1");
  // The member is left out when events were found; it is not sent as false.
  EXPECT_FALSE(first.contains("timeout"));
  // Names the last event returned, late-1 at 61 seconds after kT0, and not the newest in the
  // journal.
  EXPECT_EQ(first["nextCursor"],
            FormatFollowCursor(kT0 + std::chrono::minutes(1) + std::chrono::seconds(1), "late-1"));
  params = R"({"limit":2,"timeoutSeconds":20,"cursor":")" + first["nextCursor"].get<std::string>() +
           "\"}";
  Json second = Ask("journal.follow", params.c_str())["result"];
  ASSERT_EQ(second["events"].size(), 2u);
  // The event that the cursor names is left out: late-1 is not repeated and late-2 is not skipped.
  EXPECT_EQ(second["events"][0]["id"], "late-2");
}

// A cursor is microseconds, a bar and an id. Only the first bar splits, so "-5|a|b|c" gives -5 and
// "a|b|c". Blank text is valid and means no position. The time must be a plain number that fits 64
// bits: "1 " has a blank too many, and twenty nines are beyond the largest value, which has 19
// digits.
TEST(FollowCursorTest, ParsesAndFormats) {
  struct Case {
    const char* text;
    bool ok;
    int64_t micros;
    const char* id;
  } cases[] = {
      {"", true, 0, ""},
      {"   ", true, 0, ""},
      {"1700000000000001|abc", true, 1700000000000001, "abc"},
      {"-5|a|b|c", true, -5, "a|b|c"},
      {"12|", true, 12, ""},
      {"abc", false, 0, ""},
      {"x1|a", false, 0, ""},
      {"1 |a", false, 0, ""},
      {"99999999999999999999|a", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseFollowCursor(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused text has no value to look at.
    if (!c.ok) continue;
    EXPECT_EQ(got->ID, c.id);
    // Zero marks the blank cursors, whose time is not compared.
    if (c.micros != 0) {
      EXPECT_EQ(base::UnixMicros(got->Time), c.micros);
    }
  }
  EXPECT_EQ(FormatFollowCursor(base::FromUnixMicros(42), "id"), "42|id");
  // A cursor needs both parts. Without an id, or with the zero time, the result is empty text,
  // which reads back as a cursor without a position.
  EXPECT_EQ(FormatFollowCursor(base::FromUnixMicros(42), ""), "");
  EXPECT_EQ(FormatFollowCursor(base::kZeroTime, "id"), "");
}

}  // namespace
}  // namespace quirn::service
