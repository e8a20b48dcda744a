/*
 * Holds the light listing path, extractDroidSessionMetadata, to the result of the full parse. Each
 * case is a fixture or a text built from Start, Message and Text; the same file goes through both
 * paths, and FromFullParse turns the full session into the row it should give. The two must agree
 * on whether there is a row and on its id, time, slug and name. Where a case also fixes the name,
 * both paths being wrong in the same way is caught as well.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "tarnwick-cli/pkg/providers/droidcli/parser.h"
#include "tarnwick-cli/pkg/providers/droidcli/provider.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::droidcli {
namespace {

namespace base = quirn::base;

std::string Testdata(const std::string& rel) {
  return std::string(QUIRN_TESTDATA_DIR) + "/droidcli/" + rel;
}

// The listing row as the full parse gives it.
std::optional<spi::SessionMetadata> FromFullParse(const fdSession& session) {
  // Mirrors the rule that a session without blocks has no row.
  if (session.Blocks.empty()) return std::nullopt;
  return spi::SessionMetadata{session.ID, session.CreatedAt, session.Slug,
                              generateDroidSessionName(session)};
}

// `fields` must bring its own leading comma: `,"id":"s1"` gives {"type":"session_start","id":"s1"}
// and a line feed. An empty string gives a record with the type alone.
std::string Start(const std::string& fields) {
  return R"({"type":"session_start")" + fields + "}\n";
}
// The arguments are pasted in as they are, so `parts` must already be JSON, with commas between
// several parts.
std::string Message(const std::string& id, const std::string& time, const std::string& role,
                    const std::string& parts) {
  return R"({"type":"message","id":")" + id + R"(","timestamp":")" + time +
         R"(","message":{"role":")" + role + R"(","content":[)" + parts + "]}}\n";
}
// Nothing is escaped here: a text with quotes must come with its backslashes, as the "Quoted" case
// below does.
std::string Text(const std::string& text) { return R"({"type":"text","text":")" + text + R"("})"; }

// Its text is the name expected of the untitled cases that contain this prompt and no earlier user
// text.
const std::string kPrompt =
    Message("m1", "2025-05-01T10:00:00Z", "user", Text("Fix the login bug"));
const std::string kReply =
    Message("m2", "2025-05-01T10:00:05Z", "assistant", Text("Done, the token is kept."));

// The listing reads only what it shows; it must still show what the full
// parse of the same file gives.
TEST(ExtractDroidSessionMetadataTest, AgreesWithTheFullParse) {
  auto dir = base::MakeTempDir("", "droid-listing-");
  ASSERT_TRUE(dir);
  struct Case {
    std::string name;
    std::string fixture;  // under testdata/droidcli, else `text` is written
    std::string text;
    std::string want_name;  // "" with want_empty
    bool want_empty = false;
  };
  const Case cases[] = {
      {"real session", "real/-home-dev-proj/b3f1c2d4-5e6f-4a7b-8c9d-0e1f2a3b4c5d.jsonl", "",
       "Add a --verbose flag to the CLI"},
      {"real session without session_start", "real/0a1b2c3d-4e5f-4061-8273-948a5b6c7d8e.jsonl", "",
       ""},
      {"copy cut mid-record", "cut/b3f1c2d4-5e6f-4a7b-8c9d-0e1f2a3b4c5d.jsonl", "", ""},
      {"later session_start fills the blank title and time", "",
       Start(R"(,"id":"s1","cwd":"/p")") + kPrompt + kReply + kReply +
           Start(R"(,"id":"other","title":"Late title","created_at":"2025-01-02T03:04:05Z")") +
           kReply,
       "Late title"},
      {"later session_start with an escaped type", "",
       Start(R"(,"id":"s1")") + kPrompt + kReply +
           R"({"type":"\u0073ession_start","title":"Escaped title"})" + "\n" + kReply,
       "Escaped title"},
      {"the first title wins over a later one", "",
       Start(R"(,"title":"First title")") + kPrompt + kReply + Start(R"(,"title":"Second")"),
       "First title"},
      {"session_start only inside a text changes nothing", "",
       kPrompt + kReply +
           Message("m3", "2025-05-01T10:01:00Z", "assistant",
                   Text(R"({\"type\":\"session_start\",\"title\":\"Quoted\"})")),
       "Fix the login bug"},
      {"no session_start, first record without a time", "",
       Message("m0", "", "assistant", Text("Starting")) + kPrompt + kReply, "Fix the login bug"},
      {"no user text", "", Start(R"(,"id":"s2")") + kReply + kReply, ""},
      {"only a session_start", "", Start(R"(,"id":"s3","title":"Nothing yet")"), "", true},
      {"reminder only in the first prompt", "",
       Message("m1", "2025-05-01T10:00:00Z", "user",
               Text("<system-reminder>cwd /p</system-reminder>")) +
           kReply + kPrompt + kReply,
       "Fix the login bug"},
      {"untitled real session, its prompt headed by reminders",
       "real/-home-dev-proj-pkg/c4d5e6f7-0a1b-4c2d-9e3f-4a5b6c7d8e9f.jsonl", "",
       "Copy a.txt to b.txt, stamp the build and add new.py"},
      {"user text only as reasoning", "",
       Message("m1", "2025-05-01T10:00:00Z", "user",
               R"({"type":"thinking","thinking":"Plan the fix"})") +
           kReply,
       "Plan the fix"},
      {"padded role names a user block but not the first user text", "",
       Message("m1", "2025-05-01T10:00:00Z", " User ", Text("Padded prompt")) + kReply + kPrompt,
       "Padded prompt"},
      {"corrupted, malformed and blank lines", "",
       "{broken\n" + Start(R"(,"id":7)") + "   \n" +
           R"({"type":"message","timestamp":"2025-05-01T09:00:00Z","message":{"content":"x"}})" +
           "\n" + kPrompt + "{also broken\n" + kReply,
       "Fix the login bug"},
      {"todo and summary blocks only", "",
       R"({"type":"todo_state","timestamp":"2025-05-01T10:00:00Z","todos":[{"description":"a","status":"pending"}]})"
       "\n"
       R"({"type":"compaction_state","timestamp":"2025-05-01T10:02:00Z","summary":{"title":"t","body":"b"}})"
       "\n",
       ""},
      {"tool calls only", "",
       Message("m1", "2025-05-01T10:00:00Z", "assistant",
               R"({"type":"tool_use","id":"t1","name":"Read","input":{"path":"a"}})") +
           Message("m2", "2025-05-01T10:00:01Z", "user",
                   R"({"type":"tool_result","tool_use_id":"t1","content":"text"})"),
       ""},
      {"last line still being written", "",
       Start(R"(,"id":"s4")") + kPrompt + R"({"type":"session_start","title":"Cut)", ""},
  };
  for (const Case& c : cases) {
    // The cases share one loop, so a failure is reported with the name of its case.
    SCOPED_TRACE(c.name);
    std::string file = Testdata(c.fixture);
    if (c.fixture.empty()) {
      file = base::path::Join(*dir, "case.jsonl");
      // Inline cases reuse one file name, each replacing the text of the case before it.
      ASSERT_TRUE(base::WriteFileAtomic(file, c.text, 0644));
    }
    // Both parses must succeed even for the cut and corrupted inputs; a broken line is no reason
    // to fail the file.
    auto full = parseFactorySession(file);
    ASSERT_TRUE(full) << full.error().message();
    auto light = extractDroidSessionMetadata(file);
    ASSERT_TRUE(light) << light.error().message();
    const std::optional<spi::SessionMetadata> want = FromFullParse(*full);
    // Asserted and not just expected, because the fields of both rows are read below.
    ASSERT_EQ(light->has_value(), want.has_value());
    // Checks against the table too, since the two paths could agree on a wrong answer.
    EXPECT_EQ(!light->has_value(), c.want_empty);
    // Neither path gave a row, so there are no fields to compare.
    if (!want) continue;
    EXPECT_EQ((*light)->SessionID, want->SessionID);
    EXPECT_EQ((*light)->CreatedAt, want->CreatedAt);
    EXPECT_EQ((*light)->Slug, want->Slug);
    EXPECT_EQ((*light)->Name, want->Name);
    // An empty `want_name` fixes no name; such a case rests on the agreement with the full parse
    // alone.
    if (!c.want_name.empty()) {
      EXPECT_EQ((*light)->Name, c.want_name);
    }
  }
  (void)base::RemoveAll(*dir);
}

// A file that cannot be read must give the same message on both paths, so that a user sees the
// same cause whether listing or fetching.
TEST(ExtractDroidSessionMetadataTest, FailsAsTheFullParseDoes) {
  // The test needs this name to stay absent from the test data.
  const std::string missing = Testdata("real/missing.jsonl");
  auto full = parseFactorySession(missing);
  auto light = extractDroidSessionMetadata(missing);
  ASSERT_FALSE(full);
  ASSERT_FALSE(light);
  EXPECT_EQ(light.error().message(), full.error().message());
}

}  // namespace
}  // namespace tarnwick::droidcli
