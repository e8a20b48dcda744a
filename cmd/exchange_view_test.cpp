/*
 * Checks the layout of recorded exchanges without a daemon, by calling the formatters directly and
 * by capturing what displayExchange prints. The fixture fixes the colours and the time zone, so
 * the expected text can be written out literally. Tests take the record from Sample, change the
 * fields they are about and pass it to Display, which returns the screen and leaves the tips in
 * hints_. The formatters are mostly run over tables of inputs and expected results.
 */
#include "cmd/exchange_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "cmd/command_runner_for_test.h"
#include "pkg/base/time.h"
#include "pkg/ui/ui.h"

namespace quirn::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class ExchangeViewTest : public testing::Test {
 protected:
  // Colours and TZ are process-wide, so they are set before each test. POSIX counts offsets west
  // of UTC as positive, which is why -5:30 stands for a zone ahead of UTC; tzset makes the C
  // library take up the change.
  void SetUp() override {
    ui::SetColorsEnabled(false);
    const char* tz = ::getenv("TZ");
    // Copied into a string, since the setenv below may invalidate the pointer that getenv
    // returned.
    if (tz != nullptr) saved_tz_ = tz;
    // Half an hour off UTC, so a time printed in UTC cannot pass for local.
    ::setenv("TZ", "<+0530>-5:30", 1);
    ::tzset();
  }
  void TearDown() override {
    // A variable that was not set is removed again, because an empty TZ does not mean the same as
    // a missing one.
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  static client::Exchange Sample() {
    client::Exchange e;
    e.ExchangeID = "ex-1";
    e.SessionID = "sess-1";
    e.AgentType = "claude-code";
    e.ActorUsername = "alice";
    e.ActorHost = "laptop";
    e.UserPrompt = "Add a parser";
    e.AgentReply = "Done.";
    // The two times are 90 seconds apart, which the detail screen shows as 1.5m.
    e.StartTime = *base::ParseRFC3339("2025-03-07T14:05:09Z");
    e.EndTime = *base::ParseRFC3339("2025-03-07T14:06:39Z");
    // Differs on purpose from the two files passed in DetailScreenInTheLocalZone, so that test can
    // tell which count is printed.
    e.FileCount = 3;
    return e;
  }
  // The screen (standard output) with the blanks that pad each table line's
  // last cell taken off; what went to standard error is left in hints_.
  std::string Display(const client::Exchange& e,
                             const std::vector<client::ExchangeFile>& files) {
    std::string raw;
    // The captures are nested so that a single call fills both: the inner one takes standard
    // output into raw, and the outer one returns what went to standard error.
    hints_ = CaptureStderr(
        [&] { raw = CaptureFd(STDOUT_FILENO, [&] { displayExchange(e, files); }); });
    std::string out;
    // Blanks are counted, not copied, until the next character shows whether they pad the end of a
    // line: "a  b" stays as it is, while "a  " before a newline becomes "a".
    size_t blanks = 0;
    for (char c : raw) {
      if (c == ' ') {
        ++blanks;
        continue;
      }
      if (c != '\n') out.append(blanks, ' ');
      blanks = 0;
      out += c;
    }
    // Blanks at the very end, with no newline after them, are kept.
    out.append(blanks, ' ');
    return out;
  }

  // Empty when TZ was not set before the test, which TearDown tells apart from an empty value.
  std::optional<std::string> saved_tz_;
  std::string hints_;
};

// The unit is chosen from the exact duration and rounding happens only in print. So 59 minutes 59
// seconds, or 3599 s, stays in minutes: 3599 / 60 is 59.98, shown as "60.0m" and not "1.0h".
TEST_F(ExchangeViewTest, Durations) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0s, "0.0s"},  {59960ms, "60.0s"},  // still the seconds branch, rounded only when printed
      {60s, "1.0m"}, {90s, "1.5m"},      {59min + 59s, "60.0m"}, {1h, "1.0h"},
      {2h, "2.0h"},  {-5s, "-5.0s"},     {-2h, "-7200.0s"},  // every negative duration is printed
                                                             // in seconds
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << d.count();
}

