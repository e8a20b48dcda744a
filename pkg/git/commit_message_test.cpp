/*
 * Pins the text GenerateCommitMessage builds from journal entries, along with the two helpers that
 * cut text and format durations. The message prints local times, so the fixture switches the
 * process to UTC for the length of each test, and its Message wrapper passes a fixed closing time;
 * expected strings can therefore be written out literally. Entries come from Change and are then
 * varied by source, operation or agent, while cards and metadata reach the generator through maps
 * keyed by exchange id. The helpers take everything they need as arguments, so their tables run
 * without the fixture.
 */
#include "pkg/git/commit_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace quirn::git {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

base::Time At(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// Left at its default, the blank exchange id makes the entry a manual change. The entry id joins
// path and time, so entries for one path need different times to get different ids.
journal::Entry Change(const char* time, const char* path, const char* change_type,
                      const char* exchange = "", const char* session = "") {
  journal::Entry e;
  e.ID = std::string("id-") + path + time;
  e.Timestamp = At(time);
  e.Source = "filesystem";
  e.FilePath = path;
  e.ChangeType = change_type;
  e.ExchangeID = exchange;
  e.SessionID = session;
  return e;
}

class CommitMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local times in the message: the tests read them in UTC.
    const char* tz = std::getenv("TZ");
    // Copied into a string before setenv runs, because that call may invalidate the pointer getenv
    // returned. An empty optional records that TZ was unset, which differs from TZ set to an empty
    // string.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Puts back the zone found by SetUp, since the environment is shared by all tests in the
  // process. The closing tzset makes the C library read the restored value again.
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::string Message(const std::vector<journal::Entry>& entries, const EnrichmentMap& cards = {},
                      const ExchangeMetadataMap& metadata = {}) {
    return GenerateCommitMessage(entries, cards, metadata, At("2024-05-01T12:00:00Z"));
  }
  std::optional<std::string> saved_tz_;
};

// With no entries the message has neither a time span nor the closing "Synced with" line, although
// a closing time is passed in.
TEST_F(CommitMessageTest, NoEntries) {
  EXPECT_EQ(Message({}), "Sync Quirn changes\n\nNo changes to sync.");
}

// The two counts differ on purpose. The subject counts distinct paths, 6 here, while the manual
// section counts entries: 3 for a.txt plus 5 others make 8. Each path is listed once, sorted by
// name, so r.txt comes before r0.txt because "." sorts before "0". The last entry of a.txt has no
// change type, and the list shows "modified" for it.
TEST_F(CommitMessageTest, OnlyManualChangesCountEntriesAndNameTheirSource) {
  std::vector<journal::Entry> entries{
      Change("2024-05-01T10:00:00Z", "a.txt", "create"),
      Change("2024-05-01T10:00:01Z", "a.txt", "modify"),
      Change("2024-05-01T10:00:02Z", "a.txt", ""),
  };
  journal::Entry restore = Change("2024-05-01T10:00:03Z", "r.txt", "modify");
  restore.Source = "restore";
  restore.RestoreVersion = 3;
  // RestoreVersion keeps its default here, which gives plain "restored" instead of "restored to
  // v3".
  journal::Entry restore0 = Change("2024-05-01T10:00:03Z", "r0.txt", "modify");
  restore0.Source = "restore";
  journal::Entry catchup = Change("2024-05-01T10:00:04Z", "c.txt", "delete");
  catchup.Source = "filesystem-catchup";
  journal::Entry peer = Change("2024-05-01T10:00:04Z", "p.txt", "modify");
  peer.Source = "network";
  journal::Entry baseline = Change("2024-05-01T10:00:05Z", "b.txt", "create");
  baseline.Source = "baseline-population";
  entries.insert(entries.end(), {restore, restore0, catchup, peer, baseline});

  EXPECT_EQ(Message(entries),
            "Sync Quirn changes: 6 file(s) modified\n\n"
            "Changes from 2024-05-01 10:00:00 to 2024-05-01 10:00:05\n"
            "\n"
            "## Manual Changes\n\n"
            "8 file(s) modified manually (outside of AI sessions)\n\n"
            "**Files:**\n"
            "- a.txt (modified)\n"
            "- b.txt (create, source: baseline-population)\n"
            "- c.txt (delete, sync from disk)\n"
            "- p.txt (modify, synced from peer)\n"
            "- r.txt (modify, restored to v3)\n"
            "- r0.txt (modify, restored)\n"
            "\n"
            "---\n"
            "Synced with Quirn at 2024-05-01 12:00:00\n");
}

