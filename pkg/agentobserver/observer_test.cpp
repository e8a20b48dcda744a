// The agent observer, over a real SQLite journal with its outbox
// and a real document manager in a temporary project.
#include "pkg/agentobserver/observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/agentobserver/fixture_for_test.h"
#include "pkg/agentobserver/log_capture_for_test.h"
#include "pkg/agentobserver/shell_paths.h"
#include "pkg/base/json.h"
#include "pkg/journal/entry.h"
#include "pkg/outbox/payloads.h"
#include "tarnwick-cli/pkg/session/markdown.h"

namespace quirn::agentobserver {
namespace {

using base::Context;
using base::json::OrderedJson;
using tarnwick::schema::Exchange;
using tarnwick::schema::Message;
using tarnwick::schema::SessionData;
using tarnwick::schema::ToolInfo;
using testing::ChatSession;
using ::testing::ElementsAre;
using testing::FixedNow;
using ::testing::HasSubstr;
using testing::LoadSessionFixture;
using testing::LogCapture;
using testing::ProjectFixture;

// The tests pass whole sessions to HandleSessionUpdate, or call single steps directly, and read
// the results back from where they land: hints through the journal and their outbox messages, the
// session event from the outbox, the Markdown from the document manager. This is the session id
// that session.json carries. It keys the stored document and is part of every hint id, so it has
// to change together with the fixture and the golden files.
constexpr const char* kSession = "sess-fixture-1";

// Sets the zone (TZ) for the test's life, restoring it afterwards. UTC by
// default, so that "the current time in the local zone" is written with "Z".
class ZoneGuard {
 public:
  // TZ belongs to the whole process, so the guard affects all threads while it lives. tzset makes
  // the C library take up the new value at once.
  explicit ZoneGuard(const char* zone = "UTC") {
    // Copied into a string before setenv runs, because the pointer from getenv may no longer be
    // valid after the variable is changed.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An unset TZ and an empty one can mean different zones to the C library, so a variable that was
  // not there is removed again rather than set to an empty text.
  ~ZoneGuard() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Absent when TZ was not set at the start of the guard's life.
  std::optional<std::string> saved_;
};
using UtcZone = ZoneGuard;

// Only the exact value "1" turns rewriting on; an unset variable, an empty one or "true" leaves
// the comparison in force.
bool UpdateGoldens() {
  const char* update = std::getenv("QUIRN_UPDATE_GOLDEN");
  return update != nullptr && std::string_view(update) == "1";
}

// The text must be a valid RFC 3339 time: the parse result is dereferenced without a check. It
// serves for literals in the tests and for the timestamps that GoldenOf wrote.
base::Time T(std::string_view text) { return *base::ParseRFC3339(text); }

// The stored hints in the order they were appended (their outbox messages'
// order), each with its message.
struct StoredHint {
  // Read back from the journal by the id in the message's payload; stays default-constructed when
  // the journal has no such entry.
  journal::Entry entry;
  std::string message_topic, message_type, message_metadata;
  std::string message_payload;
};

// Starts from the outbox rather than the journal, so a hint appended without its message does not
// appear here; tests count the events table separately to notice that. The row splitting relies on
// JSON text escaping tabs and line feeds inside strings. In SQLite a NULL operand makes the whole
// "||" result NULL, so the query also relies on every hint message having metadata.
std::vector<StoredHint> StoredHints(ProjectFixture& project) {
  std::vector<StoredHint> hints;
  const std::string rows = project.Sql(
      "SELECT topic || char(9) || type || char(9) || metadata || char(9) || payload "
      "FROM outbox_messages WHERE topic = 'journal.entry' ORDER BY id");
  size_t start = 0;
  while (start < rows.size()) {
    size_t end = rows.find('\n', start);
    // The last row may come without a line feed; its end is then the end of the text, and start
    // moves past the size, which ends the loop.
    if (end == std::string::npos) end = rows.size();
    const std::string row = rows.substr(start, end - start);
    start = end + 1;
    StoredHint hint;
    // Only the first three tabs separate columns, and the payload is all that follows. For
    // "journal.entry", "appended" and {"source":"agent"} the tabs are at 13, 22 and 41, so the
    // type is the 8 characters from 14 and the payload begins at 42.
    size_t a = row.find('\t'), b = row.find('\t', a + 1), c = row.find('\t', b + 1);
    hint.message_topic = row.substr(0, a);
    hint.message_type = row.substr(a + 1, b - a - 1);
    hint.message_metadata = row.substr(b + 1, c - b - 1);
    hint.message_payload = row.substr(c + 1);
    auto parsed = base::json::Parse(hint.message_payload);
    EXPECT_TRUE(parsed) << hint.message_payload;
    const std::string id = base::json::GetString(*parsed, "id");
    // The message holds just a summary of the entry, so the full one, with payload, agent and
    // actor, has to come from the journal.
    auto entry = project.journal->GetEntryByID(Context::Background(), id);
    EXPECT_TRUE(entry) << id;
    if (entry) hint.entry = *entry;
    hints.push_back(std::move(hint));
  }
  return hints;
}

// The entry as the golden file holds it: every field the observer sets, the
// payload as the JSON value it holds (key order kept).
OrderedJson GoldenOf(const journal::Entry& e) {
  // Keys keep the order in which they are assigned here, and ExpectGolden compares encoded text.
  // Moving, adding or renaming a line below therefore changes every record and needs new golden
  // files, as well as the matching change in EntryOf.
  OrderedJson j = OrderedJson::object();
  j["id"] = e.ID;
  // Fractions of a second are kept, as in 09:00:08.25Z, so that EntryOf can rebuild the same time
  // and the entries compare equal.
  j["timestamp"] = base::FormatRFC3339Nano(e.Timestamp);
  j["source"] = e.Source;
  j["type"] = e.Type;
  j["filePath"] = e.FilePath;
  j["changeType"] = e.ChangeType;
  j["exchangeId"] = e.ExchangeID;
  j["sessionId"] = e.SessionID;
  j["agentType"] = e.AgentType;
  j["agentModel"] = e.AgentModel;
  j["actorHost"] = e.ActorHost;
  j["actorUsername"] = e.ActorUsername;
  j["messageId"] = e.MessageID;
  // Parsed so that the golden file shows the payload as a nested object instead of an escaped
  // string. The ordered parser is needed here: with sorted keys, a change in the payload's key
  // order would go unnoticed.
  j["payload"] = *base::json::ParseOrdered(e.Payload);
  return j;
}

// The entry that a golden record describes; every field it does not name
// empty, zero, false or absent.
journal::Entry EntryOf(const OrderedJson& j) {
  // The reverse of GoldenOf. Reading with at() makes a missing key an exception, so an incomplete
  // golden record cannot pass as an entry with empty fields.
  journal::Entry e;
  e.ID = j.at("id").get<std::string>();
  e.Timestamp = T(j.at("timestamp").get<std::string>());
  e.Source = j.at("source").get<std::string>();
  e.Type = j.at("type").get<std::string>();
  e.FilePath = j.at("filePath").get<std::string>();
  e.ChangeType = j.at("changeType").get<std::string>();
  e.ExchangeID = j.at("exchangeId").get<std::string>();
  e.SessionID = j.at("sessionId").get<std::string>();
  e.AgentType = j.at("agentType").get<std::string>();
  e.AgentModel = j.at("agentModel").get<std::string>();
  e.ActorHost = j.at("actorHost").get<std::string>();
  e.ActorUsername = j.at("actorUsername").get<std::string>();
  e.MessageID = j.at("messageId").get<std::string>();
  // Entries hold the payload as text, so equality with a stored entry needs this encoding to give
  // the same bytes the observer stored, including the key order that the golden file preserved.
  e.Payload = base::json::Encode(j.at("payload"));
  return e;
}

// Compares `actual` with the golden file, or rewrites it with
// QUIRN_UPDATE_GOLDEN=1. Goldens are indented JSON; the comparison is of the
// compact encoding, so key order and every byte of every value count.
void ExpectGolden(const std::string& name, const OrderedJson& actual) {
  const std::string path = testing::FixturePath(name);
  // In update mode the file is written and nothing is compared, so such a run says nothing about
  // correctness; the change in the golden file has to be read by a person.
  if (UpdateGoldens()) {
    ASSERT_TRUE(base::WriteFileAtomic(path, base::json::EncodeIndent(actual, "  ") + "\n", 0644));
    return;
  }
  auto text = base::ReadFile(path);
  // An ASSERT here leaves this helper but not the calling test, which goes on with its next
  // statement.
  ASSERT_TRUE(text) << path;
  auto golden = base::json::ParseOrdered(*text);
  ASSERT_TRUE(golden) << path;
  // Both sides pass through the same compact encoder, which removes the file's indentation from
  // the comparison.
  EXPECT_EQ(base::json::Encode(actual), base::json::Encode(*golden)) << name;
}

// Returns the raw JSON texts, oldest first, so tests can check what decoding would lose, such as
// the UTC offset of a time. The query also demands NULL metadata: an event stored with metadata
// would be missing from the result and make the counts fail. Line feeds separate the rows, which
// works because a line feed inside a prompt is escaped in JSON.
std::vector<std::string> SessionEvents(ProjectFixture& project) {
  const std::string rows = project.Sql(
      "SELECT payload FROM outbox_messages WHERE topic = 'ambrel.session' AND type = 'updated' "
      "AND metadata IS NULL ORDER BY id");
  std::vector<std::string> events;
  size_t start = 0;
  while (start < rows.size()) {
    size_t end = rows.find('\n', start);
    if (end == std::string::npos) end = rows.size();
    events.push_back(rows.substr(start, end - start));
    start = end + 1;
  }
  return events;
}

// Absence and failure are separate: a session with no document gives nullopt quietly, while a
// failed read also gives nullopt but fails the test.
std::optional<std::string> SessionMarkdown(ProjectFixture& project, const std::string& episode,
                                           const std::string& session_id) {
  auto markdown =
      project.manager->GetAgentSessionMarkdown(Context::Background(), episode, session_id);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(markdown) << markdown.error().message();
  return markdown.value_or(std::nullopt);
}

// Uses the same generator and sanitiser as a reference, so comparing with it shows that the
// document holds exactly this rendering and nothing of an earlier one. It does not check the
// rendering itself.
std::string ExpectedMarkdown(const SessionData& data) {
  auto markdown = tarnwick::session::GenerateMarkdownFromAgentSession(&data, true, false);
  EXPECT_TRUE(markdown);
  return sanitizeAgentObserverText(markdown.value_or(""), 0).first;
}

// ---- file operations

TEST(ExtractFileOperations, FixtureExchanges) {
  // The directory need not exist, since extraction works on the text of paths. The same root goes
  // to the fixture loader and to the extraction, and the expected paths are relative to it.
  const std::string root = "/proj/root";
  SessionData data = LoadSessionFixture("session.json", root);
  ASSERT_EQ(data.Exchanges.size(), 4u);

  // The two write tools give declared operations with their own message times. The one shell
  // command behind a4 gives two inferred operations, which share its time and message id and
  // differ only in path.
  EXPECT_THAT(
      ExtractFileOperations(data.Exchanges[0], root),
      ElementsAre(
          FileOperation{"config.py", "write", "Write", T("2025-03-01T09:00:05Z"), "declared", "a1"},
          FileOperation{"src/x.go", "write", "Edit", T("2025-03-01T09:00:08.25Z"), "declared",
                        "a2"},
          FileOperation{"build", "write", "Bash", T("2025-03-01T09:00:12Z"), "inferred", "a4"},
          FileOperation{"build/out.txt", "write", "Bash", T("2025-03-01T09:00:12Z"), "inferred",
                        "a4"}));
  // The operations carry the message's time, four seconds after the exchange's own start of
  // 10:00:00+02:00, which is 08:00:00Z. One command yields both a delete and a write.
  EXPECT_THAT(ExtractFileOperations(data.Exchanges[1], root),
              ElementsAre(FileOperation{"dist", "delete", "Bash", T("2025-03-01T08:00:04Z"),
                                        "inferred", "a8"},
                          FileOperation{"scripts/run.sh", "write", "Bash",
                                        T("2025-03-01T08:00:04Z"), "inferred", "a8"}));
  // No message time: the exchange's start.
  EXPECT_THAT(ExtractFileOperations(data.Exchanges[2], root),
              ElementsAre(FileOperation{"notes/today.md", "write", "Write",
                                        T("2025-03-01T11:00:00.75Z"), "declared", "a10"}));
  EXPECT_TRUE(ExtractFileOperations(data.Exchanges[3], root).empty());
}

// Builds a message of role "agent" with one tool call. A null input or output stands for a missing
// one. No timestamp is set, so an operation takes the exchange's start, or the zero time when that
// is missing too.
Message AgentMessage(std::string id, std::string tool_type, nlohmann::json input,
                     nlohmann::json output, std::vector<std::string> hints = {}) {
  Message m;
  m.ID = std::move(id);
  m.Role = "agent";
  ToolInfo tool;
  // The name must be built before tool_type is moved from on the next line. The "T-" prefix makes
  // the name differ from the type, so a test can tell which of the two ended up in ToolName.
  tool.Name = "T-" + tool_type;
  tool.Type = std::move(tool_type);
  tool.Input = std::move(input);
  tool.Output = std::move(output);
  m.Tool = std::move(tool);
  m.PathHints = std::move(hints);
  return m;
}

TEST(ExtractFileOperations, EdgeCases) {
  // A minimal tool result: without any output a tool call yields no operation, so nearly all cases
  // below need one.
  const nlohmann::json out = {{"content", "ok"}};
  // Wraps the messages in an exchange with neither id nor start time and extracts against the root
  // "/r", which is why "/r/a/b.c" is expected as "a/b.c".
  auto ops = [](std::vector<Message> messages) {
    Exchange exchange;
    exchange.Messages = std::move(messages);
    return ExtractFileOperations(exchange, "/r");
  };
  auto paths = [&](std::vector<Message> messages) {
    std::vector<std::string> found;
    for (const FileOperation& op : ops(std::move(messages))) found.push_back(op.FilePath);
    return found;
  };
  // a.txt listed twice: one operation.
  EXPECT_THAT(
      paths({AgentMessage("m", "write", {{"file_path", "a.txt"}}, out, {"a.txt", "a.txt"})}),
      ElementsAre("a.txt"));
  // The same path from two messages: two operations.
  EXPECT_THAT(paths({AgentMessage("m1", "write", nullptr, out, {"a.txt"}),
                     AgentMessage("m2", "write", nullptr, out, {"a.txt"})}),
              ElementsAre("a.txt", "a.txt"));
  // A user message with hints yields nothing.
  Message user = AgentMessage("u", "write", {{"file_path", "u.txt"}}, out, {"u.txt"});
  // The same message under other roles: its tool, output and hints would yield an operation if the
  // role were "agent".
  user.Role = "user";
  EXPECT_TRUE(ops({user}).empty());
  // A role other than exactly "agent" yields nothing.
  user.Role = "Agent";
  EXPECT_TRUE(ops({user}).empty());
  // No output: nothing, even with hints.
  EXPECT_TRUE(
      ops({AgentMessage("m", "write", {{"file_path", "a.txt"}}, nullptr, {"a.txt"})}).empty());
  // An empty output object is a result.
  EXPECT_THAT(
      paths({AgentMessage("m", "write", {{"file_path", "a.txt"}}, nlohmann::json::object())}),
      ElementsAre("a.txt"));
  // Empty "file_path", "path" set: one declared operation.
  auto from_input =
      ops({AgentMessage("m", "write", {{"file_path", ""}, {"path", "src/x.go"}}, out)});
  // Stops the test here if the count is wrong, because the lines below index the vector.
  ASSERT_EQ(from_input.size(), 1u);
  EXPECT_EQ(from_input[0].FilePath, "src/x.go");
  EXPECT_EQ(from_input[0].Confidence, "declared");
  EXPECT_EQ(from_input[0].ToolName, "T-write");
  EXPECT_EQ(from_input[0].Timestamp, base::kZeroTime) << "no message or exchange time";
  // "file_path" wins over "path"; a non-text "file_path" does not count.
  EXPECT_THAT(paths({AgentMessage("m", "write", {{"file_path", "/r/a/b.c"}, {"path", "x"}}, out)}),
              ElementsAre("a/b.c"));
  EXPECT_THAT(paths({AgentMessage("m", "write", {{"file_path", 3}, {"path", "x"}}, out)}),
              ElementsAre("x"));
  // Tool input needs an input.
  EXPECT_TRUE(ops({AgentMessage("m", "write", nullptr, out)}).empty());
  // Neither write nor shell: nothing; with a hint its input is not examined.
  EXPECT_TRUE(ops({AgentMessage("m", "generic", {{"file_path", "g.txt"}}, out)}).empty());
  EXPECT_TRUE(ops({AgentMessage("m", "read", {{"file_path", "r.txt"}}, out, {"r.txt"})}).empty());
  // A write tool with hints: the hints, not the input.
  EXPECT_THAT(paths({AgentMessage("m", "write", {{"file_path", "in.txt"}}, out, {"hint.txt"})}),
              ElementsAre("hint.txt"));
  // Only empty hints count as none.
  EXPECT_THAT(paths({AgentMessage("m", "write", {{"file_path", "in.txt"}}, out, {"", ""})}),
              ElementsAre("in.txt"));
  // A shell tool: the command's paths, inferred, in extraction order, then
  // the provider's hints for it (inferred too); its input is not read.
  auto shell = ops({AgentMessage("m", "shell", {{"command", "cp a.txt b.txt"}, {"file_path", "f"}},
                                 out, {"hinted.txt", "b.txt", "/r/abs.txt", ".", "/r"})});
  // Two paths from the command and five hints leave four operations: "b.txt" repeats a path of the
  // command, "." and "/r" both name the root itself and are dropped, and "/r/abs.txt" becomes
  // relative. The input's "file_path" of "f" does not appear.
  ASSERT_EQ(shell.size(), 4u);
  EXPECT_EQ(shell[0].FilePath, "a.txt");
  EXPECT_EQ(shell[1].FilePath, "b.txt");
  EXPECT_EQ(shell[2].FilePath, "hinted.txt");
  EXPECT_EQ(shell[3].FilePath, "abs.txt");
  for (const FileOperation& op : shell) {
    EXPECT_EQ(op.Confidence, "inferred");
    EXPECT_EQ(op.ChangeType, "write");
  }
  // An argument list is read as the line that runs it: a delete and a move
  // name every path they touch without any hint of the provider's. What
  // they remove is a delete, so that it never stands for an earlier write of
  // the path; the provider's hint of such a path is one too.
  std::vector<std::string> typed;
  // The change type is joined to the path because the order and the kind matter together: a move
  // has to give a delete of its source before the write of its target.
  for (const FileOperation& op :
       ops({AgentMessage("r", "shell", {{"command", {"rm", "-f", "notes"}}}, out, {"notes"}),
            AgentMessage("v", "shell", {{"command", {"mv", "web/styles.css", "web/theme.css"}}},
                         out),
            AgentMessage("s", "shell", {{"command", {"sed", "-i", "s,a,b,", "conf.ini"}}}, out)})) {
    typed.push_back(op.ChangeType + " " + op.FilePath);
  }
  // Four operations from three commands: the hint "notes" merges with the path that rm names, mv
  // gives two, and sed gives its file but not its script "s,a,b,".
  EXPECT_THAT(typed, ElementsAre("delete notes", "delete web/styles.css", "write web/theme.css",
                                 "write conf.ini"));
  // Commands the text rules cannot read (a patch fed to apply_patch, a
  // "cmd" input) are known by the provider's hints alone.
  EXPECT_THAT(paths({AgentMessage("m", "shell",
                                  {{"command", {"bash", "-lc", "printf 1 > gen/version.txt"}}}, out,
                                  {"gen/version.txt"}),
                     AgentMessage("p", "shell", {{"command", {"apply_patch", "*** Begin Patch"}}},
                                  out, {"notes/todo.md"}),
                     AgentMessage("c", "shell", {{"cmd", "touch made.txt"}}, out, {"made.txt"})}),
              ElementsAre("gen/version.txt", "notes/todo.md", "made.txt"));
  // A shell tool without a command (or with an empty one) and without hints
  // yields nothing.
  EXPECT_TRUE(ops({AgentMessage("m", "shell", {{"command", ""}}, out)}).empty());
  // The command is looked up under "command" alone, so "rm x" under "cmd" goes unread; the "cmd"
  // call above yields a path only because it has a hint.
  EXPECT_TRUE(ops({AgentMessage("m", "shell", {{"cmd", "rm x"}}, out)}).empty());
  // A message without a tool: nothing, even with hints.
  Message bare;
  // The role and the hints would do for an operation; what is missing is the tool.
  bare.Role = "agent";
  bare.PathHints = {"a.txt"};
  EXPECT_TRUE(ops({bare}).empty());
}

// ---- pure steps

TEST(ObserverSteps, ParseAndFormatTimes) {
  auto z = parseTimestamp("2025-03-01T10:00:00+02:00");
  ASSERT_TRUE(z);
  // The instant and the offset are held apart: 10:00 at +02:00 is 08:00 UTC, with 2 * 3600 = 7200
  // seconds beside it, and formatting needs both to give the first text back.
  EXPECT_EQ(z->Time, T("2025-03-01T08:00:00Z"));
  EXPECT_EQ(z->OffsetSeconds, 7200);
  EXPECT_EQ(FormatRFC3339Zoned(*z), "2025-03-01T10:00:00+02:00");
  // The fraction is cut off, not rounded: .987654 leaves second 00 rather than 01. The half hour
  // also shows that a negative offset with minutes keeps its sign and its minutes.
  EXPECT_EQ(FormatRFC3339Zoned(*parseTimestamp("2025-03-01T10:00:00.987654-05:30")),
            "2025-03-01T10:00:00-05:30");
  EXPECT_EQ(FormatRFC3339Zoned(*parseTimestamp("2025-03-01T11:00:00.750Z")),
            "2025-03-01T11:00:00Z");
  // In UTC this is already 00:30 on 2 March, so the date as well as the hour must be worked out in
  // the time's own offset.
  EXPECT_EQ(FormatRFC3339Zoned(*parseTimestamp("2025-03-01T23:30:00-01:00")),
            "2025-03-01T23:30:00-01:00");
  // A zero offset is written as "Z" however it was spelt, so this text does not come back
  // unchanged.
  EXPECT_EQ(FormatRFC3339Zoned(*parseTimestamp("2025-03-01T10:00:00+00:00")),
            "2025-03-01T10:00:00Z");
  EXPECT_FALSE(parseTimestamp(""));
  EXPECT_FALSE(parseTimestamp("yesterday"));
  // RFC 3339 needs an offset, and this text has none; it also has a space where the observer's
  // texts have "T".
  EXPECT_FALSE(parseTimestamp("2025-03-01 10:00:00"));
}

// The expected ids are fixed literals because the id is what recognises a hint that is already in
// the journal. Any change to the hashed text, even to its order or separators, would give known
// operations new ids, and the next update of an old session would append them again.
TEST(ObserverSteps, HintIDIsTheNameBasedUuidOfTheAgentText) {
  // Python: uuid.uuid5(uuid.NAMESPACE_URL, "agent:s1:s1:0:src/a.go:write:m1:0").
  EXPECT_EQ(buildHintID("s1", "s1:0", "src/a.go", "write", "m1", 0),
            "b05b7219-92a5-50e5-b35b-11d9294c0f47");
  EXPECT_EQ(buildHintID("s1", "s1:0", "src/a.go", "WRITE", "m1", 0),
            "b05b7219-92a5-50e5-b35b-11d9294c0f47")
      << "the change type in lower case";
  // Here the exchange id is itself a fallback built from the index and the session id, so the
  // session id occurs twice in the hashed text.
  EXPECT_EQ(buildHintID("sess-fixture-1", "ex_1_sess-fixture-1", "dist", "write", "a8", 0),
            "e1f52a2f-eb62-55ec-9b4e-0640892d9642");
  // The operation's index is part of the hashed text, so two operations that agree in everything
  // else still get separate ids.
  EXPECT_NE(buildHintID("s1", "s1:0", "src/a.go", "write", "m1", 1),
            buildHintID("s1", "s1:0", "src/a.go", "write", "m1", 0));
}

TEST(ObserverSteps, ExtractTextByRole) {
  SessionData data = LoadSessionFixture("session.json", "/r");
  EXPECT_EQ(extractTextByRole(data.Exchanges[0], "user"),
            "Add a config loader\nand a build folder");
  EXPECT_EQ(extractTextByRole(data.Exchanges[0], "agent"),
            "I'll write the loader.\nThe loader is in config.py.")
      << "thinking and empty parts left out";
  // No agent text gives an empty string, not a stray line feed.
  EXPECT_EQ(extractTextByRole(data.Exchanges[2], "agent"), "");
}

// ---- the golden fixture

TEST(Observer, FixtureGivesGoldenHintsEventAndMarkdown) {
  // The fourth exchange has no start time, so the event gives it the current time in the local
  // zone. Without UTC here the golden event would depend on the machine that runs the test.
  UtcZone utc;
  LogCapture logs;
  ProjectFixture project;
  auto observer = project.MakeObserver();
  SessionData data = LoadSessionFixture("session.json", project.root);
  observer->HandleSessionUpdate("claude", ChatSession(data));

  // Hints: one per operation, in order, each with its message.
  std::vector<StoredHint> hints = StoredHints(project);
  // Four, two, one and zero operations from the four exchanges. The size is asserted because
  // entries up to index 6 are read below.
  ASSERT_EQ(hints.size(), 7u);
  // Counts the journal itself, which would show an entry that was appended without a message and
  // so is missing from StoredHints.
  EXPECT_EQ(project.Sql("SELECT COUNT(*) FROM events"), "7");
  OrderedJson golden_hints = OrderedJson::array();
  for (const StoredHint& hint : hints) {
    EXPECT_EQ(hint.message_topic, "journal.entry");
    EXPECT_EQ(hint.message_type, "appended");
    EXPECT_EQ(hint.message_metadata, R"({"source":"agent"})");
    auto decoded = journal::ParseEntryJson(hint.message_payload);
    ASSERT_TRUE(decoded) << hint.message_payload;
    // The message names the appended entry (its summary fields).
    EXPECT_EQ(decoded->ID, hint.entry.ID);
    EXPECT_EQ(decoded->Timestamp, hint.entry.Timestamp);
    EXPECT_EQ(decoded->Source, "agent");
    EXPECT_EQ(decoded->Type, "provenance_hint");
    EXPECT_EQ(decoded->FilePath, hint.entry.FilePath);
    EXPECT_EQ(decoded->ChangeType, hint.entry.ChangeType);
    EXPECT_EQ(decoded->ExchangeID, hint.entry.ExchangeID);
    EXPECT_EQ(decoded->SessionID, hint.entry.SessionID);
    golden_hints.push_back(GoldenOf(hint.entry));
  }
  ExpectGolden("hints.golden.json", golden_hints);
  // The golden text covers just the fields that GoldenOf writes. Comparing whole entries also
  // catches a field that the observer sets but GoldenOf leaves out. In update mode the file has
  // just been written from these same hints, so the check is skipped.
  if (!UpdateGoldens()) {
    auto text = base::ReadFile(testing::FixturePath("hints.golden.json"));
    auto golden = base::json::ParseOrdered(*text);
    ASSERT_EQ(golden->size(), hints.size());
    for (size_t i = 0; i < hints.size(); ++i) {
      EXPECT_EQ(hints[i].entry, EntryOf((*golden)[i])) << "every other field empty, hint " << i;
    }
  }
  // The exchanges without ids: "ex_<index>_<sessionId>".
  EXPECT_EQ(hints[4].entry.ExchangeID, "ex_1_sess-fixture-1");
  // Hints 0 to 3 belong to the first exchange, 4 and 5 to the second and 6 to the third, so the
  // number in the fallback id is the exchange's index and not the hint's.
  EXPECT_EQ(hints[6].entry.ExchangeID, "ex_2_sess-fixture-1");
  // "agentType" empty, "agent" set: the latter.
  EXPECT_EQ(hints[0].entry.AgentType, "claude-code-cli");
  EXPECT_EQ(hints[4].entry.AgentType, "claude");

  // The session event.
  std::vector<std::string> events = SessionEvents(project);
  ASSERT_EQ(events.size(), 1u);
  ExpectGolden("session_event.golden.json", *base::json::ParseOrdered(events[0]));
  auto event = outbox::DecodeSessionUpdatedPayload(events[0]);
  ASSERT_TRUE(event);
  ASSERT_EQ(event->Exchanges.size(), 4u);
  // The event fills a missing exchange id in another form than the hints do: the second exchange
  // is "sess-fixture-1:1" here and "ex_1_sess-fixture-1" in the journal. Code that joins the two
  // has to allow for both.
  EXPECT_EQ(event->Exchanges[1].ExchangeID, "sess-fixture-1:1");
  EXPECT_EQ(event->Exchanges[2].ExchangeID, "sess-fixture-1:2");
  EXPECT_EQ(event->Exchanges[1].Timestamp, T("2025-03-01T08:00:00Z"));
  EXPECT_EQ(event->Exchanges[3].Timestamp, FixedNow()) << "no start time: the current time";
  // Checked in the raw text, because the decoded time is a bare instant: it equals 08:00:00Z and
  // no longer shows the +02:00.
  EXPECT_THAT(events[0], HasSubstr(R"("timestamp":"2025-03-01T10:00:00+02:00")"));
  // Sanitising takes out the ESC bytes and leaves the rest of a colour sequence, so "[1m" and
  // "[0m" remain as plain text.
  EXPECT_THAT(events[0], HasSubstr(R"("agentReply":"You're [1mwelcome[0m")"));

  // The Markdown is the whole text of the session's document.
  EXPECT_EQ(SessionMarkdown(project, "main", kSession), ExpectedMarkdown(data));
  auto sanitized = logs.WithMessage("Sanitized session markdown before CRDT append");
  ASSERT_EQ(sanitized.size(), 1u);
  EXPECT_EQ(sanitized[0].level, log::Level::kWarn);
  EXPECT_EQ(sanitized[0].attrs["component"], "agent-observer");
  // Captured attributes are texts, so they are converted before comparing; as strings, "999" would
  // count as greater than "1000".
  EXPECT_GT(std::stoll(sanitized[0].attrs["originalLength"]),
            std::stoll(sanitized[0].attrs["sanitizedLength"]))
      << "the ESC bytes removed";
  EXPECT_EQ(logs.WithMessage("Appended provenance hint").size(), 7u);
  EXPECT_EQ(logs.WithMessage("Appended session markdown to CRDT").size(), 1u);
  auto emitted = logs.WithMessage("Emitted session update event");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].attrs["exchangeCount"], "4");
}

TEST(Observer, RepeatedUpdateAppendsNoHintButStoresMarkdownAndEmitsAgain) {
  ProjectFixture project;
  auto observer = project.MakeObserver();
  SessionData data = LoadSessionFixture("session.json", project.root);
  observer->HandleSessionUpdate("claude", ChatSession(data));
  const std::string ids = project.Sql("SELECT id FROM events ORDER BY id");
  // Moving the clock shows that hint ids do not depend on the time of the update. If they did, the
  // second update would add seven more entries.
  project.clock->Advance(std::chrono::minutes(5));
  observer->HandleSessionUpdate("claude", ChatSession(data));

  EXPECT_EQ(project.Sql("SELECT id FROM events ORDER BY id"), ids) << "the ids repeat";
  EXPECT_EQ(project.Sql("SELECT COUNT(*) FROM outbox_messages WHERE topic = 'journal.entry'"), "7");
  ASSERT_EQ(SessionEvents(project).size(), 2u);
  EXPECT_EQ(SessionMarkdown(project, "main", kSession), ExpectedMarkdown(data));

  // A later turn: the earlier hints stay, the new exchange's are added, and
  // the document holds the new rendering, not the old one with more.
  Exchange next;
  // This exchange is the fifth, with index 4, and its id is given outright, so no fallback is
  // involved.
  next.ExchangeID = "sess-fixture-1:4";
  next.StartTime = "2025-03-01T12:00:00Z";
  Message prompt;
  prompt.Role = "user";
  prompt.Content = {{"text", "One more file"}};
  next.Messages = {prompt, AgentMessage("a12", "write", {{"file_path", "more.txt"}},
                                        {{"content", "ok"}}, {"more.txt"})};
  data.Exchanges.push_back(next);
  // The update again carries the whole session: the seven old operations are recognised by their
  // ids and one is new, which makes eight entries.
  observer->HandleSessionUpdate("claude", ChatSession(data));
  EXPECT_EQ(project.Sql("SELECT COUNT(*) FROM events"), "8");
  EXPECT_EQ(project.Sql("SELECT file_path FROM events WHERE message_id = 'a12'"), "more.txt");
  EXPECT_EQ(SessionEvents(project).size(), 3u);
  EXPECT_EQ(SessionMarkdown(project, "main", kSession), ExpectedMarkdown(data));
  EXPECT_EQ(project.manager->ListAgentSessions("main").size(), 1u) << "one document per session";
}

TEST(Observer, NoActiveEpisodeWritesHintsAndEventButNoMarkdown) {
  LogCapture logs;
  // The empty argument leaves the project without an active episode, whereas the tests that pass
  // none find their documents in "main".
  ProjectFixture project("");
  auto observer = project.MakeObserver();
  SessionData data = LoadSessionFixture("session.json", project.root);
  observer->HandleSessionUpdate("claude", ChatSession(data));
  EXPECT_EQ(project.Sql("SELECT COUNT(*) FROM events"), "7");
  EXPECT_EQ(SessionEvents(project).size(), 1u);
  EXPECT_TRUE(project.manager->ListAgentSessions("main").empty());
  EXPECT_EQ(SessionMarkdown(project, "main", kSession), std::nullopt);
  auto warned = logs.WithMessage("No active episode, skipping session markdown append");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::kWarn);
  EXPECT_EQ(warned[0].attrs["sessionID"], kSession);
}

TEST(Observer, NoOutboxStoreWritesHintsAndMarkdownButNoEvent) {
  ProjectFixture project;
  // The writer is still there, so hints keep their messages; what is missing is the store, which
  // session events need.
  auto observer = project.MakeObserver(/*with_store=*/false);
  SessionData data = LoadSessionFixture("session.json", project.root);
  observer->HandleSessionUpdate("claude", ChatSession(data));
  EXPECT_EQ(project.Sql("SELECT COUNT(*) FROM events"), "7");
  EXPECT_TRUE(SessionEvents(project).empty());
  EXPECT_EQ(SessionMarkdown(project, "main", kSession), ExpectedMarkdown(data));

  // Given a store, events begin; taken away, they stop.
  observer->SetOutboxStore(project.store);
  observer->HandleSessionUpdate("claude", ChatSession(data));
  // The second update adds an event but no hints, since their ids are already in the journal.
  // After the store is removed, a third update leaves the count at one.
  EXPECT_EQ(SessionEvents(project).size(), 1u);
  observer->SetOutboxStore(nullptr);
  observer->HandleSessionUpdate("claude", ChatSession(data));
  EXPECT_EQ(SessionEvents(project).size(), 1u);
}

TEST(Observer, WithoutOutboxWriterHintsGoToTheJournalAlone) {
  ProjectFixture project;
  // A null writer makes the observer append straight to the journal, so hints are kept but have no
  // messages.
  auto observer = NewObserver(project.journal, nullptr, project.resolver,
                              AdaptCrdtManager(project.manager), project.root);
  observer->HandleSessionUpdate("claude",
                                ChatSession(LoadSessionFixture("session.json", project.root)));
  EXPECT_EQ(project.Sql("SELECT COUNT(*) FROM events"), "7");
  // Zero for the whole table, session events included, because this observer was not given a store
  // either.
  EXPECT_EQ(project.Sql("SELECT COUNT(*) FROM outbox_messages"), "0");
}

TEST(Observer, LongPromptIsCutAtTheLimitWithTheMarker) {
  UtcZone utc;
  ProjectFixture project;
  auto observer = project.MakeObserver();
  SessionData data;
  data.SessionID = "long-1";
  Exchange exchange;
  exchange.ExchangeID = "long-1:0";
  exchange.StartTime = "2025-03-01T09:00:00Z";
  Message prompt;
  prompt.ID = "u";
  prompt.Role = "user";
  // Longer than the limit of 65536 by 4464 characters, so a cut cannot be missed.
  prompt.Content = {{"text", std::string(70000, 'p')}};
  exchange.Messages = {prompt, AgentMessage("a", "write", {{"file_path", "big.txt"}},
                                            {{"content", "ok"}}, {"big.txt"})};
  data.Exchanges = {exchange};
  observer->HandleSessionUpdate("codex", ChatSession(data));

  // The marker comes after the 65536 kept characters, so the stored text as a whole is longer than
  // the limit.
  const std::string cut = std::string(65536, 'p') + "\n[Content truncated after 65536 characters]";
  auto payload = base::json::Parse(project.Sql("SELECT payload FROM events"));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->at("userPrompt").get<std::string>(), cut);
  EXPECT_EQ(payload->at("fileOps").get<int64_t>(), 1);
  EXPECT_EQ(payload->at("confidence").get<std::string>(), "declared");
  std::vector<std::string> events = SessionEvents(project);
  ASSERT_EQ(events.size(), 1u);
  auto event = outbox::DecodeSessionUpdatedPayload(events[0]);
  ASSERT_TRUE(event);
  ASSERT_EQ(event->Exchanges.size(), 1u);
  EXPECT_EQ(event->Exchanges[0].UserPrompt, cut);
  // The session names no agent, so the provider's id takes the place of the agent type.
  EXPECT_EQ(event->AgentType, "codex");
  // The document keeps the whole prompt: the Markdown has no length limit.
  auto markdown = SessionMarkdown(project, "main", "long-1");
  ASSERT_TRUE(markdown);
  EXPECT_THAT(*markdown, HasSubstr(std::string(70000, 'p')));
}

TEST(Observer, SessionWithoutExchangesEmitsOnlyAnEvent) {
  UtcZone utc;
  ProjectFixture project;
  auto observer = project.MakeObserver();
  SessionData data;
  data.SessionID = "empty-1";
  observer->HandleSessionUpdate("gemini", ChatSession(data));
  EXPECT_EQ(project.Sql("SELECT COUNT(*) FROM events"), "0");
  EXPECT_TRUE(project.manager->ListAgentSessions("main").empty());
  std::vector<std::string> events = SessionEvents(project);
  ASSERT_EQ(events.size(), 1u);
  // The whole text is compared, which fixes the key order, the current time in whole seconds for a
  // session without a start, and an empty "exchanges" array where a null would break readers that
  // expect a list.
  EXPECT_EQ(events[0],
            R"({"sessionId":"empty-1","agentType":"gemini","startedAt":"2025-06-01T12:00:00Z",)"
            R"("actorHost":"lab-host","actorUsername":"ada","exchanges":[]})");

  // A session without data: nothing at all.
  tarnwick::spi::AgentChatSession bare;
  bare.SessionID = "bare";
  // The count below stays at one: without session data even the event is left out, unlike a
  // session whose data has no exchanges.
  observer->HandleSessionUpdate("gemini", bare);
  EXPECT_EQ(SessionEvents(project).size(), 1u);
}

TEST(Observer, CurrentTimeIsWrittenInTheLocalZone) {
  ProjectFixture project;
  auto observer = project.MakeObserver();
  SessionData data;
  data.SessionID = "zoned";
  Exchange undated;
  undated.StartTime = "";
  data.Exchanges = {undated};
  // The guard starts after the observer was made, so the test also shows that the zone is looked
  // up when the event is built, not at construction. The fixed time of 12:00 UTC becomes 14:00
  // with +02:00.
  ZoneGuard plus_two("QRN-2");  // POSIX form: two hours east of UTC
  const std::string json = observer->buildSessionEventJson("claude", data, "zoned", {});
  EXPECT_THAT(json, HasSubstr(R"("startedAt":"2025-06-01T14:00:00+02:00")"));
  EXPECT_THAT(json, HasSubstr(R"("timestamp":"2025-06-01T14:00:00+02:00")"));
  EXPECT_THAT(json, HasSubstr(R"("exchangeId":"zoned:0","index":0,)"));
}

// ---- failures

// A journal whose existence check always fails; appends are kept.
class CountFailingJournal final : public journal::Journal {
 public:
  Status Append(const Context&, const journal::Entry& entry) override {
    std::lock_guard lock(mu);
    appended.push_back(entry);
    return Ok();
  }
  // The existence check counts the entries with the hint's id, so a failure here leaves the
  // observer not knowing whether the hint is already there.
  Result<int64_t> Count(const Context&, const journal::Filter&) override {
    return Fail(Error("count journal entries: disk on fire"));
  }
// Defines an override that fails with "unused", so the class is concrete and an unexpected call
// shows up as an error. The parameter list may contain commas because it is variadic, but a return
// type with a comma outside parentheses would be split into two macro arguments.
#define QUIRN_UNUSED_JOURNAL_OP(ret, name, ...) \
  ret name(__VA_ARGS__) override { return Fail(Error("unused")); }
  QUIRN_UNUSED_JOURNAL_OP(Status, Close, const Context&)
  QUIRN_UNUSED_JOURNAL_OP(Status, Compact, const Context&, base::Time)
  QUIRN_UNUSED_JOURNAL_OP(Status, CreateSlackDocThread, const Context&,
                          const journal::SlackDocThread&)
  QUIRN_UNUSED_JOURNAL_OP(Status, CreateSlackThread, const Context&, const journal::SlackThread&)
  QUIRN_UNUSED_JOURNAL_OP(Result<journal::CatchupSession>, GetCatchupSession, const Context&,
                          const std::string&)
  QUIRN_UNUSED_JOURNAL_OP(Result<journal::CatchupSnapshotMeta>, GetCatchupSnapshotMeta,
                          const Context&)
  QUIRN_UNUSED_JOURNAL_OP(Result<journal::Entry>, GetLatest, const Context&)
  QUIRN_UNUSED_JOURNAL_OP(Result<journal::CatchupSession>, GetLatestCatchupSession, const Context&)
  QUIRN_UNUSED_JOURNAL_OP(Result<journal::SlackDocThread>, GetSlackDocThread, const Context&,
                          const std::string&)
  QUIRN_UNUSED_JOURNAL_OP(Result<journal::SlackThread>, GetSlackThread, const Context&,
                          const std::string&)
  QUIRN_UNUSED_JOURNAL_OP(Status, IterateCatchupSnapshot, const Context&,
                          const std::function<Status(const journal::CatchupSnapshotFile&)>&)
  QUIRN_UNUSED_JOURNAL_OP(Result<std::vector<journal::CatchupSnapshotFile>>,
                          ListCatchupSnapshotFiles, const Context&)
  QUIRN_UNUSED_JOURNAL_OP(Status, MarkMatched, const Context&, const std::string&,
                          const std::string&)
  QUIRN_UNUSED_JOURNAL_OP(Status, MarkProcessed, const Context&, const std::string&)
  QUIRN_UNUSED_JOURNAL_OP(Status, MarkProcessedWithPayload, const Context&, const std::string&,
                          const std::string&)
  QUIRN_UNUSED_JOURNAL_OP(Status, MarkSuppressed, const Context&, const std::string&,
                          const std::string&, const std::string&)
  QUIRN_UNUSED_JOURNAL_OP(Result<std::vector<journal::Entry>>, Query, const Context&,
                          const journal::Filter&)
  QUIRN_UNUSED_JOURNAL_OP(Status, RemoveCatchupSnapshotFiles, const Context&,
                          const std::vector<std::string>&)
  QUIRN_UNUSED_JOURNAL_OP(Status, ReplaceCatchupSnapshot, const Context&,
                          const std::vector<journal::CatchupSnapshotFile>&,
                          const journal::CatchupSnapshotMeta&)
  QUIRN_UNUSED_JOURNAL_OP(Status, SaveCatchupSession, const Context&,
                          const journal::CatchupSession&)
  QUIRN_UNUSED_JOURNAL_OP(Result<journal::EntryFeed>, Stream, const Context&, const std::string&,
                          const journal::Filter&)
  QUIRN_UNUSED_JOURNAL_OP(Status, UpdateCatchupSnapshotMeta, const Context&,
                          const journal::CatchupSnapshotMeta&)
  QUIRN_UNUSED_JOURNAL_OP(Status, UpdateSlackDocThread, const Context&, const std::string&,
                          const std::string&, const std::string&)
  QUIRN_UNUSED_JOURNAL_OP(Status, UpdateSlackThread, const Context&, const std::string&, int64_t,
                          const std::string&)
  QUIRN_UNUSED_JOURNAL_OP(Status, UpsertCatchupSnapshotFiles, const Context&,
                          const std::vector<journal::CatchupSnapshotFile>&)
  QUIRN_UNUSED_JOURNAL_OP(Result<journal::EntryFeed>, Watch, const Context&, const journal::Filter&)
#undef QUIRN_UNUSED_JOURNAL_OP

