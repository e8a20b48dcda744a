/*
 * Tests the terminal output helpers: the colour decision, text layout, tables, trees, relative
 * times and the printers. Layout helpers return strings that are compared directly, while printers
 * write to a descriptor, so CapturedStderr points that descriptor at a temporary file and reads it
 * back. The colour, label and silence switches outlive a single test, so UiTest sets a known
 * colour state before each of its tests and turns colours and silence off again afterwards. A test
 * that changes the stream colours has to put them back itself.
 */
#include "pkg/ui/ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "pkg/base/files.h"

namespace quirn::ui {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Sends a descriptor (standard error unless told) to a temporary file while
// alive.
class CapturedStderr {
 public:
  explicit CapturedStderr(int fd = 2) : fd_(fd) {
    // Text still buffered in stdio belongs to the old target; flushing before the switch keeps it
    // out of the captured file.
    std::fflush(nullptr);
    // The duplicate keeps the original target open, because the dup2 below closes what fd_
    // referred to.
    saved_ = ::dup(fd_);
    // mkstemp writes the chosen name over the X's, so this has to be a writable array, and path_
    // can be copied from it only after the call.
    char name[] = "/tmp/quirn-ui-capture-XXXXXX";
    int tmp = ::mkstemp(name);
    path_ = name;
    ::dup2(tmp, fd_);
    ::close(tmp);
  }
  // A test that stops early or does not call Take still gets its stream back here, before the file
  // is removed.
  ~CapturedStderr() {
    Restore();
    ::unlink(path_.c_str());
  }
  // Ends the capture before reading, so later output goes to the real stream again. An unreadable
  // file gives the same empty text as a capture with no output.
  std::string Take() {
    Restore();
    auto content = base::ReadFile(path_);
    return content ? *content : "";
  }