TEST_F(CommitMessageTest, OneExchangeWithMetadataCardAndRenames) {
  journal::Entry first = Change("2024-05-01T10:00:00Z", "src/new.c", "rename", "ex1", "");
  first.Operation = "src/old.c";
  first.AgentType = "claude-code";
  journal::Entry second = Change("2024-05-01T10:00:30Z", "src/new.c", "modify", "ex1", "s1");
  second.Operation = "src/older.c";
  journal::Entry third = Change("2024-05-01T10:00:40Z", "src/new.c", "modify", "ex1", "s1");
  third.Operation = "src/old.c";
  journal::Entry manual = Change("2024-05-01T10:01:00Z", "notes.md", "modify");

  // ExchangeID stays empty in the card: the card is found by its map key, "ex1". Its title becomes
  // the exchange heading in place of the prompt, which still appears in full under "User".
  DecisionEnrichment card;
  card.Title = "Rename the parser";
  card.Intent = "Clearer names";
  card.Approach = "Move the file";
  card.Impact = "One file renamed";
  card.Tags = {"refactor", "parser"};
  card.Complexity = "low";
  // The agent type "other" must not show up, because the "claude-code" recorded on the first entry
  // takes precedence.
  ExchangeMetadataMap metadata{
      {"ex1", ExchangeMetadata{"ex1", "Please rename the parser", "Done.", "other", "s9"}}};
  EXPECT_EQ(Message({first, second, third, manual}, {{"ex1", card}}, metadata),
            "Sync Quirn changes: 2 file(s) modified\n\n"
            "Changes from 2024-05-01 10:00:00 to 2024-05-01 10:01:00\n"
            "\n"
            "## AI Development Sessions\n\n"
            "### Exchange: Rename the parser\n\n"
            "**User:** Please rename the parser\n\n"
            "**Agent:** claude-code\n"
            "**Impact:** 3 file(s) changed\n"
            "\n**Agent reply:** Done.\n"
            "\n**Intent:** Clearer names\n"
            "\n**Approach:** Move the file\n"
            "\n**Summary:** One file renamed\n"
            "\n**Tags:** refactor, parser\n"
            "**Complexity:** low\n"
            "\n**Files modified:**\n"
            "- src/new.c (modify, via src/old.c+src/older.c)\n"
            "\n"
            "## Manual Changes\n\n"
            "1 file(s) modified manually (outside of AI sessions)\n\n"
            "**Files:**\n"
            "- notes.md (modify)\n"
            "\n"
            "---\n"
            "Synced with Quirn at 2024-05-01 12:00:00\n");
}

// The entries are out of time order, so the numbering has to come from timestamps and not from
// input order. Session s2 runs from 08:00 to 09:00 and becomes Session 1 with a duration of 1h; s1
// at 11:00 is second and ex-alone at 12:00 third.
TEST_F(CommitMessageTest, SessionsAndExchangesAreNumberedInTimeOrder) {
  // Session s2 starts first; ex-alone has no session and stands alone.
  std::vector<journal::Entry> entries{
      Change("2024-05-01T11:00:00Z", "b.txt", "modify", "ex-b", "s1"),
      Change("2024-05-01T09:00:00Z", "a.txt", "create", "ex-a2", "s2"),
      Change("2024-05-01T08:00:00Z", "a.txt", "modify", "ex-a1", "s2"),
      Change("2024-05-01T08:00:30Z", "a.txt", "modify", "ex-a1", "s2"),
      Change("2024-05-01T12:00:00Z", "c.txt", "modify", "ex-alone", ""),
  };
  std::string m = Message(entries);
  EXPECT_THAT(m, HasSubstr("Sessions: 3 (4 exchanges)\n\n## AI Development Sessions\n\n"
                           "### Session 1 (1h)\n\n####  Exchange 1\n\n"));
  // This is ex-a2, with one change. It follows ex-a1 although its entry comes earlier in the
  // input.
  EXPECT_THAT(m, HasSubstr("####  Exchange 2\n\n**Impact:** 1 file(s) changed\n"));
  // A session holding a single exchange uses the unnumbered "### Exchange" heading, not the
  // numbered one used in Session 1.
  EXPECT_THAT(m, HasSubstr("### Session 2\n\n### Exchange\n\n**Impact:** 1 file(s) changed\n\n"
                           "**Files modified:**\n- b.txt (modify)\n"));
  EXPECT_THAT(m, HasSubstr("### Session 3\n\n### Exchange\n\n"));
  EXPECT_LT(m.find("- a.txt (modify)"), m.find("- a.txt (create)"));
  EXPECT_THAT(m, Not(HasSubstr("## Manual Changes")));
}