// Widths are in bytes, not in characters or screen columns, so the inputs are built to put a
// multi-byte character across the limit.
TEST_F(ExchangeViewTest, WrapBreaksAtBlanksOrHardAtCharacterBoundaries) {
  const std::string a80(80, 'a');
  const std::string e = "\xc3\xa9";  // é, two bytes
  std::string e41;                   // 82 bytes of é
  for (int i = 0; i < 41; ++i) e41 += e;
  std::string e40;
  for (int i = 0; i < 40; ++i) e40 += e;
  const std::string euro = "\xe2\x82\xac";  // €, three bytes
  // 26 of these take 78 bytes and a 27th would end at 81, past a width of 80, so the hard break
  // falls after the 26th.
  std::string euro27;                       // 81 bytes of €
  for (int i = 0; i < 27; ++i) euro27 += euro;
  std::string euro26;
  for (int i = 0; i < 26; ++i) euro26 += euro;
  struct Case {
    std::string name, text;
    size_t width;
    std::string want;
  };
  // For "one two three four" at width 9, the first nine bytes are "one two t" with the last blank
  // at index 7, so "one two" is the first line; "three four" then breaks at its own blank. For
  // "aaaa bbbb" at width 4, the hard break leaves " bbbb", whose leading blank is itself a break
  // and gives the empty line.
  const std::vector<Case> cases = {
      {"short text as it is", "hello world", 80, "hello world"},
      {"exactly the width", a80, 80, a80},
      {"no blank: hard break after byte 80", a80 + "bcd", 80, a80 + "\nbcd"},
      {"break at the last blank before the width", "aaa bbb ccc", 8, "aaa bbb\nccc"},
      // The blank at the width is past the line; the next line starts on it.
      {"a blank at the width itself is not used", "aaaa bbbb", 4, "aaaa\n\nbbbb"},
      {"several lines", "one two three four", 9, "one two\nthree\nfour"},
      {"existing newlines are plain bytes", "ab\ncd ef", 6, "ab\ncd\nef"},
      {"two-byte characters are kept whole", e41, 80, e40 + "\n" + e},
      {"three-byte characters are kept whole", euro27, 80, euro26 + "\n" + euro},
      {"a character wider than the width still moves on", euro + euro, 2, euro + "\n" + euro},
      {"a stray byte counts as a character", a80.substr(0, 79) + "\xff" + "z", 80,
       a80.substr(0, 79) + "\xff\nz"},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapText(c.text, c.width), c.want) << c.name;
}

TEST_F(ExchangeViewTest, ChangeIcons) {
  // Types are matched exactly and case counts, so "Create" gets the same "?" as an unknown or
  // empty type.
  const std::vector<std::pair<std::string, std::string>> plain = {{"create", "+"}, {"delete", "-"},
                                                                  {"modify", "~"}, {"rename", "?"},
                                                                  {"", "?"},       {"Create", "?"}};
  for (const auto& [type, want] : plain) EXPECT_EQ(getChangeIcon(type), want) << type;
  // With colours on, the symbol and its colour are both compared. The setting needs no reset here,
  // as SetUp turns it off before the next test of this fixture.
  ui::SetColorsEnabled(true);
  EXPECT_EQ(getChangeIcon("create"), ui::Colorize(ui::kGreen, "+"));
  EXPECT_EQ(getChangeIcon("delete"), ui::Colorize(ui::kRed, "-"));
  EXPECT_EQ(getChangeIcon("modify"), ui::Colorize(ui::kYellow, "~"));
  EXPECT_EQ(getChangeIcon("other"), ui::Colorize(ui::kGrey, "?"));
}

TEST_F(ExchangeViewTest, DetailScreenInTheLocalZone) {
  const std::vector<client::ExchangeFile> files = {
      {.FilePath = "src/a.py", .ChangeType = "create", .Version = 1},
      {.FilePath = "src/b.py", .ChangeType = "modify", .Version = 4},
  };
  const std::string out = Display(Sample(), files);
  EXPECT_THAT(out, testing::StartsWith("📜 Exchange Details: ex-1\n\n"));
  // Labels are padded to the widest one, "Files Modified": 14 characters and two blanks, so the
  // values begin at column 16, counted from 0.
  EXPECT_THAT(out, HasSubstr("Session ID      sess-1\n"));
  EXPECT_THAT(out, HasSubstr("Agent Type      claude-code\n"));
  EXPECT_THAT(out, HasSubstr("Actor           alice@laptop\n"));
  // 14:05:09 UTC is 19:35:09 at +05:30.
  EXPECT_THAT(out, HasSubstr("Start Time      2025-03-07 19:35:09\n"));
  // The end is shown as a clock time without a date: 14:06:39 UTC plus 5:30 is 19:36:39, followed
  // by the 90 seconds since the start.
  EXPECT_THAT(out, HasSubstr("End Time        19:36:39 (1.5m)\n"));
  // The files returned, not the exchange's own count.
  EXPECT_THAT(out, HasSubstr("Files Modified  2\n"));
  EXPECT_THAT(out, HasSubstr("💡 User Prompt:\n  Add a parser\n\n"));
  EXPECT_THAT(out, HasSubstr("💡 AI Response:\n  Done.\n\n"));
  EXPECT_THAT(out, HasSubstr("📜 Files Modified:\n\n"));
  EXPECT_THAT(out, HasSubstr("src/a.py  + create     v1\n"));
  EXPECT_THAT(out, HasSubstr("src/b.py  ~ modify     v4\n"));
  // The tips are hints, on standard error.
  EXPECT_EQ(hints_,
            "💡 Tip: Use 'quirn show <file>@<version>' to view any specific version\n"
            "💡      Use 'quirn exchange show ex-1 -i' for interactive mode\n");
  EXPECT_THAT(out, Not(HasSubstr("Tip:")));
}

