// One timeline entry as text: golden texts (styling stripped) per kind and
// state, the session and exchange cards, the nested exchanges and their
// cursor, a few colours, and recorded text drawn escaped and cut on whole
// characters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/timeline.h"

namespace quirn::tui {
namespace {

using client::TimelineEntry;
using ::testing::HasSubstr;
using ::testing::Not;

// Every age in the expected texts is measured from this fixed instant, so "3 hours ago" stays the
// same on any run. The parse result is dereferenced unchecked, so the literal must remain a valid
// RFC 3339 time.
const base::Time kNow = *base::ParseRFC3339("2026-03-01T12:00:00Z");
// One minute counted in nanoseconds, the unit the Duration fields below are filled in: 125 *
// kMinute is drawn as "2h 5m".
constexpr int64_t kMinute = 60'000'000'000;

// Sets only the kind and the timestamp, and leaves every other field at its default. Each case
// then fills in just the fields whose effect it checks, so an absent part of the expected text
// means an unset or ignored field.
TimelineEntry Entry(const std::string& type) {
  TimelineEntry e;
  e.Type = type;
  e.Timestamp = kNow - std::chrono::hours(3);
  return e;
}

// Builds n changes named src/f0.cc, src/f1.cc and so on. Only the first is a "create", which the
// file list marks with "+"; the others are "modify" and get "~". Files(0) gives an empty list.
std::vector<client::TimelineFileChange> Files(int n) {
  std::vector<client::TimelineFileChange> files;
  for (int i = 0; i < n; ++i) {
    client::TimelineFileChange f;
    f.FilePath = "src/f" + std::to_string(i) + ".cc";
    f.ChangeType = i == 0 ? "create" : "modify";
    files.push_back(f);
  }
  return files;
}

client::TimelineImpactSummary Impact(const std::string& summary) {
  client::TimelineImpactSummary impact;
  impact.Summary = summary;
  return impact;
}

// Renders one entry at a time through a model whose clock and colour profile are pinned, so both
// the ages and the escape codes can be compared exactly.
class TimelineEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The colour tests look for 256-colour sequences such as "38;5;42", so the profile is set here
    // and not left to whatever terminal the tests run in.
    term::SetColorProfile(term::ColorProfile::kANSI256);
    model_.clock = &clock_;
  }

  // Returns the entry with its escape codes. The three flags go to renderEntry in the order
  // selected, expanded, last; since all are bool, a swapped pair would still compile.
  std::string Raw(const TimelineEntry& e, bool selected = false, bool expanded = false,
                  bool last = false) const {
    return model_.renderEntry(e, selected, expanded, last);
  }
  // Same as Raw with the styling removed, which lets the golden texts check layout without
  // depending on colours.
  std::string Plain(const TimelineEntry& e, bool selected = false, bool expanded = false,
                    bool last = false) const {
    return term::StripAnsi(Raw(e, selected, expanded, last));
  }

  // Declared before the model because SetUp gives the model a pointer to it; members are destroyed
  // in reverse order, so the clock outlives the model.
  base::FakeClock clock_{kNow};
  TimelineModel model_ = NewTimelineModel({}, 100, 40);
};

// One row of the golden table. The entry is held as a function and built only when the loop
// reaches the row, and want is compared with the whole stripped text, trailing spaces and pipes
// included.
struct Case {
  const char* name;
  std::function<TimelineEntry()> entry;
  bool selected, expanded, last;
  std::string want;
};

