/*
 * Tests the conversion of Cursor CLI records into sessions, with records built in memory by small
 * helpers shaped like the stored JSON. One large session is compared as a whole with a golden
 * file, and the smaller tests pin single rules: how turns are split, which tool calls are kept,
 * tool types, path hints and times. Time is driven by a fake clock, so the expected stamps are
 * exact.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pkg/base/clock.h"
#include "pkg/base/time.h"
#include "tarnwick-cli/pkg/spi/golden_for_test.h"

namespace tarnwick::cursorcli {
namespace {

using ::testing::ElementsAre;

// The workspace root of the tests; paths below it are expected back relative to it.
constexpr const char* kRoot = "/work/proj";

// The row id matters most here, as the message ids the tests expect are made from it: row 7 gives
// "row-7".
BlobRecord Record(int64_t rowid, const OrderedJson& data) {
  return BlobRecord{rowid, "blob" + std::to_string(rowid), data};
}

OrderedJson User(std::string_view text) {
  return {{"role", "user"}, {"content", OrderedJson::array({{{"type", "text"}, {"text", text}}})}};
}
OrderedJson Assistant(OrderedJson parts) {
  return {{"role", "assistant"}, {"content", std::move(parts)}};
}
OrderedJson Text(std::string_view text) { return {{"type", "text"}, {"text", text}}; }
// The args are passed on as given, so a test can also make a call with null or with plain text in
// their place.
OrderedJson Call(std::string_view id, std::string_view name, OrderedJson args) {
  return {{"type", "tool-call"}, {"toolCallId", id}, {"toolName", name}, {"args", std::move(args)}};
}
OrderedJson Tool(OrderedJson parts) { return {{"role", "tool"}, {"content", std::move(parts)}}; }
OrderedJson Result(std::string_view id, std::string_view name, std::string_view result) {
  return {{"type", "tool-result"}, {"toolCallId", id}, {"toolName", name}, {"result", result}};
}

// A session that exercises every path of the conversion.
std::vector<BlobRecord> GoldenRecords() {
  // Row 1 is context and opens nothing. In row 3 the reasoning and the text share one message, and
  // the call "bad" is dropped for its text args, so "c2" becomes "row-3-tool-1". The result for
  // "c9" in row 4 has no call and is ignored. In row 6 the "Invalid arguments:" result leaves "c5"
  // without output. Row 8 includes "Edit", a name without a known type. The empty text in row 11
  // still gives an agent message, with no content.
  return {
      Record(1, User("<user_info>\nOS: linux\n</user_info>")),
      Record(2, {{"role", "user"},
                 {"content", OrderedJson::array({Text("<user_query>\nFix the build\n</user_query>"),
                                                 {{"type", "image"}, {"text", "ignored"}},
                                                 Text("extra context")})}}),
      Record(3, Assistant({{{"type", "reasoning"}, {"text", "Let me look."}},
                           Text("Looking at main."),
                           Call("c1", "Read", {{"path", "/work/proj/src/main.cc"}}),
                           Call("bad", "Shell", "not an object"),
                           Call("c2", "Shell", {{"command", "make > build.log 2>&1"}})})),
      Record(4, Tool({Result("c1", "Read", "int main() {}"),
                      Result("c2", "Shell", "done ```x``` done"),
                      Result("c9", "Shell", "no such call")})),
      Record(5, Assistant({Call("c3", "StrReplace",
                                {{"file_path", "/work/proj/src/main.cc"},
                                 {"old_string", "a\nb"},
                                 {"new_string", "c"}}),
                           Call("c4", "TodoWrite",
                                {{"todos", OrderedJson::array(
                                               {{{"content", "Build"}, {"status", "completed"}},
                                                {{"content", "Test"}, {"status", "in_progress"}},
                                                {{"content", "Ship"}}})}}),
                           Call("c5", "TodoWrite", {{"todos", OrderedJson::array()}})})),
      Record(6, Tool({Result("c3", "StrReplace", "The file was updated."),
                      Result("c4", "TodoWrite", "Todos: Build (id: 1), Test (id: 2)"),
                      Result("c5", "TodoWrite", "Invalid arguments: todos is empty")})),
      Record(7, User("Now search")),
      Record(8, Assistant({Call("c6", "Grep", {{"pattern", "TODO"}, {"path", "src"}}),
                           Call("c7", "Edit", {{"path", "/elsewhere/x.txt"}})})),
      Record(9, User("<user_query>\nthanks\n</user_query>")),
      // The Grep result comes after the next user turn: it still lands on the
      // Grep call of the exchange before.
      Record(10, Tool({Result("c6", "Grep",
                              "<workspace_result workspace_path=\"/work/proj\">\n"
                              "src/a.cc:1: TODO\n</workspace_result>")})),
      Record(11, Assistant({Text("")})),
  };
}

TEST(GenerateAgentSessionTest, MatchesGolden) {
  // No cache is passed, so no times are set and the output is the same on each run.
  auto session = GenerateAgentSession(GoldenRecords(), kRoot, "sess-1", "2024-05-01T10:00:00+02:00",
                                      "fix-the-build", nullptr);
  ASSERT_TRUE(session) << session.error().message();
  const std::string actual = schema::ToJson(**session).dump(2) + "\n";
  // The whole session is compared as JSON, so a change to any field that is written out shows up
  // here and needs the golden file to change with it.
  testing::ExpectMatchesGolden(actual,
                               std::string(QUIRN_TESTDATA_DIR) + "/cursorcli/conversion.json");
}

TEST(GenerateAgentSessionTest, NoRecordsIsAnError) {
  auto session = GenerateAgentSession({}, kRoot, "s", "", "", nullptr);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "no blob records to process");
}

// Joins id and role, as in "row-4/user", so one comparison checks the order, the ids and the roles
// of an exchange's messages.
std::vector<std::string> MessageIDs(const schema::Exchange& exchange) {
  std::vector<std::string> ids;
  for (const schema::Message& m : exchange.Messages) ids.push_back(m.ID + "/" + m.Role);
  return ids;
}

TEST(BuildExchangesTest, TurnsAndContext) {
  const std::vector<BlobRecord> records = {
      Record(1, Assistant({Text("hello first")})),
      // Context, even after white space: no new exchange.
      Record(2, User("  \n<user_info>x</user_info>")),
      Record(3, Assistant({Text("still first")})),
      Record(4, User("one")),
      Record(5, User("two")),
      // Records without content or with an unknown role are passed over.
      Record(6, {{"role", "assistant"}, {"content", OrderedJson::array()}}),
      Record(7, {{"role", "system"}, {"content", OrderedJson::array({Text("sys")})}}),
      Record(8, {{"role", 5}, {"content", OrderedJson::array({Text("bad role")})}}),
      Record(9, {{"role", "assistant"}, {"content", "not a list"}}),
      Record(10, Assistant({Text("answer to two"), 42})),
  };
  // Row 1 opens an exchange without a user message, and row 3 joins it because the context in row
  // 2 does not close it. Rows 4 and 5 open one each, which makes three. Rows 6 to 9 add nothing,
  // and in row 10 the part 42 is skipped while its text is kept.
  const auto exchanges = buildExchangesFromBlobs(records, kRoot);
  ASSERT_EQ(exchanges.size(), 3u);
  // The text "still first" lands here only if the context test comes before the open exchange is
  // closed.
  EXPECT_THAT(MessageIDs(exchanges[0]), ElementsAre("row-1/agent", "row-3/agent"));
  // A user turn without an answer is still kept as an exchange of its own.
  EXPECT_THAT(MessageIDs(exchanges[1]), ElementsAre("row-4/user"));
  EXPECT_THAT(MessageIDs(exchanges[2]), ElementsAre("row-5/user", "row-10/agent"));
}

TEST(BuildExchangesTest, ToolResultBeforeAnyExchangeIsDropped) {
  const std::vector<BlobRecord> records = {
      Record(1, Tool({Result("c1", "Read", "x")})),
      Record(2, User("hi")),
  };
  // No exchange is open at row 1, so its result is passed over and does not open one either; only
  // the user turn remains.
  const auto exchanges = buildExchangesFromBlobs(records, kRoot);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_THAT(MessageIDs(exchanges[0]), ElementsAre("row-2/user"));
}

TEST(BuildExchangesTest, NullArgsKeepTheCallAbsentArgsDropIt) {
  const std::vector<BlobRecord> records = {
      Record(1, Assistant({{{"type", "tool-call"}, {"toolCallId", "a"}, {"toolName", "LS"}},
                           Call("b", "LS", nullptr),
                           Call("c", "Glob", {{"glob_pattern", "*"}})})),
  };
  const auto exchanges = buildExchangesFromBlobs(records, kRoot);
  ASSERT_EQ(exchanges.size(), 1u);
  // Call "a" has no args member and is dropped without using up a number, so "b" gets 0 and "c"
  // gets 1. With no text in the blob there is no plain "row-1" message either.
  EXPECT_THAT(MessageIDs(exchanges[0]), ElementsAre("row-1-tool-0/agent", "row-1-tool-1/agent"));
  EXPECT_EQ(exchanges[0].Messages[0].Tool->UseID, "b");
  // Null args leave the input null instead of turning it into an empty object.
  EXPECT_TRUE(exchanges[0].Messages[0].Tool->Input.is_null());
  EXPECT_EQ(exchanges[0].Messages[1].Tool->UseID, "c");
}

TEST(CursorToolTypeTest, MapsNamesExactly) {
  // The last three cases are the misses: a tool missing from the table, a known name in the wrong
  // case and an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"Write", "write"},      {"Delete", "write"},
      {"StrReplace", "write"}, {"MultiStrReplace", "write"},
      {"Read", "read"},        {"Glob", "search"},
      {"Grep", "search"},      {"Shell", "shell"},
      {"LS", "shell"},         {"TodoWrite", "task"},
      {"Edit", "unknown"},     {"read", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(CursorToolType(name), type) << name;
}

TEST(PathHintsTest, FromFileMembersAndCommands) {
  struct Case {
    nlohmann::json args;
    std::vector<std::string> hints;
  };
  // In order: the same file under two members gives one hint; a path outside the root stays
  // absolute and a relative one stays as it is; list elements that are not objects, or whose path
  // is not text, are skipped; a command gives its redirect target and its file argument in order
  // of appearance; a path of the wrong type and an empty command give nothing; null args give
  // nothing.
  const Case cases[] = {
      {{{"path", "/work/proj/a.txt"}, {"file_path", "/work/proj/a.txt"}}, {"a.txt"}},
      {{{"path", "/other/b"}, {"file_path", "rel/c"}}, {"/other/b", "rel/c"}},
      {{{"paths", {{{"file_path", "/work/proj/d"}}, "skip", {{"file_path", 3}}}}}, {"d"}},
      {{{"command", "echo hi > out.txt && touch /work/proj/a.txt"}}, {"out.txt", "a.txt"}},
      {{{"path", 7}, {"command", ""}}, {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    // The args are printed on a failure, as the cases have no names.
    EXPECT_EQ(extractCursorPathHints(c.args, kRoot), c.hints) << c.args.dump();
  }
}

TEST(TimestampCacheTest, OldMessagesKeepTheirFirstSeenTime) {
  // The start value is 2024-05-01T10:00:00Z, the time expected for the first conversion.
  quirn::base::FakeClock clock(quirn::base::FromUnixSeconds(1714557600));
  MessageTimestampCache cache(clock);
  std::vector<BlobRecord> records = {Record(1, User("hi")), Record(2, Assistant({Text("a")}))};
  auto first = GenerateAgentSession(records, kRoot, "s1", "", "", &cache);
  ASSERT_TRUE(first);
  const schema::Exchange& e1 = (*first)->Exchanges.at(0);
  EXPECT_EQ(e1.StartTime, "2024-05-01T10:00:00Z");
  EXPECT_EQ(e1.EndTime, "2024-05-01T10:00:00Z");

  // Moves the clock by 61.5 seconds, to 10:01:01.5. The half second checks that the fraction is
  // cut off in the formatted time, not rounded up to 10:01:02.
  clock.Advance(std::chrono::milliseconds(61500));
  records.push_back(Record(3, Assistant({Text("b")})));
  // The whole session is converted again with one record more. Rows 1 and 2 are already in the
  // cache and keep 10:00:00, and only row 3 takes the new time.
  auto second = GenerateAgentSession(records, kRoot, "s1", "", "", &cache);
  ASSERT_TRUE(second);
  const schema::Exchange& e2 = (*second)->Exchanges.at(0);
  ASSERT_EQ(e2.Messages.size(), 3u);
  EXPECT_EQ(e2.Messages[0].Timestamp, "2024-05-01T10:00:00Z");
  EXPECT_EQ(e2.Messages[1].Timestamp, "2024-05-01T10:00:00Z");
  EXPECT_EQ(e2.Messages[2].Timestamp, "2024-05-01T10:01:01Z");  // whole seconds
  EXPECT_EQ(e2.StartTime, "2024-05-01T10:00:00Z");
  // The end follows the new last message, while the start stays with the first.
  EXPECT_EQ(e2.EndTime, "2024-05-01T10:01:01Z");

  // The same message ids in another session are new there.
  auto other = GenerateAgentSession(records, kRoot, "s2", "", "", &cache);
  // Rows 1 to 3 are stamped afresh, since the session id is part of the key; with the message id
  // alone the start would be 10:00:00 again.
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->Exchanges.at(0).StartTime, "2024-05-01T10:01:01Z");
}

TEST(TimestampCacheTest, WithoutACacheNothingIsTimed) {
  auto session = GenerateAgentSession({Record(1, User("hi")), Record(2, Assistant({Text("a")}))},
                                      kRoot, "s", "", "", nullptr);
  ASSERT_TRUE(session);
  // The start and end are copied from the messages' times in the same step, so without a cache
  // they stay empty too.
  for (const schema::Exchange& e : (*session)->Exchanges) {
    EXPECT_EQ(e.StartTime, "");
    EXPECT_EQ(e.EndTime, "");
    for (const schema::Message& m : e.Messages) EXPECT_EQ(m.Timestamp, "");
  }
}

}  // namespace
}  // namespace tarnwick::cursorcli
