// The timeline's value formatters: exact words and colours, values outside
// the tables returned as they came, and the duration's steps.
#include "pkg/tui/timeline_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/term/style.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;

// Builds the wanted string with the same Style calls the formatters use, so the table below checks
// the choice of word and colour, not the escape bytes themselves.
std::string In(const char* colour, const char* text) {
  return term::Style().Foreground(colour).Render(text);
}

TEST(TimelineFormatTest, CodedValues) {
  // Has to come before the table: the wanted strings are rendered while the array is being
  // initialised, and the literal escape sequence at the end of the test needs the 256-colour form.
  term::SetColorProfile(term::ColorProfile::kANSI256);
  struct Case {
    // A plain function pointer lets one table drive all five formatters, which share this
    // signature. The rows with "Create" and "Bugfix" pin that matching is case-sensitive.
    std::string (*format)(const std::string&);
    std::string value;
    std::string want;
  } cases[] = {
      {getChangeIcon, "create", In("42", "+")},
      {getChangeIcon, "delete", In("196", "-")},
      {getChangeIcon, "modify", In("214", "~")},
      {getChangeIcon, "restore", In("81", "⟲")},
      {getChangeIcon, "rename", In("244", "•")},
      {getChangeIcon, "", In("244", "•")},
      {getChangeIcon, "Create", In("244", "•")},
      {formatChangeType, "create", In("42", "Created")},
      {formatChangeType, "delete", In("196", "Deleted")},
      {formatChangeType, "modify", In("81", "Modified")},
      {formatChangeType, "rename", In("214", "Renamed")},
      {formatChangeType, "restore", "restore"},
      {formatSessionScope, "bugfix", In("214", "Bugfix")},
      {formatSessionScope, "feature", In("42", "Feature")},
      {formatSessionScope, "refactor", In("81", "Refactor")},
      {formatSessionScope, "Bugfix", "Bugfix"},
      {formatSnapshotTrigger, "manual", In("42", "manual")},
      {formatSnapshotTrigger, "time_elapsed", In("214", "time elapsed")},
      {formatSnapshotTrigger, "change_threshold", In("178", "change threshold")},
      {formatSnapshotTrigger, "session_boundary", In("81", "session boundary")},
      {formatSnapshotTrigger, "git_commit", "git_commit"},
      {formatDigestStatus, "draft", In("214", "draft")},
      {formatDigestStatus, "finalized", In("42", "finalized")},
      {formatDigestStatus, "archived", In("244", "archived")},
      {formatDigestStatus, "", ""},
  };
  // The input is streamed so that a failing row can be told from the others.
  for (const Case& c : cases) EXPECT_EQ(c.format(c.value), c.want) << c.value;
  // One foreground colour and nothing else.
  EXPECT_EQ(formatDigestStatus("draft"), "\x1b[38;5;214mdraft\x1b[0m");
}

// Covers both sides of each step: 59.9 s against 60 s, 59 min 59 s against 60 min, and whole hours
// against hours with minutes left over.
TEST(TimelineFormatTest, Durations) {
  // Takes a duration of whatever unit and gives its nanosecond count, the unit formatTUIDuration
  // expects; 60s becomes 60,000,000,000.
  auto ns = [](auto d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {ns(59900ms), "< 1m"},
      {0, "< 1m"},
      {ns(-5min), "< 1m"},
      {ns(60s), "1m"},
      {ns(59min + 59s), "59m"},
      {ns(60min), "1h"},
      {ns(61min + 30s), "1h 1m"},
      {ns(120min), "2h"},
      {ns(1000h + 7min), "1000h 7m"},
  };
  // The result is a std::string, so comparing it with the const char* in want compares the
  // characters, not the pointers.
  for (const Case& c : cases) EXPECT_EQ(formatTUIDuration(c.nanos), c.want) << c.nanos;
}

}  // namespace
}  // namespace quirn::tui