TEST_F(TimelineEntryTest, GoldenTextsPerKindAndState) {
  const Case cases[] = {
      {"session with a summary title",
       [] {
         auto e = Entry("session");
         e.SessionID = "0123456789";
         e.SessionEnrichment.emplace().Title = "Parser work";
         return e;
       },
       false, false, false, "  ├─ 3 hours ago [Session] Parser work\n  │  Impact: \n  │"},
      {"session without a card: its short id whole, one exchange",
       [] {
         auto e = Entry("session");
         e.SessionID = "ab12c";
         e.ExchangeCount = 1;
         // 90 seconds is drawn as "1m": the leftover seconds are dropped. A count of 1 gives the
         // singular "exchange".
         e.Duration = 90'000'000'000;
         return e;
       },
       false, false, false,
       "  ├─ 3 hours ago [Session] Session ab12c (1m • 1 exchange)\n  │  Impact: \n  │"},
      {"session id cut to 8 bytes, exchanges plural",
       [] {
         auto e = Entry("session");
         // Without a card the title falls back to "Session " plus the first 8 bytes of the id,
         // here 01234567; the five-byte id in the case before is kept whole.
         e.SessionID = "0123456789";
         e.ExchangeCount = 3;
         e.Duration = 125 * kMinute;
         return e;
       },
       false, false, false,
       "  ├─ 3 hours ago [Session] Session 01234567 (2h 5m • 3 exchanges)\n  │  Impact: \n  │"},
      {"digest chip of exactly 15 bytes",
       [] {
         auto e = Entry("session");
         e.SessionID = "s1";
         e.BelongsToDigestID = "d1";
         // 7 + 1 + 5 + 2 = 15 bytes, the longest title the chip shows whole.
         e.BelongsToDigestTitle = "Fifteen bytes!!";
         return e;
       },
       false, false, false,
       "  ├─ 3 hours ago [Session] Session s1  📦 Fifteen bytes!! \n  │  Impact: \n  │"},
      {"digest chip of 16 bytes",
       [] {
         auto e = Entry("session");
         e.SessionID = "s1";
         e.BelongsToDigestID = "d1";
         // One byte over the limit: the first 12 bytes, "Sixteen byte", plus three dots bring the
         // chip back to 15.
         e.BelongsToDigestTitle = "Sixteen bytes!!!";
         return e;
       },
       false, false, false,
       "  ├─ 3 hours ago [Session] Session s1  📦 Sixteen byte... \n  │  Impact: \n  │"},
      {"digest chip without a title",
       [] {
         auto e = Entry("session");
         e.SessionID = "s1";
         // The digest id alone is enough to bring up the chip; with no title, only the icon and
         // its padding are drawn.
         e.BelongsToDigestID = "d1";
         return e;
       },
       false, false, false, "  ├─ 3 hours ago [Session] Session s1  📦 \n  │  Impact: \n  │"},
      {"exchange whose card has no title: the prompt, uncut",
       [] {
         auto e = Entry("exchange");
         e.AgentType = "claude-code";
         e.ActorUsername = "ana";
         e.ActorHost = "box";
         e.UserPrompt = std::string(100, 'p');
         // The card exists but its title is empty, so the prompt becomes the title. All 100 bytes
         // stay, unlike nested exchange titles, which are cut past 60.
         e.Enrichment.emplace();
         return e;
       },
       false, false, false,
       "  ├─ 3 hours ago [AI] " + std::string(100, 'p') +
           "\n  │  Agent: claude-code\n  │  Actor: ana@box\n  │  Impact: \n  │"},
      {"exchange with neither title nor prompt",
       [] { return Entry("exchange"); }, false, false, false,
       "  ├─ 3 hours ago [AI] \n  │  Impact: \n  │"},
      {"exchange titled by its card",
       [] {
         auto e = Entry("exchange");
         e.UserPrompt = "the prompt";
         e.Enrichment.emplace().Title = "Split the lexer";
         // With a host but no user name the Actor line shows the host alone, without an "@".
         e.ActorHost = "box";
         return e;
       },
       false, false, false,
       "  ├─ 3 hours ago [AI] Split the lexer\n  │  Actor: box\n  │  Impact: \n  │"},
      {"restore: the reply as title, no Agent line, an Actor line",
       [] {
         auto e = Entry("exchange");
         // This agent type switches the label to [Restore] and drops the Agent line. The title
         // then comes from the reply, with the prompt as fallback when the reply is empty, as the
         // next case shows.
         e.AgentType = "restore-helper";
         e.UserPrompt = "restore it";
         e.AgentReply = "Restored src/a.go";
         e.ActorUsername = "ana";
         return e;
       },
       false, false, false,
       "  ├─ 3 hours ago [Restore] Restored src/a.go\n  │  Actor: ana\n  │  Impact: \n  │"},
      {"restore without a reply: the prompt",
       [] {
         auto e = Entry("exchange");
         e.AgentType = "restore-helper";
         e.UserPrompt = "restore it";
         return e;
       },
       false, false, false, "  ├─ 3 hours ago [Restore] restore it\n  │  Impact: \n  │"},
      {"manual entry: only the Impact line",
       [] {
         auto e = Entry("manual");
         e.InferredIntent = "Edited README";
         // The actor and agent are filled in to show that a manual entry ignores them: neither
         // line appears in the expected text.
         e.ActorUsername = "ana";
         e.AgentType = "claude-code";
         e.Impact = Impact("docs touched");
         e.FileChanges = Files(2);
         return e;
       },
       false, false, false,
       "  ├─ 3 hours ago [Manual] Edited README\n  │  Impact: docs touched (2 files)\n  │"},
      {"manual entry expanded: only the file list",
       [] {
         auto e = Entry("manual");
         e.InferredIntent = "Edited README";
         // No impact summary is set, so the file count follows an empty text, which explains the
         // two spaces in "Impact:  (1 file)".
         e.FileChanges = Files(1);
         return e;
       },
       false, true, false,
       "  ├─ 3 hours ago [Manual] Edited README\n  │  Impact:  (1 file)\n  │    Files:\n"
       "  │      + src/f0.cc\n  │"},
      {"unknown kind",
       [] {
         auto e = Entry("weird");
         e.InferredIntent = "something";
         return e;
       },
       false, false, false, "  ├─ 3 hours ago [Unknown] something\n  │  Impact: \n  │"},
      {"snapshot without trigger and count 0: no parenthesis",
       [] {
         auto e = Entry("snapshot");
         e.SnapshotID = "snap-abcdef12";
         return e;
       },
       false, false, false, "  ├─ 3 hours ago [📸 Snapshot] Snapshot snap-abc\n  │  Impact: \n  │"},
      {"snapshot with count 1",
       [] {
         auto e = Entry("snapshot");
         e.SnapshotID = "snap-abcdef12";
         e.DocumentCount = 1;
         return e;
       },
       false, false, false,
       "  ├─ 3 hours ago [📸 Snapshot] Snapshot snap-abc (1 file)\n  │  Impact: \n  │"},
      {"snapshot titled, with trigger and files, expanded",
       [] {
         auto e = Entry("snapshot");
         e.SnapshotID = "snap-abcdef12";
         e.SnapshotTitle = "Before release";
         // The underscore becomes a space in the header: "time elapsed".
         e.TriggerType = "time_elapsed";
         e.DocumentCount = 3;
         // The commit is cut to 8 characters, while the expanded "ID:" row keeps the full snapshot
         // id that an untitled header would shorten.
         e.GitCommitSha = "0123abcd4567";
         return e;
       },
       false, true, false,
       "  ├─ 3 hours ago [📸 Snapshot] Before release (time elapsed • 3 files)\n"
       "  │  Impact: \n  │    ID: snap-abcdef12\n  │    Git Commit: 0123abcd\n"
       "  │    Press 'e' to view snapshot details\n\n  │"},
      {"digest with an empty status and no sessions",
       [] {
         auto e = Entry("digest");
         e.DigestTitle = "Week one";
         return e;
       },
       false, false, false, "  ├─ 3 hours ago [Digest] Week one ()\n  │  Impact: \n  │"},
      {"digest with status and sessions",
       [] {
         auto e = Entry("digest");
         e.DigestTitle = "Week one";
         e.DigestStatus = "draft";
         e.DigestSessionCount = 1;
         return e;
       },
       false, false, false,
       "  ├─ 3 hours ago [Digest] Week one (draft • 1 session)\n  │  Impact: \n  │"},
      {"digest expanded with 6 sessions and a description",
       [] {
         auto e = Entry("digest");
         e.DigestTitle = "Week one";
         e.DigestStatus = "finalized";
         e.DigestSessionCount = 6;
         e.DigestDescription = "Parser and lexer work.";
         // Ids session-0 to session-5 are each cut to 8 bytes, so all rows read "session-". Five
         // are listed and the sixth is counted in "... and 1 more".
         for (int i = 0; i < 6; ++i) e.DigestSessionIDs.push_back("session-" + std::to_string(i));
         return e;
       },
       false, true, false,
       "  ├─ 3 hours ago [Digest] Week one (finalized • 6 sessions)\n  │  Impact: \n"
       "  │    Description: Parser and lexer work.\n  │    Sessions (6):\n"
       "  │      • session-\n  │      • session-\n  │      • session-\n  │      • session-\n"
       "  │      • session-\n  │      ... and 1 more\n"
       "  │    Press 'd' to focus on this digest\n\n  │"},
      {"digest description starting with a line break",
       [] {
         auto e = Entry("digest");
         e.DigestTitle = "W";
         // The text before the line break is empty, so no Description row is drawn, and "second
         // line" does not appear either.
         e.DigestDescription = "\nsecond line";
         return e;
       },
       false, true, false,
       "  ├─ 3 hours ago [Digest] W ()\n  │  Impact: \n"
       "  │    Press 'd' to focus on this digest\n\n  │"},
      {"last entry: corner, blank pipes, no closing line",
       [] {
         auto e = Entry("manual");
         e.InferredIntent = "x";
         // The file makes the expanded part non-empty, so the case shows that blanks replace the
         // pipe on detail rows too, and that the text ends right after the last row's line break.
         e.FileChanges = Files(1);
         return e;
       },
       false, true, true,
       "  └─ 3 hours ago [Manual] x\n     Impact:  (1 file)\n       Files:\n         + src/f0.cc\n"},
      {"selected entry",
       [] {
         auto e = Entry("manual");
         e.InferredIntent = "x";
         return e;
       },
       true, false, false, "→ ├─ 3 hours ago [Manual] x\n  │  Impact: \n  │"},
  };
  // The expectation does not stop the loop, so one run reports each differing row, identified by
  // its name.
  for (const Case& c : cases) {
    EXPECT_EQ(Plain(c.entry(), c.selected, c.expanded, c.last), c.want) << c.name;
  }
}