  std::mutex mu;
  // Guarded by mu while updates run; the test reads it without the lock after HandleSessionUpdate
  // has returned.
  std::vector<journal::Entry> appended;
};

// Records the Markdown it is given; fails when asked to.
class RecordingCrdt final : public CrdtManager {
 public:
  // The call is recorded before the failure is decided, so a refused store still shows up in
  // calls. had_deadline describes the latest call.
  Status AppendAgentSessionMarkdown(const Context& ctx, const std::string& episode,
                                    const std::string& session_id,
                                    const std::string& markdown) override {
    std::lock_guard lock(mu);
    calls.push_back({episode, session_id, markdown});
    had_deadline = ctx.Deadline().has_value();
    if (fail) return Fail(Error("document store unavailable"));
    return Ok();
  }
  std::string GetActiveEpisode() const override { return episode; }

  struct Call {
    std::string episode, session, markdown;
  };
  std::mutex mu;
  std::vector<Call> calls;
  // Differs from the fixture's "main", so a test can see that the episode name was taken from
  // GetActiveEpisode. Set it, like fail, before the observer is used: GetActiveEpisode reads it
  // without the lock.
  std::string episode = "feature-x";
  bool fail = false;
  bool had_deadline = false;
};

TEST(Observer, FailedExistenceCheckStillAppendsTheHint) {
  LogCapture logs;
  auto journal = std::make_shared<CountFailingJournal>();
  auto crdt = std::make_shared<RecordingCrdt>();
  // Writer and resolver are null, and the root does not exist, so it cannot be canonicalised and
  // is kept as given.
  auto observer = NewObserver(journal, nullptr, nullptr, crdt, "/nonexistent/project");
  observer->HandleSessionUpdate(
      "claude", ChatSession(LoadSessionFixture("session.json", "/nonexistent/project")));
  EXPECT_EQ(journal->appended.size(), 7u);
  auto warned = logs.WithMessage("Failed to check for existing hint");
  // One warning for each operation: the check is made hint by hint, and a failure does not end the
  // loop. Appending a possible duplicate is preferred here to losing a hint.
  ASSERT_EQ(warned.size(), 7u);
  EXPECT_EQ(warned[0].attrs["id"], journal->appended[0].ID);
  EXPECT_THAT(warned[0].attrs["error"], HasSubstr("disk on fire"));
  // Without an actor resolver the actor fields stay empty.
  EXPECT_EQ(journal->appended[0].ActorHost, "");
  ASSERT_EQ(crdt->calls.size(), 1u);
  EXPECT_EQ(crdt->calls[0].episode, "feature-x");
  EXPECT_EQ(crdt->calls[0].session, kSession);
  // The observer has to give the store a context with a deadline, so that a store that honours it
  // cannot hold up the watch callback for good.
  EXPECT_TRUE(crdt->had_deadline);
}

TEST(Observer, FailedMarkdownStoreDoesNotStopTheEvent) {
  LogCapture logs;
  ProjectFixture project;
  auto crdt = std::make_shared<RecordingCrdt>();
  crdt->fail = true;
  auto observer =
      NewObserver(project.journal, project.writer, project.resolver, crdt, project.root);
  observer->SetOutboxStore(project.store);
  observer->HandleSessionUpdate("claude",
                                ChatSession(LoadSessionFixture("session.json", project.root)));
  auto failed = logs.WithMessage("Failed to append session markdown to CRDT");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kError);
  EXPECT_EQ(failed[0].attrs["episodeName"], "feature-x");
  EXPECT_EQ(failed[0].attrs["error"], "document store unavailable");
  // The session event still goes out after the Markdown has failed, which shows that the steps do
  // not depend on each other's success.
  EXPECT_EQ(SessionEvents(project).size(), 1u);
}