 private:
  // Takes effect once: saved_ turns to -1, so the destructor running after Take does not close a
  // descriptor number that may have been reused since.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  // Duplicate of the original target, or -1 once that target has been put back.
  int saved_ = -1;
  std::string path_;
};

class UiTest : public testing::Test {
 protected:
  void SetUp() override {
    // Fixed on, so that the expected escape codes do not depend on the terminal or environment of
    // the test run; tests of plain text switch it off themselves.
    SetColorsEnabled(true);
    log::SetLabelColour(false);
  }
  void TearDown() override {
    SetColorsEnabled(false);
    // Undoes SilentMutesEveryPrinter, whose setting would otherwise mute the printers in tests
    // that run after it.
    log::SetSilent(false);
  }
};

TEST(ColorSwitchTest, NeedsATerminalAndNoOptOut) {
  struct Case {
    const char* no_color;
    const char* term;
    bool terminal;
    bool want;
  };
  // An empty NO_COLOR counts as unset, while "0" opts out just as "1" does. TERM has to equal
  // "dumb" exactly, so "dumber" and a missing TERM keep colour.
  const Case cases[] = {
      {nullptr, "xterm-256color", true, true},
      {"", "xterm", true, true},
      {"1", "xterm", true, false},
      {"0", "xterm", true, false},
      {nullptr, "dumb", true, false},
      {nullptr, "dumber", true, true},
      {nullptr, nullptr, true, true},
      {nullptr, "xterm", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "NO_COLOR=" << (c.no_color ? c.no_color : "(unset)")
                 << " TERM=" << (c.term ? c.term : "(unset)") << " terminal=" << c.terminal);
    EXPECT_EQ(CheckColorsEnabled(c.no_color, c.term, c.terminal), c.want);
  }
}

TEST_F(UiTest, ColouringIsOffWithTheSwitch) {
  EXPECT_EQ(Success("ok"), "\033[32mok\033[0m");
  EXPECT_EQ(Muted("m"), "\033[90mm\033[0m");
  EXPECT_EQ(BoldText("b"), "\033[1mb\033[0m");
  SetColorsEnabled(false);
  EXPECT_EQ(Success("ok"), "ok");
  EXPECT_EQ(Error("e"), "e");
  EXPECT_EQ(Logo().find('\033'), std::string::npos);
}

TEST_F(UiTest, StatusWordsPickIconExactlyAndColourIgnoringCase) {
  struct Case {
    std::string_view status;
    std::string_view icon;
    std::string_view colour;  // empty: none
  };
  // "OK" shows the split: the colour lookup ignores case and gives green, while the icon lookup
  // knows only "ok" and falls back to the bullet. "processing" and "pending" have an icon but no
  // colour.
  const Case cases[] = {
      {"ok", kIconSuccess, kGreen},       {"OK", kIconBullet, kGreen},
      {"complete", kIconSuccess, kGreen}, {"running", kIconAction, kGreen},
      {"processing", kIconAction, ""},    {"pending", kIconPending, ""},
      {"info", kIconInfo, kCyan},         {"Warning", kIconBullet, kYellow},
      {"warn", kIconWarning, kYellow},    {"failed", kIconError, kRed},
      {"whatever", kIconBullet, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string coloured =
        c.colour.empty() ? "fine" : fmt::format("{}fine{}", c.colour, kReset);
    EXPECT_EQ(StatusLine(c.status, "fine"), fmt::format("{} {}", c.icon, coloured));
  }
}

TEST_F(UiTest, LayoutMeasuresWithoutColourCodes) {
  // Widths count visible characters. The coloured "ok" is 2 wide, so 4 spaces fill it to 6, and "✓
  // é" counts as 3 despite its multi-byte characters, so it gets 2. Text wider than asked comes
  // back unchanged.
  EXPECT_EQ(Pad(Success("ok"), 6), Success("ok") + "    ");
  EXPECT_EQ(Pad("toolong", 3), "toolong");
  EXPECT_EQ(Pad("✓ é", 5), "✓ é  ");
  // Of the 5 spare columns, 2 go left and 3 go right: the odd one lands on the right.
  EXPECT_EQ(Center(Info("abc"), 8), "  " + Info("abc") + "   ");
  EXPECT_EQ(Center("abcd", 8), "  abcd  ");
  EXPECT_EQ(Center("toolong", 4), "toolong");
  EXPECT_EQ(StripANSI("a\033[1;32mb\033[0mc"), "abc");
  // A sequence without its closing letter stays.
  EXPECT_EQ(StripANSI("a\033[0mb\033[12"), "ab\033[12");
  // Empty lines get no indent, and nothing is added after the final newline.
  EXPECT_EQ(Indent("a\n\n b\n", 2), "  a\n\n   b\n");
  EXPECT_EQ(HorizontalLine(3), "───");
}

TEST_F(UiTest, HeadersAndHints) {
  SetColorsEnabled(false);
  EXPECT_EQ(SectionHeader("Quirn CLI Build", "✨"), "\n✨ Quirn CLI Build\n");
  EXPECT_EQ(SectionHeader("Plain", ""), "\nPlain\n");
  // An empty list gives no heading either. With steps, the text ends without a newline, unlike
  // SectionHeader.
  EXPECT_EQ(NextSteps({}), "");
  EXPECT_EQ(NextSteps({"quirn init", "quirn status"}),
            "\nNext steps:\n  → quirn init\n  → quirn status");
}

TEST_F(UiTest, TableRowsAreCutOrCompletedAndPadded) {
  SetColorsEnabled(false);
  Table table = NewTable("NAME", "STATE");
  // The two headers fix the column count: a short row is filled with empty cells, and the third
  // cell of the next row is cut off.
  table.AddRow({"alpha"});
  table.AddRow({"b", Success("running"), "dropped"});
  EXPECT_EQ(table.Rows[0], (std::vector<std::string>{"alpha", ""}));
  EXPECT_EQ(table.Rows[1].size(), 2u);
  // A width is that of the widest header or cell: "alpha" gives 5 against 4 for "NAME", and
  // "running" gives 7 against 5 for "STATE".
  EXPECT_EQ(table.Widths, (std::vector<size_t>{5, 7}));
  // Columns are two spaces apart and the last column is padded too, so "b" is followed by 4 spaces
  // of padding and 2 of gap. The last row has no newline.
  EXPECT_EQ(table.Render(),
            "NAME   STATE  \n"
            "─────  ───────\n"
            "alpha         \n"
            "b      running");
}

TEST_F(UiTest, TableKeepsCellColoursAndBoldsHeaders) {
  Table table = NewTable("ID");
  table.AddRow({Success("x")});
  // The padding space comes after the reset code, because "x" is one column wide under the
  // two-column "ID".
  EXPECT_EQ(table.Render(), "\033[1mID\033[0m\n──\n" + Success("x") + " ");
  Table empty = NewTable("A", "B");
  // Without rows, the second line holds just the two-space gap and no rule characters.
  EXPECT_EQ(empty.Render(), BoldText("A") + "  " + BoldText("B") + "\n  ");
}

TEST_F(UiTest, TreeListsChildrenRightAfterTheirParent) {
  Tree tree = NewTree();
  tree.AddItemWithChildren("parent", {"one", "two"});
  tree.AddItem("next");
  ASSERT_EQ(tree.Items[0].Children.size(), 2u);
  // IsLast is relative to the siblings under one parent. Render shows no trace of it here:
  // children print at the parent's level without branch marks.
  EXPECT_FALSE(tree.Items[0].Children[0].IsLast);
  EXPECT_TRUE(tree.Items[0].Children[1].IsLast);
  EXPECT_EQ(Indent(tree.Render(), 2), "  parent\n  one\n  two\n  next");
}

class RelativeTimeTest : public testing::Test {
 protected:
  // A zone three hours east of UTC, to see that clock times are local.
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied, because setenv may invalidate the pointer from getenv. An empty optional records
    // that TZ was unset, so TearDown removes it instead of setting it to an empty text.
    saved_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX zone texts count hours west of UTC as positive, hence the minus for a zone ahead of
    // UTC. tzset makes the C library take up the change.
    setenv("TZ", "XST-3", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(RelativeTimeTest, StepsFromJustNowToTheDate) {
  // 2024-03-07T11:30:00Z: 2:30 PM in the zone above.
  const base::Time when = base::Time(std::chrono::seconds(1709811000));
  struct Case {
    std::chrono::system_clock::duration ago;
    std::string want;
  };
  // The rows sit on the edges of the steps: a time in the future still reads "just now", 59
  // seconds and 60 seconds fall on different sides, and one second short of seven days is the last
  // moment before the full date appears.
  const Case cases[] = {
      {-minutes(5), "just now"},
      {seconds(59), "just now"},
      {seconds(60), "1 minute ago"},
      {minutes(59) + seconds(59), "59 minutes ago"},
      {minutes(61), "1 hour ago"},
      {hours(23), "23 hours ago"},
      {hours(30), "Yesterday at 2:30 PM"},
      {hours(48), "2 days ago"},
      {hours(24 * 7) - seconds(1), "6 days ago"},
      {hours(24 * 7), "Mar 7, 2024 2:30 PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRelativeTime(when, when + c.ago), c.want);
  }
  // Midnight and noon on the 12-hour clock.
  const base::Time midnight_local = base::Time(std::chrono::seconds(1709758800));
  // The start is 21:00 UTC on 6 March, which is midnight in the test zone. Hour 0 has to print as
  // 12 AM and hour 12 as 12 PM.
  EXPECT_EQ(FormatRelativeTime(midnight_local, midnight_local + hours(30)),
            "Yesterday at 12:00 AM");
  EXPECT_EQ(FormatRelativeTime(midnight_local + hours(12), midnight_local + hours(42)),
            "Yesterday at 12:00 PM");
}

TEST_F(UiTest, PrintFormsValuesAndGoesToStandardError) {
  CapturedStderr err;
  // Print puts a space between two neighbours only when neither is a string: 1 and 2 are
  // separated, "b" and true are not. The empty Print adds nothing, and the empty Println supplies
  // the newline that ends the first line.
  Print("a", 1, 2, "b", true);
  Print();
  Println();
  Println("x", 3, "y");
  Printf("{}%\n", 50);
  EXPECT_EQ(err.Take(), "a1 2btrue\nx 3 y\n50%\n");
}

TEST_F(UiTest, IconLinesGoThroughTheUserMessageWriters) {
  SetColorsEnabled(false);
  CapturedStderr err;
  // Errors and warnings carry a word label before the icon; the other three lines begin with the
  // icon.
  PrintSuccess("saved {}", 2);
  PrintError("no {}", "daemon");
  PrintWarning("careful");
  PrintInfo("i");
  PrintAction("go");
  EXPECT_EQ(err.Take(),
            "✓ saved 2\n"
            "Error: ✗ no daemon\n"
            "Warning: \u26a0\ufe0f careful\n"
            "\u2139\ufe0f i\n"
            "⚡ go\n");
}

// A command's result goes to standard output, formed as the messages are,
// and the lines a report may hold read as the message printers write them.
TEST_F(UiTest, ResultsGoToStandardOutput) {
  SetColorsEnabled(false);
  CapturedStderr err;
  CapturedStderr out(1);
  Out("a", 1, 2, "b");
  Outln("x", 3);
  Outf("{}%\n", 50);
  // Each builder returns a line with its own newline, and Out adds no space between strings, so
  // the lines join into a report as they are.
  Out(SuccessLine("up {}", 1), InfoLine("i"), ActionLine("go"), WarningLine("w"),
      ErrorLine("e"));
  EXPECT_EQ(out.Take(),
            "a1 2bx 3\n50%\n✓ up 1\n\u2139\ufe0f i\n⚡ go\n"
            "Warning: \u26a0\ufe0f w\nError: ✗ e\n");
  EXPECT_EQ(err.Take(), "");
}

// Each stream keeps escape codes only when it is a terminal: a result piped
// to a file stays plain while the messages keep their colour, and the other
// way round.
TEST_F(UiTest, EscapeCodesAreDroppedPerStream) {
  struct Case {
    bool stdout_on, stderr_on;
    std::string out, err;
  };
  const std::string green = "\033[32mok\033[0m";
  const Case cases[] = {
      {true, true, green + "\n", "\033[31m✗\033[0m x\n"},
      {false, true, "ok\n", "\033[31m✗\033[0m x\n"},
      {true, false, green + "\n", "✗ x\n"},
      {false, false, "ok\n", "✗ x\n"},
  };
  for (const Case& c : cases) {
    // The colour switch stays on from SetUp, so the texts contain codes in all four cases; what
    // changes is whether the stream strips them on writing.
    log::SetStreamColours(c.stdout_on, c.stderr_on);
    CapturedStderr err;
    CapturedStderr out(1);
    Outln(Success("ok"));
    Printf("{} x\n", Error(kIconError));
    EXPECT_EQ(out.Take(), c.out) << c.stdout_on << c.stderr_on;
    EXPECT_EQ(err.Take(), c.err) << c.stdout_on << c.stderr_on;
  }
  // The error word follows the label colour, not the stripping.
  log::SetStreamColours(true, false);
  log::SetLabelColour(true);
  {
    CapturedStderr err;
    PrintError("{}", Muted("gone"));
    EXPECT_EQ(err.Take(), "\033[91mError:\033[0m ✗ gone\n");
  }
  log::SetLabelColour(false);
  // TearDown does not touch the stream colours, so they are set back here for the tests that
  // follow.
  log::SetStreamColours(true, true);
}

TEST_F(UiTest, SilentMutesEveryPrinter) {
  log::SetSilent(true);
  CapturedStderr err;
  Println("x");
  Print("x");
  Printf("x");
  PrintError("x");
  PrintSuccess("x");
  EXPECT_EQ(err.Take(), "");
  // Silence covers results on standard output as well as messages.
  CapturedStderr out(1);
  Outln("x");
  Outf("x");
  EXPECT_EQ(out.Take(), "");
}

}  // namespace
}  // namespace quirn::ui