// Eleven files are f0 to f10. The list stops after ten, at f9, and the remaining one is only
// counted.
TEST_F(TimelineEntryTest, ElevenFilesListTenAndTheRest) {
  auto e = Entry("manual");
  e.FileChanges = Files(11);
  const std::string text = Plain(e, false, true, false);
  EXPECT_THAT(text, HasSubstr("  │      ~ src/f9.cc\n  │      ... and 1 more\n  │"));
  EXPECT_THAT(text, Not(HasSubstr("src/f10.cc")));
}

TEST_F(TimelineEntryTest, SelectionModeBadges) {
  model_.digestSelectionMode = true;
  // In selection mode a session's label depends on whether its id is in this set: s1 gets the
  // tick, s2 an empty box.
  model_.selectedSessionIDs = {"s1"};
  auto session = [](const std::string& id) {
    auto e = Entry("session");
    e.SessionID = id;
    return e;
  };
  auto snapshot = [](const std::string& id) {
    auto e = Entry("snapshot");
    e.SnapshotID = id;
    return e;
  };
  // Keeps only the first line, since the badges are all on it and the Impact rows below would add
  // nothing to the comparison.
  auto header = [&](const TimelineEntry& e) {
    const std::string text = Plain(e);
    return text.substr(0, text.find('\n'));
  };
  EXPECT_EQ(header(session("s1")), "  ├─ 3 hours ago [✓ Session] Session s1");
  EXPECT_EQ(header(session("s2")), "  ├─ 3 hours ago [ ] Session Session s2");

  model_.selectedBaselineSnapshotID = "snap1";
  // The same snapshot is chosen for both ends on purpose: the baseline is preferred, so the badge
  // reads FROM and not TO.
  model_.selectedCurrentSnapshotID = "snap1";
  EXPECT_EQ(header(snapshot("snap1")), "  ├─ 3 hours ago [FROM 📸] Snapshot snap1");
  // Moving the current end to snap2 leaves three distinct situations: snap1 is the baseline, snap2
  // the current end, and snap3 neither, which gives the empty box.
  model_.selectedCurrentSnapshotID = "snap2";
  EXPECT_EQ(header(snapshot("snap2")), "  ├─ 3 hours ago [TO 📸] Snapshot snap2");
  EXPECT_EQ(header(snapshot("snap3")), "  ├─ 3 hours ago [ ] 📸 Snapshot Snapshot snap3");
  EXPECT_THAT(Raw(session("s1")), HasSubstr("\x1b[1;38;5;42m[✓ Session]"));
  EXPECT_THAT(Raw(snapshot("snap3")), HasSubstr("\x1b[38;5;178m[ ] 📸 Snapshot"));
}

