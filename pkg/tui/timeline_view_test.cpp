// The decision timeline screen's text: the title by mode and its
// indicators, the window of entries around the selection, the counts line,
// the failure line and the key hints of each mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/timeline.h"
#include "pkg/tui/testing/lines.h"

namespace quirn::tui {
namespace {

using client::TimelineEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The entries' timestamps and the fake clock both hang on this one instant, so an age such as "1
// hour ago" comes out the same on each run.
const base::Time kNow = *base::ParseRFC3339("2026-03-01T12:00:00Z");

// Numbers the entries in their text, which is how Headers can tell which of them the window drew.
// Impact stays unset, so the second line of an entry reads "Impact: " with nothing after it.
std::vector<TimelineEntry> Manual(int n) {
  std::vector<TimelineEntry> entries;
  for (int i = 0; i < n; ++i) {
    TimelineEntry e;
    e.Type = "manual";
    e.Timestamp = kNow - std::chrono::hours(1);
    e.InferredIntent = "entry " + std::to_string(i);
    entries.push_back(e);
  }
  return entries;
}

using testing::Lines;

class TimelineViewTest : public ::testing::Test {
 protected:
  // Pins the 256-colour profile, because some tests compare raw escape sequences such as 38;5;196
  // and these must not depend on the terminal the tests run in.
  void SetUp() override { term::SetColorProfile(term::ColorProfile::kANSI256); }

  // The model keeps a pointer to the fixture's clock, so it must not outlive the test. Snapshots
  // are switched off to keep their mark out of the title.
  TimelineModel Model(int n, int height = 40) {
    TimelineModel t = NewTimelineModel(Manual(n), 100, height);
    t.clock = &clock_;
    t.showSnapshots = false;
    return t;
  }

  static std::string Plain(const TimelineModel& t, int frame = 0) {
    return term::StripAnsi(t.ViewWithPulse(frame));
  }

  // The header lines drawn: which entries, which selected, which last.
  static std::vector<std::string> Headers(const TimelineModel& t) {
    // An entry spans several lines but only its header holds "[Manual] entry ", so each drawn
    // entry gives one mark. The marks are added in the order selected, last, which Range must
    // follow for the two lists to compare equal.
    std::vector<std::string> out;
    for (const std::string& line : Lines(Plain(t))) {
      const size_t at = line.find("[Manual] entry ");
      if (at == std::string::npos) continue;
      // The searched text is 15 bytes long, so what is left of the line is the entry's number.
      std::string mark = line.substr(at + 15);
      if (line.starts_with("→")) mark += " selected";
      if (line.find("└─") != std::string::npos) mark += " last";
      out.push_back(mark);
    }
    return out;
  }

  static std::string Title(const TimelineModel& t, int frame = 0) {
    // The title's padding puts a blank line above it.
    std::string line = Lines(Plain(t, frame))[1];
    line.erase(0, line.find_first_not_of(' '));
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
  }

  // Returns the whole line with its indent, or an empty string when the frame has no counts line,
  // as with an empty list.
  static std::string Counts(const TimelineModel& t) {
    for (const std::string& line : Lines(Plain(t))) {
      if (line.find(" entries • Sorted: ") != std::string::npos) return line;
    }
    return "";
  }

  // Stays at kNow throughout; tests that need an age move lastRefresh back instead.
  base::FakeClock clock_{kNow};
};

// Builds the marks Headers should return for the entries from through to, both included. A
// selected or last of -1 matches no entry.
std::vector<std::string> Range(int from, int to, int selected, int last = -1) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) {
    std::string mark = std::to_string(i);
    if (i == selected) mark += " selected";
    if (i == last) mark += " last";
    out.push_back(mark);
  }
  return out;
}