TEST_F(ExchangeViewTest, RowsLeftOutWhenTheRecordLacksThem) {
  client::Exchange e = Sample();
  e.SessionID.clear();
  e.AgentType.clear();
  e.ActorUsername.clear();
  e.ActorHost.clear();
  // The zero time stands for an exchange without an end, so its row is left out; the start time
  // row is printed regardless.
  e.EndTime = base::kZeroTime;
  e.UserPrompt.clear();
  e.AgentReply.clear();
  const std::string out = Display(e, {});
  // "Files Modified:" with the colon is the heading of the file table. The property row of the
  // same name has no colon and stays, with a count of 0. The tips are missing because
  // displayExchange returns early when there are no files.
  for (const char* missing : {"Session ID", "Agent Type", "Actor", "End Time", "User Prompt",
                              "AI Response", "Files Modified:", "Tip:", "interactive mode"}) {
    EXPECT_THAT(out, Not(HasSubstr(missing))) << missing;
    EXPECT_THAT(hints_, Not(HasSubstr(missing))) << missing;
  }
  EXPECT_THAT(out, HasSubstr("Start Time      2025-03-07 19:35:09\n"));
  EXPECT_THAT(out, HasSubstr("Files Modified  0\n"));

  // One of user and host alone is shown alone.
  e.ActorHost = "buildbox";
  EXPECT_THAT(Display(e, {}), HasSubstr("Actor           buildbox\n"));
  e.ActorHost.clear();
  e.ActorUsername = "bob";
  EXPECT_THAT(Display(e, {}), HasSubstr("Actor           bob\n"));
}

TEST_F(ExchangeViewTest, LongRepliesAreCutOnACharacterBoundary) {
  const std::string e = "\xc3\xa9";
  struct Case {
    std::string name, reply, shown;
  };
  const std::string r500(500, 'r');
  // 496 single bytes then é: byte 497 would split it, so it goes whole.
  const std::string split = std::string(496, 'r') + e + std::string(10, 'r');
  // The limit is 500 bytes, but a longer reply keeps at most 497, so that the three dots bring it
  // back to 500.
  const std::vector<Case> cases = {
      {"500 bytes shown whole", r500, r500},
      {"501 bytes: 497 and dots", r500 + "r", std::string(497, 'r') + "..."},
      {"a character across byte 497 is dropped whole", split, std::string(496, 'r') + "..."},
  };
  for (const Case& c : cases) {
    client::Exchange ex = Sample();
    ex.UserPrompt.clear();
    ex.AgentReply = c.reply;
    const std::string out = Display(ex, {});
    // The expected text is wrapped with wrapText itself, so this test is about the cut alone; line
    // breaking has its own test above.
    const std::string wrapped = wrapText(c.shown, 80);
    EXPECT_THAT(out, HasSubstr("💡 AI Response:\n" + ui::Indent(wrapped, 2) + "\n\n")) << c.name;
    // A lead byte right before a newline would mean that the two-byte character was split.
    EXPECT_THAT(out, Not(HasSubstr("\xc3\n"))) << c.name;
  }
}

TEST_F(ExchangeViewTest, EscapeSequencesInTheRecordAreShownNotSent) {
  client::Exchange e = Sample();
  // The newline in a prompt remains a line break, while the escape byte is printed as the four
  // characters \x1b.
  e.UserPrompt = "clear the screen \x1b[2J please\nsecond line";
  e.AgentReply = "title \x1b]0;owned\x07 set";
  e.SessionID = "s\x1b[31m";
  const std::vector<client::ExchangeFile> files = {
      {.FilePath = "evil\x1b[2J.txt", .ChangeType = "create", .Version = 1}};
  const std::string out = Display(e, files);
  // This holds because SetUp turned colours off: the program's own colours would put escape bytes
  // on the screen as well.
  EXPECT_THAT(out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(out, HasSubstr("  clear the screen \\x1b[2J please\n  second line\n"));
  EXPECT_THAT(out, HasSubstr("  title \\x1b]0;owned\\x07 set\n"));
  EXPECT_THAT(out, HasSubstr("evil\\x1b[2J.txt"));
}

TEST_F(ExchangeViewTest, ListCells) {
  client::Exchange e = Sample();
  // The row shows local time without a year or seconds, and the last cell is the record's own
  // FileCount, unlike the detail screen, which counts the files it was given.
  EXPECT_EQ(exchangeListCells(e), (std::vector<std::string>{"ex-1", "sess-1", "claude-code",
                                                            "alice@laptop", "03/07 19:35", "3"}));
  e.ActorUsername.clear();
  e.ActorHost.clear();
  // A missing actor becomes "-" here to keep the columns in place, where the detail screen drops
  // the row.
  EXPECT_EQ(exchangeListCells(e)[3], "-");
  e.SessionID = "line\nbreak";
  // A cell has to stay on one line, so the newline turns into a blank instead of a line break as
  // in a prompt.
  EXPECT_EQ(exchangeListCells(e)[1], "line break");
}

}  // namespace
}  // namespace quirn::cmd