// Compares a selected and an unselected digest. Selection turns the connector bold 42 and puts
// background 236 behind the header, while the [Digest] label keeps its own colour 141.
TEST_F(TimelineEntryTest, Colours) {
  auto digest = Entry("digest");
  digest.DigestTitle = "W";
  const std::string selected = Raw(digest, true);
  EXPECT_THAT(selected, HasSubstr("\x1b[1;38;5;42m├─"));
  EXPECT_THAT(selected, HasSubstr("\x1b[1;38;5;141m[Digest]"));
  // The whole header line sits on 236, the inner pieces keeping their own.
  const std::string header = selected.substr(0, selected.find('\n'));
  EXPECT_TRUE(header.starts_with("\x1b[48;5;236m")) << header;
  // The negative checks matter because the positive ones would also pass if the selection styling
  // were applied to every entry.
  EXPECT_THAT(Raw(digest), Not(HasSubstr("48;5;236m")));
  EXPECT_THAT(Raw(digest), Not(HasSubstr("42m├─")));
}

// Adds builders for a session with a full card and nested exchanges. Tests choose rows through
// selectedNestedIdx (the cursor) and expandedNestedIdx (the opened row), both of which are indexes
// into Exchanges.
class TimelineDetailsTest : public TimelineEntryTest {
 protected:
  // The nested time is five minutes back, which tells these rows apart from the parent's "3 hours
  // ago". An empty summary leaves Impact unset; together with zero files that yields a row with no
  // impact line under it.
  static TimelineEntry Nested(const std::string& prompt, const std::string& summary, int files) {
    auto x = Entry("exchange");
    x.Timestamp = kNow - std::chrono::minutes(5);
    x.UserPrompt = prompt;
    x.AgentReply = "reply to " + prompt;
    if (!summary.empty()) x.Impact = Impact(summary);
    x.FileChanges = Files(files);
    return x;
  }