// An entry of this list takes three lines (the last one's third is the
// blank line under the list); the frame around the entries takes twelve.
TEST_F(TimelineViewTest, WindowAroundTheSelection) {
  // At height 30 the frame's 12 lines and the hint's 2 leave 16: five entries take 15, and a sixth
  // would need 18. From entry 12 the window grows below first and then above, taking 13, 11, 14
  // and 10. At the list's end only the upper side can grow, so 44 reaches back to 40. The counts
  // line numbers entries from 1, hence 11-15 for entries 10 to 14.
  struct {
    int n, height, selected;
    std::vector<std::string> drawn;
    std::string counts;
  } cases[] = {
      // At least five lines of entries, and always the selected one.
      {45, 14, 0, Range(0, 0, 0), "  45 entries • Sorted: newest first (showing 1-1)"},
      // (The two lines of the hint about summaries take an entry's room.)
      {45, 30, 12, Range(10, 14, 12), "  45 entries • Sorted: newest first (showing 11-15)"},
      {45, 30, 44, Range(40, 44, 44, 44), "  45 entries • Sorted: newest first (showing 41-45)"},
      {3, 60, 1, Range(0, 2, 1, 2), "  3 entries • Sorted: newest first"},
      // The list shrank under the selection: the last window, none selected.
      {10, 15, 50, Range(9, 9, -1, 9), "  10 entries • Sorted: newest first (showing 10-10)"},
  };
  for (const auto& c : cases) {
    TimelineModel t = Model(c.n, c.height);
    t.selectedIdx = c.selected;
    EXPECT_EQ(Headers(t), c.drawn) << c.n << " " << c.height << " " << c.selected;
    EXPECT_EQ(Counts(t), c.counts);
  }
}

// However long the list, the frame fits the terminal with a line left for
// the shell's status, and shows the selection, the counts and the hints.
TEST_F(TimelineViewTest, TheFrameFitsTheTerminal) {
  // Height 20 is the tight case: 14 lines of frame leave 6, which two entries fill exactly, so 19
  // lines are drawn and one stays free. The selections cover both ends of the list, where the
  // window can grow one way only, and its middle.
  for (int height : {20, 31, 50}) {
    for (int selected : {0, 22, 44}) {
      TimelineModel t = Model(45, height);
      t.selectedIdx = selected;
      const std::vector<std::string> lines = Lines(Plain(t));
      EXPECT_LE(static_cast<int>(lines.size()) + 1, height) << height << " " << selected;
      // Matched by prefix, since entry 44 is also the last and its mark reads "44 selected last".
      EXPECT_THAT(Headers(t),
                  ::testing::Contains(::testing::StartsWith(std::to_string(selected) + " selected")));
      EXPECT_NE(Counts(t), "");
      EXPECT_THAT(lines.back(), HasSubstr("Refresh:"));
    }
  }
}

// Pins the exact layout, including the title's padding. lastRefresh is not set, so the counts line
// has no "Updated" part, and the hint wraps at 96 columns, four less than the model's width.
TEST_F(TimelineViewTest, WholeFrame) {
  TimelineModel t = Model(2);
  t.selectedIdx = 1;
  // Changes only the label: the view draws the entries in the order they are stored, so entry 0
  // still comes first.
  t.sortAscending = true;
  EXPECT_EQ(Plain(t),
            "                         \n"
            "  Decision Timeline [●]  \n"
            "                         \n"
            "\n"
            "  ├─ 1 hour ago [Manual] entry 0\n"
            "  │  Impact: \n"
            "  │\n"
            "→ └─ 1 hour ago [Manual] entry 1\n"
            "     Impact: \n"
            "\n"
            "\n"
            "  2 entries • Sorted: oldest first\n"
            // No session has a summary: how to give the daemon an LLM.
            "  No session summaries. To use an LLM, set ANTHROPIC_API_KEY or llm.anthropicApiKey in\n"
            "  .quirn/config.json (or install the claude CLI) and restart the daemon.\n"
            "\n"
            "  Navigation:  ↑/↓ Move  •  enter/space Expand  •  b/esc Back  •  q Quit\n"
            "  Actions:     e View Details  •  s Sort  •  / Filter  •  n Snapshots\n"
            "  Digest:      d Focus  •  c Select Mode  •  D Create\n"
            "  Refresh:     r Toggle  •  R Now");
  // A summarised session ends the hint.
  client::SessionEnrichment summary;
  summary.Title = "Work";
  // The hint goes only when an entry is a session and also has an enrichment, so both are set. One
  // such entry is enough.
  t.entries[0].Type = "session";
  t.entries[0].SessionEnrichment = summary;
  EXPECT_THAT(Plain(t), Not(HasSubstr("No session summaries")));
}