TEST_F(CommitMessageTest, TwoSessionsOfOneExchangeEach) {
  std::string m = Message({Change("2024-05-01T10:00:00Z", "a", "modify", "x1", "s1"),
                           Change("2024-05-01T10:05:00Z", "b", "modify", "x2", "s2")});
  EXPECT_THAT(m, HasSubstr("Sessions: 2 (2 exchanges)\n"));
  EXPECT_THAT(m, HasSubstr("### Session 1\n\n### Exchange\n\n"));
  EXPECT_THAT(m, HasSubstr("### Session 2\n\n### Exchange\n\n"));
}

// Both entries share session s1 but belong to different exchanges, which is enough to get a
// session heading even with one session. The limit is strict: exactly 60 seconds shows no
// duration, 61 seconds shows "1m".
TEST_F(CommitMessageTest, SessionDurationAppearsFromOverOneMinute) {
  struct Case {
    const char* end;
    const char* heading;
  };
  const Case cases[] = {
      {"2024-05-01T10:01:00Z", "### Session 1\n\n"},
      {"2024-05-01T10:01:01Z", "### Session 1 (1m)\n\n"},
      {"2024-05-01T13:05:00Z", "### Session 1 (3h 5m)\n\n"},
      {"2024-05-01T12:00:30Z", "### Session 1 (2h)\n\n"},
  };
  for (const Case& c : cases) {
    std::string m = Message({Change("2024-05-01T10:00:00Z", "a", "modify", "x1", "s1"),
                             Change(c.end, "b", "modify", "x2", "s1")});
    EXPECT_THAT(m, HasSubstr(c.heading)) << c.end;
  }
}

// The first prompt has 50 + 1 + 30 = 81 bytes, one more than the title holds, so it is cut at the
// blank at index 50 and gets "...". The second has exactly 80 and stays whole. Only the title is
// shortened; the "User" line keeps the full prompt.
TEST_F(CommitMessageTest, PromptTitleIsCutAtABlank) {
  std::string prompt81 = std::string(50, 'p') + " " + std::string(30, 'q');
  ASSERT_EQ(prompt81.size(), 81u);
  std::string prompt80 = std::string(80, 'r');
  ExchangeMetadataMap metadata{{"x1", {"x1", prompt81, "", "", ""}},
                               {"x2", {"x2", prompt80, "", "", ""}}};
  std::string m = Message({Change("2024-05-01T10:00:00Z", "a", "modify", "x1", "s1"),
                           Change("2024-05-01T10:00:01Z", "b", "modify", "x2", "s2")},
                          {}, metadata);
  EXPECT_THAT(m, HasSubstr("### Exchange: " + std::string(50, 'p') + "...\n\n"));
  EXPECT_THAT(m, HasSubstr("**User:** " + prompt81 + "\n\n"));
  EXPECT_THAT(m, HasSubstr("### Exchange: " + prompt80 + "\n\n"));
}

// In the padded case the cut falls among the blanks after "padded", so the result must be trimmed
// again. In the last case the text has 9 bytes, and a cut at 8 would split the final character, so
// the result ends at 7.
TEST(TruncateTextTest, Table) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"abcdef ghij", 8, "abcdef"},    // blank at 6 > 4
      {"ab cdefghij", 8, "ab cdefg"},  // blank at 2 is not past the half
      {"  padded   words ", 12, "padded"},
      // Never inside a UTF-8 sequence: the two-byte "é" does not fit.
      {"abcdefg\xC3\xA9", 8, "abcdefg"},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateText(c.text, c.n), c.want) << c.text;
}

TEST(FormatDurationTest, Table) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Units are cut off, never rounded up: 59,999 ms stays "59s". Seconds disappear once there is a
  // full minute, and the minutes part is left out when it is zero, as in "2h".
  EXPECT_EQ(FormatDuration(milliseconds(59999)), "59s");
  EXPECT_EQ(FormatDuration(seconds(61)), "1m");
  EXPECT_EQ(FormatDuration(hours(3) + minutes(5) + seconds(59)), "3h 5m");
  EXPECT_EQ(FormatDuration(hours(2) + seconds(30)), "2h");
}

}  // namespace
}  // namespace quirn::git