  static TimelineEntry Session() {
    auto e = Entry("session");
    e.SessionID = "s1";
    auto& card = e.SessionEnrichment.emplace();
    card.Title = "Parser work";
    card.Intent = "Make the parser fast";
    card.Scope = "feature";
    // The middle decision has an empty first line, so it gets no bullet; the expected text goes
    // straight from the first decision to the third.
    card.KeyDecisions = {"Use a table", "\nskipped", "Keep the old API"};
    card.Technologies = {"C++", "CMake"};
    // The three exchanges cover a summary with several files, no summary and no files, and a
    // summary with one file on the last row, where the corner replaces the branch.
    e.Exchanges = {Nested("first", "lexer split", 2), Nested("second", "", 0),
                   Nested("third", "tests", 1)};
    return e;
  }
};

// Both nested indexes point at real rows, yet the expected text has no cursor and no opened row:
// they take effect only when the entry itself is selected.
TEST_F(TimelineDetailsTest, ExpandedSessionNotSelected) {
  model_.selectedNestedIdx = 1;
  model_.expandedNestedIdx = 0;
  EXPECT_EQ(Plain(Session(), false, true, false),
            "  ├─ 3 hours ago [Session] Parser work\n"
            "  │  Impact: \n"
            "  │    Intent: Make the parser fast\n"
            "  │    Type: Feature\n"
            "  │    Decisions:\n"
            "  │      • Use a table\n"
            "  │      • Keep the old API\n"
            "  │    Technologies:  C++   CMake \n"
            "\n"
            "  │    Exchanges (3):\n"
            "  │      ├─ 5 minutes ago first\n"
            "  │      │  lexer split (2 files)\n"
            "  │      ├─ 5 minutes ago second\n"
            "  │      └─ 5 minutes ago third\n"
            "  │         tests (1 file)\n"
            "\n"
            "  │");
}