TEST_F(TimelineViewTest, EmptyListStillHasHints) {
  TimelineModel t = Model(0);
  // The error and the refresh time are set to show that the failure line and the counts line
  // belong to a list with entries and stay out of an empty one.
  t.refreshError = Error("daemon gone");
  t.lastRefresh = kNow;
  const std::string text = Plain(t);
  EXPECT_THAT(text, HasSubstr("\n\nNo timeline entries found\n\n\n  Navigation:"));
  EXPECT_THAT(text, Not(HasSubstr("entries •")));
  EXPECT_THAT(text, Not(HasSubstr("Last refresh failed")));
}

TEST_F(TimelineViewTest, CountsAndFailureLines) {
  TimelineModel t = Model(3);
  struct {
    std::chrono::seconds ago;
    std::string updated;
  } cases[] = {
      {std::chrono::seconds(0), "just now"},
      {std::chrono::seconds(42), "42s ago"},
      {std::chrono::seconds(90), "1m ago"},
      {std::chrono::seconds(2 * 3600 + 59 * 60), "2h ago"},
  };
  // Ages are cut down to a whole unit, not rounded: 90 seconds read 1m, and 2 hours 59 minutes
  // read 2h.
  for (const auto& c : cases) {
    t.lastRefresh = kNow - c.ago;
    EXPECT_EQ(Counts(t), "  3 entries • Sorted: newest first • Updated " + c.updated);
  }
  // The message carries the sequence that clears a screen. The loop's last refresh time is still
  // set, so the failure line is expected right below "Updated 2h ago".
  t.refreshError = Error("daemon gone\x1b[2J");
  const std::string view = t.View();
  EXPECT_THAT(term::StripAnsi(view),
              HasSubstr(" • Updated 2h ago\n  Last refresh failed: daemon gone"));
  EXPECT_THAT(view, HasSubstr("\x1b[3;38;5;196m  Last refresh failed: "));
  // Checked on the view with its escapes, because stripping them first could hide a sequence that
  // got through.
  EXPECT_THAT(view, Not(HasSubstr("\x1b[2J")));
}

// Each state from the filter value on is added without clearing the earlier ones, so each step
// also checks precedence: filter mode beats digest selection, which beats digest focus, which
// beats an applied filter.
TEST_F(TimelineViewTest, TitleByMode) {
  TimelineModel t = Model(3);
  EXPECT_EQ(Title(t), "Decision Timeline [●]");
  t.showSnapshots = true;
  EXPECT_EQ(Title(t, 1), "Decision Timeline [📸] [◐]");
  EXPECT_EQ(Title(t, 2), "Decision Timeline [📸] [◑]");
  // In C++ -3 % 4 is -3, so the view falls back to frame 0 and its glyph.
  EXPECT_EQ(Title(t, -3), "Decision Timeline [📸] [●]");
  t.showSnapshots = false;

  t.filterValue = "lexer";
  EXPECT_EQ(Title(t), "Decision Timeline - Filtered: 'lexer' [●]");
  t.focusDigestID = "d1";
  EXPECT_EQ(Title(t), "Decision Timeline - Digest Focus [●]");
  t.digestSelectionMode = true;
  EXPECT_EQ(Title(t), "Selection Mode: Select snapshots for range or sessions [●]");
  t.filterMode = true;
  EXPECT_EQ(Title(t), "Decision Timeline - Filter Mode [●]");
}

TEST_F(TimelineViewTest, SelectionTitle) {
  TimelineModel t = Model(3);
  t.digestSelectionMode = true;
  // With only one end of the range chosen, the title names it and asks for the other. The id is
  // cut to its first 8 bytes, "snapshot".
  t.selectedCurrentSnapshotID = "snapshot-two";
  t.selectedSessionIDs = {"s1", "s2"};
  EXPECT_EQ(Title(t), "Selection Mode: TO: snapshot (select FROM) • 2 session(s) [●]");
  // The 8th byte is the first of "é": the id is cut before it.
  t.selectedBaselineSnapshotID = "aaaaaaaé-1";
  EXPECT_EQ(Title(t), "Selection Mode: Range: aaaaaaa → snapshot • 2 session(s) [●]");
  t.selectedCurrentSnapshotID.clear();
  t.selectedSessionIDs.clear();
  EXPECT_EQ(Title(t), "Selection Mode: FROM: aaaaaaa (select TO) [●]");
}