TEST(Observer, FailedAppendIsLoggedAndTheNextHintGoesOn) {
  LogCapture logs;
  ProjectFixture project;
  auto observer = project.MakeObserver();
  // The journal refuses the second hint only.
  SessionData data = LoadSessionFixture("session.json", project.root);
  // The id is rebuilt exactly as the observer builds it: src/x.go is the second operation of the
  // first exchange, so its index is 1. With any part wrong the trigger would match nothing and all
  // seven hints would be stored.
  const std::string refused =
      buildHintID(kSession, "sess-fixture-1:0", "src/x.go", "write", "a2", 1);
  // RAISE(ABORT) makes SQLite undo just the failing insert and report an error to the observer,
  // while the inserts of the other hints go through.
  project.Sql("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.id = '" + refused +
              "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  observer->HandleSessionUpdate("claude", ChatSession(data));
  EXPECT_EQ(project.Sql("SELECT COUNT(*) FROM events"), "6");
  auto failed = logs.WithMessage("Failed to append provenance hint");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs["filePath"], "src/x.go");
  EXPECT_EQ(SessionEvents(project).size(), 1u);
}

TEST(Observer, ConcurrentUpdatesOfOneSessionGiveOneEntryPerHint) {
  ProjectFixture project;
  auto observer = project.MakeObserver();
  auto session = ChatSession(LoadSessionFixture("session.json", project.root));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Capturing by reference is fine because the threads are joined before observer and session go
    // out of scope.
    threads.emplace_back([&] { observer->HandleSessionUpdate("claude", session); });
  }
  for (std::thread& t : threads) t.join();
  // Four updates offer 28 hints and seven remain, with one message each, even when two threads
  // look for the same id at the same moment.
  EXPECT_EQ(project.Sql("SELECT COUNT(*) FROM events"), "7");
  EXPECT_EQ(project.Sql("SELECT COUNT(*) FROM outbox_messages WHERE topic = 'journal.entry'"), "7");
  // Session events are not matched against earlier ones, so each of the four updates leaves its
  // own.
  EXPECT_EQ(SessionEvents(project).size(), 4u);
  EXPECT_EQ(project.manager->ListAgentSessions("main").size(), 1u);
}