TEST_F(TimelineDetailsTest, SelectedAndExpandedNestedRows) {
  // The cursor and the opened row are set to different exchanges to show that they are
  // independent. The cursor marks both lines of "first", while "third" opens without a marker.
  model_.selectedNestedIdx = 0;
  model_.expandedNestedIdx = 2;
  const std::string text = Plain(Session(), true, true, true);
  EXPECT_THAT(text, HasSubstr("       ▸ ├─ 5 minutes ago first\n"
                              "       ▸ │  lexer split (2 files)\n"
                              "         ├─ 5 minutes ago second\n"
                              "         └─ 5 minutes ago third\n"
                              "            Prompt: third\n"
                              "            Reply: reply to third\n"
                              "            Files (1):\n"
                              "              • Created src/f0.cc\n"
                              "\n\n"));
  // Opening a row replaces its impact line with the prompt, reply and file list, so the summary of
  // "third" must be gone.
  EXPECT_THAT(text, Not(HasSubstr("tests (1 file)")));
  const std::string raw = Raw(Session(), true, true, true);
  EXPECT_THAT(raw, HasSubstr("\x1b[1;38;5;42m▸ "));
  EXPECT_THAT(raw, HasSubstr("\x1b[1;38;5;42mfirst"));
}

TEST_F(TimelineDetailsTest, SessionWithoutCardShowsNoNestedRows) {
  auto e = Session();
  // The three exchanges are still in the entry, but the nested list is drawn only as part of the
  // card's details, and the title falls back to the short id.
  e.SessionEnrichment.reset();
  EXPECT_EQ(Plain(e, false, true, false),
            "  ├─ 3 hours ago [Session] Session s1\n  │  Impact: \n  │");
}

// Checks two byte limits. A nested title holds 60 bytes and an expanded prompt 80; anything longer
// keeps 57 or 77 bytes plus "...". In the last case the text is 56 + 2 + 3 = 61 bytes, so the
// title is cut, and since byte 57 would split the two-byte letter the cut moves back to 56. The
// prompt, still under 80, stays whole.
TEST_F(TimelineDetailsTest, NestedCuts) {
  struct {
    std::string prompt;
    std::string title, shown;  // the nested title; the prompt when expanded
  } cases[] = {
      {std::string(60, 'a'), std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), std::string(57, 'a') + "...", std::string(61, 'a')},
      {std::string(80, 'b'), std::string(57, 'b') + "...", std::string(80, 'b')},
      {std::string(81, 'b'), std::string(57, 'b') + "...", std::string(77, 'b') + "..."},
      // The 57th byte is the first of "é": the cut ends before it.
      {std::string(56, 'c') + "é" + "ccc", std::string(56, 'c') + "...",
       std::string(56, 'c') + "éccc"},
  };
  for (const auto& c : cases) {
    auto e = Entry("session");
    // An empty card is needed, because without one no nested rows are drawn.
    e.SessionEnrichment.emplace();
    e.Exchanges = {Nested(c.prompt, "", 0)};
    // An index of -1 matches no row, which clears what the previous case left in the shared model.
    model_.selectedNestedIdx = -1;
    model_.expandedNestedIdx = -1;
    // The line break in the expected text pins the end of the title; without it a title that was
    // not cut could still match its own prefix.
    EXPECT_THAT(Plain(e, true, true, true), HasSubstr("└─ 5 minutes ago " + c.title + "\n"))
        << c.prompt;
    model_.expandedNestedIdx = 0;
    EXPECT_THAT(Plain(e, true, true, true), HasSubstr("Prompt: " + c.shown + "\n")) << c.prompt;
  }
}

TEST_F(TimelineDetailsTest, ExchangeCard) {
  auto e = Entry("exchange");
  e.AgentType = "claude-code";
  e.AgentReply = "Done.";
  auto& card = e.Enrichment.emplace();
  card.Intent = "Speed up parsing";
  // 71 bytes with the only space after the 50th. The first word exceeds the 40 columns, so it is
  // split into 40 and 10; the rest, 10 + 1 + 20 = 31, fits on the second row, indented to line up
  // under the first.
  card.Approach = std::string(50, 'x') + " " + std::string(20, 'y');
  card.Tags = {"perf", "parser"};
  card.Phase = "implementation";
  card.Complexity = "medium";
  model_.width = 60;  // wraps at 40
  EXPECT_EQ(Plain(e, false, true, false),
            "  ├─ 3 hours ago [AI] \n"
            "  │  Agent: claude-code\n"
            "  │  Impact: \n"
            "  │    Intent: Speed up parsing\n"
            "  │    Approach: " +
                std::string(40, 'x') +
                "\n"
                "  │              " +
                std::string(10, 'x') + " " + std::string(20, 'y') +
                "\n"
                "  │    Tags:  perf   parser \n"
                "  │    Phase: implementation  Complexity: medium\n"
                "\n"
                "  │    Reply: Done.\n"
                "  │");
  EXPECT_THAT(Raw(e, false, true), HasSubstr("\x1b[38;5;214mmedium"));
  // Tags are drawn as chips with a background of their own, which is where the padding spaces
  // around "perf" and "parser" in the plain text come from.
  EXPECT_THAT(Raw(e, false, true), HasSubstr("\x1b[38;5;81;48;5;236mperf"));
}