// The states pile up here to show which glyph wins: an error over a running refresh, and auto
// refresh being off over both. Clearing the error at the end leaves ○ although refreshing is still
// true.
TEST_F(TimelineViewTest, RefreshIndicator) {
  TimelineModel t = Model(3);
  t.refreshing = true;
  EXPECT_EQ(Title(t), "Decision Timeline [⋯]");
  t.refreshError = Error("x");
  EXPECT_EQ(Title(t), "Decision Timeline [!]");
  t.autoRefresh = false;
  EXPECT_EQ(Title(t), "Decision Timeline [○]");
  t.refreshError.reset();
  EXPECT_EQ(Title(t), "Decision Timeline [○]");
}

TEST_F(TimelineViewTest, FilterModeLinesAndHints) {
  TimelineModel t = Model(3);
  t.Update(tui::testing::Key("/"));
  // Letters such as e, n and r are action keys in the normal mode; here they must land in the
  // filter. Of the three entries only "entry 1" matches, so it is both selected and last.
  for (const char* k : {"e", "n", "t", "r", "y", " ", "1"}) t.Update(tui::testing::Key(k));
  ASSERT_TRUE(t.filterMode);
  const std::string text = Plain(t);
  EXPECT_THAT(Lines(text)[3], HasSubstr("entry 1"));
  EXPECT_THAT(Headers(t), ElementsAre("1 selected last"));
  EXPECT_TRUE(text.ends_with("\n\n  Type to filter • esc to cancel • enter to apply")) << text;
}

TEST_F(TimelineViewTest, HintsOfSelectionAndFocusModes) {
  TimelineModel t = Model(3);
  t.digestSelectionMode = true;
  EXPECT_TRUE(Plain(t).ends_with(
      "  Range:       space on 📸 Snapshot to select FROM/TO range\n"
      "  Sessions:    space on Session to toggle (legacy mode)\n"
      "  Actions:     D Create Digest  •  c Exit Mode  •  b/esc Back  •  q Quit"));
  // Must be cleared before focus is tested, since selection mode takes precedence and its hints
  // would be drawn instead.
  t.digestSelectionMode = false;
  t.focusDigestID = "d1";
  EXPECT_TRUE(Plain(t).ends_with(
      "  Focus Mode:  ↑/↓ Move  •  enter Expand  •  d Unfocus  •  b/esc Back\n"
      "  Actions:     e View Details  •  s Sort  •  / Filter"));
}

// The status keys need an entry of type digest and an exact lower-case status, so "Draft" or a
// manual entry marked draft adds nothing.
TEST_F(TimelineViewTest, DigestActionsFollowTheSelectedDigest) {
  struct {
    std::string type, status, added;
  } cases[] = {
      {"digest", "draft", "  •  f Finalize"},
      {"digest", "finalized", "  •  a Archive  •  o Reopen"},
      {"digest", "archived", "  •  o Reopen"},
      {"digest", "", ""},
      {"digest", "Draft", ""},
      {"manual", "draft", ""},
  };
  for (const auto& c : cases) {
    TimelineModel t = Model(0);
    TimelineEntry e;
    e.Type = c.type;
    e.DigestStatus = c.status;
    e.DigestID = "d1";
    // Put in after the model is built, so the test relies on an empty model's selection pointing
    // at index 0.
    t.entries = {e};
    EXPECT_THAT(Plain(t), HasSubstr("  Digest:      d Focus  •  c Select Mode  •  D Create" +
                                    c.added + "\n  Refresh:"))
        << c.status;
  }
  TimelineModel t = Model(0);
  TimelineEntry e;
  e.Type = "digest";
  e.DigestStatus = "finalized";
  t.entries = {e};
  // The keys get their colours before the hint style wraps the whole text, so the raw view shows
  // that the inner colour codes survive.
  const std::string raw = t.View();
  EXPECT_THAT(raw, HasSubstr("\x1b[38;5;208ma Archive"));
  EXPECT_THAT(raw, HasSubstr("\x1b[38;5;226mo Reopen"));
}

}  // namespace
}  // namespace quirn::tui
