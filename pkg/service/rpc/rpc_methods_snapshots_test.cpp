// The snapshot methods, and the parameter checks of the exchange methods,
// over the socket of a real daemon: the built program started with
// `quirn service start` in a temporary git project whose files change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/git/test_repo_for_test.h"
#include "pkg/service/testing/daemon_project_fixture_for_test.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/child_env.h"
#include "tests/support/daemon_child.h"

extern char** environ;

namespace quirn::service {
namespace {

using base::json::Json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RawPeer;
using ::testing::StartsWith;

using testing::Eventually;

// Compared with the whole error object, so a further member in the reply, such as "data", would
// fail the test as well as a wrong code or text.
Json Err(int code, const std::string& message) {
  return Json{{"code", code}, {"message", message}};
}

// Adds short calls for the snapshot methods to the daemon fixture. The daemon runs as a process of
// its own, so a test sees its state only through replies and has to wait for a file change to be
// recorded before it counts on it.
class SnapshotMethodsDaemonTest : public testing::DaemonProjectTest {
 protected:
  SnapshotMethodsDaemonTest() : DaemonProjectTest("quirn-snap-") {}

  // Returns the whole reply, so a test can look at either "result" or "error". Empty `params`
  // leaves the member out of the request, which is not the same as sending "null".
  Json Call(std::string_view method, std::string_view params = {}) {
    return CallText(method, params);
  }

  // An EXPECT and not an ASSERT, as a method that returns a value cannot use ASSERT. After a
  // failed call the test goes on with a null result.
  Json Create(const std::string& params = {}) {
    Json r = Call("snapshot.create", params);
    EXPECT_TRUE(r["result"].is_object()) << r.dump();
    return r["result"];
  }
};

// Follows one snapshot through the methods: created, read back, compared with itself and with the
// current state, then with a second snapshot taken after a change, an add and a delete.
TEST_F(SnapshotMethodsDaemonTest, SnapshotsOfARunningDaemon) {
  Write("a.txt", "one changed\n");
  Write("b.txt", "keep changed\n");
  // The daemon records a write some time after it happens. Without these waits the snapshot could
  // be taken too early and hold fewer than the two documents expected below.
  ASSERT_TRUE(Recorded("a.txt", 1));
  ASSERT_TRUE(Recorded("b.txt", 1));

  // create and list take no params; get, getDocument and diff need them.
  Json first = Create();
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  ASSERT_EQ(first["snapshotId"].get<std::string>().size(), 36u);
  EXPECT_EQ(first["triggerType"], "manual");
  EXPECT_EQ(first["episodeName"], "main");
  EXPECT_THAT(first["timestamp"].get<std::string>(), ::testing::EndsWith("Z"));
  const int64_t docs = first["documentCount"].get<int64_t>();
  EXPECT_GE(docs, 2);
  for (const char* method : {"snapshot.get", "snapshot.getDocument", "snapshot.diff"}) {
    Json r = Call(method);
    EXPECT_EQ(r["error"]["code"], -32602) << method;
    EXPECT_THAT(r["error"]["message"].get<std::string>(), StartsWith("Invalid params: ")) << method;
  }
  // Params of null are present but empty, so the request gets past decoding and fails at the first
  // required member.
  EXPECT_EQ(Call("snapshot.get", "null")["error"], Err(-32602, "snapshotId is required"));
  EXPECT_EQ(Call("snapshot.getDocument", R"({"snapshotId":"x"})")["error"],
            Err(-32602, "filePath is required"));
  EXPECT_EQ(Call("snapshot.diff", "{}")["error"], Err(-32602, "baseSnapshotId is required"));
  // Text is not converted to a number, and the default limit does not step in for a value of the
  // wrong type.
  EXPECT_EQ(Call("snapshot.list", R"({"limit":"ten"})")["error"]["code"], -32602);

  const std::string id = first["snapshotId"];
  Json got = Call("snapshot.get", Json{{"snapshotId", id}}.dump())["result"];
  EXPECT_EQ(got["found"], true);
  EXPECT_EQ(got["snapshot"]["snapshotId"], id);
  EXPECT_EQ(got["snapshot"]["triggerType"], "manual");
  EXPECT_EQ(got["snapshot"]["title"], "");
  EXPECT_FALSE(got["snapshot"].contains("documentCount"));
  // Ties the count that create reported to the list that get returns.
  EXPECT_EQ(static_cast<int64_t>(got["snapshot"]["documentHeads"].size()), docs);
  // Six members even where a document has no heads: `heads` is then null, not absent.
  for (const Json& h : got["snapshot"]["documentHeads"]) {
    EXPECT_EQ(h.size(), 6u) << h.dump();
  }

  // A file as it stood at the snapshot; a file it lacks is a failure.
  Json doc = Call("snapshot.getDocument",
                  Json{{"snapshotId", id}, {"filePath", "a.txt"}}.dump())["result"];
  EXPECT_EQ(doc["found"], true);
  EXPECT_EQ(doc["content"], "one changed\n");
  // The snapshot exists and the file does not, so the store's error comes through as -32603.
  EXPECT_EQ(Call("snapshot.getDocument",
                 Json{{"snapshotId", id}, {"filePath", "nothere.txt"}}.dump())["error"]["code"],
            -32603);
  // As long as a real id, so it stands for an unknown snapshot and not for a prefix. The three
  // methods below each answer it with a result of a different shape.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(Call("snapshot.getDocument",
                 Json{{"snapshotId", unknown}, {"filePath", "a.txt"}}.dump())["result"],
            (Json{{"found", false}, {"error", "snapshot not found"}}));
  EXPECT_EQ(Call("snapshot.get", Json{{"snapshotId", unknown}}.dump())["result"],
            (Json{{"found", false}, {"snapshot", nullptr}}));
  EXPECT_EQ(Call("snapshot.diff", Json{{"baseSnapshotId", unknown}}.dump())["result"],
            (Json{{"found", false}}));