TEST(Observer, ProjectRootAndWorkspaceRoot) {
  LogCapture logs;
  ProjectFixture project;
  // A root reached through a link is canonicalised.
  const std::string link = project.root + "-link";
  // The link must exist before NewObserver runs, since that is where the root is resolved. It can
  // be removed straight after, because the observer then holds the resolved path.
  ASSERT_EQ(::symlink(project.root.c_str(), link.c_str()), 0);
  auto observer = NewObserver(project.journal, project.writer, project.resolver,
                              AdaptCrdtManager(project.manager), link);
  EXPECT_EQ(observer->projectRoot(), project.root);
  ::unlink(link.c_str());

  // The agent ran elsewhere: logged, and paths still normalised against the
  // project root.
  SessionData data = LoadSessionFixture("session.json", project.root);
  // The file paths in the session still lie under the project root, so "config.py" below shows
  // that this other workspace root was not used to shorten them.
  data.WorkspaceRoot = "/somewhere/else";
  observer->HandleSessionUpdate("claude", ChatSession(data));
  auto differs = logs.WithMessage("Agent workspace root differs from Quirn project root");
  ASSERT_EQ(differs.size(), 1u);
  EXPECT_EQ(differs[0].level, log::Level::kDebug);
  EXPECT_EQ(differs[0].attrs["quirnProjectRoot"], project.root);
  EXPECT_EQ(project.Sql("SELECT file_path FROM events WHERE message_id = 'a1'"), "config.py");
  auto update = logs.WithMessage("Session update");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].attrs["exchanges"], "4");
  EXPECT_EQ(update[0].attrs["provider"], "claude");

  // Without a project root the session's workspace root is the root.
  ProjectFixture other;
  // With no document manager the Markdown step is skipped, and the empty root makes the observer
  // fall back to the session's own workspace root.
  auto rootless = NewObserver(other.journal, other.writer, other.resolver, nullptr, "");
  SessionData elsewhere = LoadSessionFixture("session.json", other.root);
  rootless->HandleSessionUpdate("claude", ChatSession(elsewhere));
  // The path is relative although the observer has no root of its own, so it must have been
  // shortened with the root that came with the session.
  EXPECT_EQ(other.Sql("SELECT file_path FROM events WHERE message_id = 'a10'"), "notes/today.md");
}

}  // namespace
}  // namespace quirn::agentobserver