// Either half of the line can stand alone. The capitalised "Medium" gets the neutral 244 and not
// the 214 of "medium", so the colour is chosen by exact, case-sensitive match while the text is
// shown as recorded.
TEST_F(TimelineDetailsTest, PhaseAndComplexityLine) {
  struct {
    std::string phase, complexity, line, colour;
  } cases[] = {
      {"design", "", "  │    Phase: design\n", ""},
      {"", "low", "  │    Complexity: low\n", "\x1b[38;5;42mlow"},
      {"", "high", "  │    Complexity: high\n", "\x1b[38;5;196mhigh"},
      {"", "Medium", "  │    Complexity: Medium\n", "\x1b[38;5;244mMedium"},
  };
  for (const auto& c : cases) {
    auto e = Entry("exchange");
    auto& card = e.Enrichment.emplace();
    card.Phase = c.phase;
    card.Complexity = c.complexity;
    // The match runs from the Impact line to the closing pipe, so it also proves that this is the
    // only detail row and that a blank line follows it.
    EXPECT_THAT(Plain(e, false, true), HasSubstr("  │  Impact: \n" + c.line + "\n  │"))
        << c.complexity;
    // The phase-only case has no complexity and so no colour to look for.
    if (!c.colour.empty()) {
      EXPECT_THAT(Raw(e, false, true), HasSubstr(c.colour));
    }
  }
}

TEST_F(TimelineDetailsTest, ReplyWithoutCardAndRestore) {
  auto e = Entry("exchange");
  // Even without a card an expanded exchange shows its reply. The second line is indented to start
  // under the first one's text.
  e.AgentReply = "first line\nsecond line";
  EXPECT_EQ(Plain(e, false, true),
            "  ├─ 3 hours ago [AI] \n  │  Impact: \n  │    Reply: first line\n"
            "  │           second line\n  │");
  // The same reply now serves as the title, so its line break becomes a space to keep the header
  // on one row, and the Reply row is gone.
  e.AgentType = "restore-helper";
  EXPECT_EQ(Plain(e, false, true),
            "  ├─ 3 hours ago [Restore] first line second line\n  │  Impact: \n  │");
}

// Puts control sequences into the prompt, the card and a file path. Each ESC or BEL byte must come
// out as visible text such as \x1b, so recorded text cannot clear the screen or set the window
// title.
TEST_F(TimelineDetailsTest, RecordedTextIsEscaped) {
  auto e = Entry("exchange");
  e.UserPrompt = "title\x1b]0;pwned\x07";
  auto& card = e.Enrichment.emplace();
  card.Intent = "go\x1b[2Jon";
  card.Tags = {"t\x1b[31m"};
  e.FileChanges = Files(1);
  e.FileChanges[0].FilePath = "evil\x1b[1m.txt";
  const std::string raw = Raw(e, false, true);
  // The real reset code that ends the label's styling is followed by the escaped text, which shows
  // that the renderer's own sequences are left intact.
  EXPECT_THAT(raw, HasSubstr("Intent: \x1b[0mgo\\x1b[2Jon"));
  EXPECT_THAT(raw, HasSubstr("title\\x1b]0;pwned\\x07"));
  EXPECT_THAT(raw, HasSubstr("t\\x1b[31m"));
  EXPECT_THAT(raw, HasSubstr("evil\\x1b[1m.txt"));
  // The output legitimately contains ESC bytes from the styling, so the check names the exact
  // sequences from the input and does not forbid ESC altogether.
  EXPECT_THAT(raw, Not(HasSubstr("\x1b[2J")));
  EXPECT_THAT(raw, Not(HasSubstr("\x1b]0;")));
}

}  // namespace
}  // namespace quirn::tui