  // Against itself nothing differs; against the current state the target
  // is "HEAD".
  Json self = Call("snapshot.diff",
                   Json{{"baseSnapshotId", id}, {"targetSnapshotId", id}}.dump())["result"];
  EXPECT_EQ(self["found"], true);
  EXPECT_THAT(self["filesAdded"], IsEmpty());
  EXPECT_THAT(self["filesRemoved"], IsEmpty());
  EXPECT_THAT(self["filesModified"], IsEmpty());
  EXPECT_EQ(self["baseSnapshot"]["documentCount"], docs);
  EXPECT_FALSE(self["baseSnapshot"].contains("sessionId"));
  // Without targetSnapshotId the target is the current state. Only its id and trigger are checked,
  // as the daemon may have recorded more by now.
  Json current = Call("snapshot.diff", Json{{"baseSnapshotId", id}}.dump())["result"];
  EXPECT_EQ(current["targetSnapshot"]["snapshotId"], "HEAD");
  EXPECT_EQ(current["targetSnapshot"]["triggerType"], "current");

  // A change, an add and a delete.
  Write("a.txt", "one changed again\n");
  Write("c.txt", "new\n");
  // A delete is recorded as a further version, hence the wait for version 2 of b.txt below.
  ASSERT_TRUE(base::RemoveAll(repo_.Path("b.txt")));
  ASSERT_TRUE(Recorded("a.txt", 2));
  ASSERT_TRUE(Recorded("c.txt", 1));
  ASSERT_TRUE(Recorded("b.txt", 2));
  // Given values replace the defaults: the trigger is "test" here, where the first snapshot had
  // "manual".
  Json after = Create(R"({"title":"after","triggerType":"test"})");
  EXPECT_EQ(after["triggerType"], "test");
  Json diff = Call(
      "snapshot.diff",
      Json{{"baseSnapshotId", id}, {"targetSnapshotId", after["snapshotId"]}}.dump())["result"];
  // The store keeps a deleted file's document, its newest version the
  // deletion: the delete shows as a change of heads.
  std::set<std::string> added = Paths(diff["filesAdded"]);
  EXPECT_TRUE(added.contains("c.txt")) << diff.dump();
  // The first snapshot's own stored document is no file of the project.
  EXPECT_FALSE(added.contains("")) << diff.dump();
  EXPECT_FALSE(added.contains("a.txt") || added.contains("b.txt")) << diff.dump();
  EXPECT_THAT(diff["filesRemoved"], IsEmpty()) << diff.dump();
  // Compared as a set, since the order of the list does not matter here. Nothing but a.txt and
  // b.txt may have changed.
  EXPECT_EQ(Paths(diff["filesModified"]), (std::set<std::string>{"a.txt", "b.txt"})) << diff.dump();
  EXPECT_EQ(diff["targetSnapshot"]["title"], "after");
}

TEST_F(SnapshotMethodsDaemonTest, ListingAndPrefixes) {
  Write("a.txt", "one changed\n");
  ASSERT_TRUE(Recorded("a.txt", 1));
  // Snapshots until two identifiers share their first character (at most
  // 17); the daemon may have made some of its own.
  std::map<char, std::vector<std::string>> by_first;
  std::string shared;
  size_t total = 0;
  // An id begins with one of 16 hex digits, so among 17 ids two must begin alike and the loop
  // ends. Snapshots made by the daemon itself can only end it sooner.
  while (shared.empty()) {
    ASSERT_FALSE(Create()["snapshotId"].get<std::string>().empty());
    Json all = Call("snapshot.list", R"({"limit":100})")["result"]["snapshots"];
    ASSERT_TRUE(all.is_array());
    // The default limit is 50. With more snapshots than that, the default listings below would be
    // cut short and could not match `total`.
    ASSERT_LE(all.size(), 50u);
    total = all.size();
    // Each listing holds the earlier snapshots again. Without the clear, one id seen in two rounds
    // would pass for a pair.
    by_first.clear();
    for (const Json& s : all) {
      std::string id = s["snapshotId"];
      auto& ids = by_first[id[0]];
      ids.push_back(id);
      // The loop runs on after a pair is found, so by_first holds the full groups of this listing.
      // If several characters have a pair, the last one completed is used.
      if (ids.size() == 2) shared = std::string(1, id[0]);
    }
  }

  // No params, a zero limit, a negative one and null all come to the default of 50.
  for (const char* params : {"", R"({"limit":0})", R"({"limit":-3})", "null"}) {
    Json list = Call("snapshot.list", params)["result"];
    ASSERT_TRUE(list["snapshots"].is_array()) << params;
    EXPECT_EQ(list["snapshots"].size(), total) << params;
    EXPECT_EQ(list["hasMore"], false) << params;
    EXPECT_EQ(list["snapshots"][0].size(), 10u) << list["snapshots"][0].dump();
  }
  // Member names match in any case. At least two snapshots exist by now, so a page of one leaves
  // more.
  Json one = Call("snapshot.list", R"({"LIMIT":1})")["result"];
  EXPECT_EQ(one["snapshots"].size(), 1u);
  EXPECT_EQ(one["hasMore"], true);

  // A unique prefix answers the whole snapshot.
  const std::string full = by_first[shared[0]][0];
  // The first 13 characters hold 12 hex digits and a hyphen. Two random ids agree in 48 bits
  // practically never, even where they share the first character.
  const std::string unique = full.substr(0, 13);
  Json got = Call("snapshot.get", Json{{"snapshotId", unique}}.dump())["result"];
  EXPECT_EQ(got["found"], true);
  EXPECT_EQ(got["snapshot"]["snapshotId"], full);

  // Taken from the last listing, as the message must name the exact number of matches.
  const std::string n = std::to_string(by_first[shared[0]].size());
  EXPECT_EQ(Call("snapshot.get", Json{{"snapshotId", shared}}.dump())["error"],
            Err(-32602, "Ambiguous snapshot prefix '" + shared + "' matches " + n + " snapshots"));
  // Same prefix, other code: this method and diff pass on the resolver's error, with a small "a"
  // after their own text, where get answers -32602.
  EXPECT_EQ(Call("snapshot.getDocument",
                 Json{{"snapshotId", shared}, {"filePath", "a.txt"}}.dump())["error"],
            Err(-32603, "Failed to resolve snapshot: ambiguous snapshot prefix '" + shared +
                            "' matches " + n + " snapshots"));
  EXPECT_EQ(Call("snapshot.diff", Json{{"baseSnapshotId", shared}}.dump())["error"],
            Err(-32603, "Failed to get base snapshot: ambiguous snapshot prefix '" + shared +
                            "' matches " + n + " snapshots"));
}

TEST_F(SnapshotMethodsDaemonTest, ExchangeMethodsCheckTheirParams) {
  Write("a.txt", "one changed\n");
  ASSERT_TRUE(Recorded("a.txt", 1));
  // trace.exchange reports a missing id as -32000; the other methods here use -32602.
  EXPECT_EQ(Call("trace.exchange", "{}")["error"], Err(-32000, "exchangeId is required"));
  // An unknown exchange is a normal result with empty texts, and `files` is null, not [].
  EXPECT_EQ(
      Call("trace.exchange", R"({"exchangeId":"nobody"})")["result"],
      (Json{{"exchangeId", "nobody"}, {"sessionId", ""}, {"userPrompt", ""}, {"files", nullptr}}));
  EXPECT_EQ(Call("getProjectStateAtExchange")["error"], Err(-32602, "Invalid params"));
  EXPECT_EQ(Call("getProjectStateAtExchange", R"({"exchangeId":""})")["error"],
            Err(-32602, "exchangeId is required"));
  // An exchange that no version names: the project as it stands.
  Json state = Call("getProjectStateAtExchange", R"({"exchangeId":"nobody"})")["result"];
  ASSERT_TRUE(state["files"].is_array()) << state.dump();
  for (const Json& f : state["files"]) {
    // The count fixes the number of members; the names below are ones that must stay out of this
    // reply.
    EXPECT_EQ(f.size(), 11u) << f.dump();
    EXPECT_FALSE(f.contains("mode") || f.contains("agentModel") || f.contains("actorHost"));
  }
  EXPECT_EQ(state["stats"]["totalFiles"], state["files"].size());
  EXPECT_EQ(Call("episode.createFromExchange", R"({"exchangeId":"x"})")["error"],
            Err(-32602, "episodeName is required"));
  // Both names are missing here and exchangeId is the one reported, so it is checked before
  // episodeName.
  EXPECT_EQ(Call("episode.createFromExchange", R"({"description":"d"})")["error"],
            Err(-32602, "exchangeId is required"));
}

}  // namespace
}  // namespace quirn::service
