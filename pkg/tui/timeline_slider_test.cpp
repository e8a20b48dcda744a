// The time-travel slider: the automatic granularity, the buckets and their
// primaries, the moves and the granularity cycle, and the track's markers,
// including ranges that start at the zero time or end on the last column.
#include "pkg/tui/timeline_slider.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/testing/drive.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Key;
using ::testing::Not;
using testing::Run;

// A five-minute mark, so bucket edges are known.
const base::Time kT0 = base::FromUnixSeconds(1'700'000'100);

TimelineExchange Ex(int i, base::Time t, int files = 1) {
  return TimelineExchange{
      fmt::format("ex-{:02}", i), t, fmt::format("Prompt {}", i), files, "s1", "claude-code", ""};
}

// `n` exchanges spread evenly over `span` from kT0.
std::vector<TimelineExchange> Spread(int n, std::chrono::seconds span) {
  std::vector<TimelineExchange> out;
  for (int i = 0; i < n; ++i) out.push_back(Ex(i, kT0 + (n > 1 ? span * i / (n - 1) : 0s)));
  return out;
}

// The key's reported position.
TimelinePositionChangedMsg Press(TimelineSlider& s, const std::string& key) {
  const auto ran = Run(s.Update(Key(key)));
  EXPECT_EQ(ran.msgs.size(), 1u) << key;
  const auto* msg = ran.Find<TimelinePositionChangedMsg>();
  return msg ? *msg : TimelinePositionChangedMsg{"<none>", -2};
}

std::string Plain(const std::string& s) { return term::StripAnsi(s); }

class TimelineSliderTest : public ::testing::Test {
 protected:
  // The profile first: the expected marks are rendered with it.
  static bool UseColours() {
    term::SetColorProfile(term::ColorProfile::kANSI256);
    return true;
  }
  const bool colours_ = UseColours();
  const std::string current_ = term::Style().Bold().Foreground("42").Render("●");
  const std::string other_ = term::Style().Foreground("244").Render("●");
};

TEST_F(TimelineSliderTest, AutomaticGranularityFollowsTheDensity) {
  struct Case {
    int n;
    std::chrono::seconds span;
    GranularityMode want;
  } cases[] = {
      {20, 200min, kGranularityExchange},   {21, 200min, kGranularityMinute},
      {21, 30min, kGranularityFiveMinutes}, {21, 10min, kGranularityHour},
      {21, 0s, kGranularityHour},
  };
  for (const Case& c : cases) {
    const TimelineSlider s = NewTimelineSlider(Spread(c.n, c.span), 120);
    EXPECT_EQ(s.effectiveGranularity(), c.want) << c.n << " over " << c.span.count() << "s";
    EXPECT_THAT(Plain(s.View()), HasSubstr("(current: " + granularityName(c.want) + ")"));
    // The last position holds the latest exchange.
    const std::string latest = fmt::format("ex-{:02}", c.n - 1);
    if (c.want == kGranularityExchange) {
      EXPECT_EQ(s.GetCurrentExchangeID(), latest);
    } else {
      EXPECT_THAT(s.buckets().back().Exchanges, ::testing::Contains(latest));
      EXPECT_EQ(s.currentIdx(), static_cast<int>(s.buckets().size()) - 1);
    }
  }
}

TEST_F(TimelineSliderTest, StartsOnTheLastBucketAndMovesWithinTheRange) {
  // 30 exchanges in four five-minute marks over 40 minutes (rate 0.75).
  std::vector<TimelineExchange> list;
  const std::chrono::seconds marks[] = {0min, 10min, 20min, 40min};
  for (int i = 0; i < 30; ++i) list.push_back(Ex(i, kT0 + marks[i * 4 / 30] + i * 1s, 2));
  TimelineSlider s = NewTimelineSlider(list, 120);
  ASSERT_EQ(s.effectiveGranularity(), kGranularityFiveMinutes);
  ASSERT_EQ(s.buckets().size(), 4u);
  EXPECT_EQ(s.currentIdx(), 3);
  const TimeBucket& last = s.buckets()[3];
  EXPECT_EQ(last.StartTime, kT0 + 40min);
  EXPECT_EQ(last.EndTime, kT0 + 45min);
  EXPECT_EQ(last.PrimaryExchange, "ex-29");
  EXPECT_THAT(Plain(s.View()),
              HasSubstr(fmt::format("{} exchanges, {} total file changes", last.Exchanges.size(),
                                    2 * last.Exchanges.size())));
  EXPECT_THAT(Plain(s.View()), HasSubstr("Primary: \"Prompt 29\""));

  auto moved = Press(s, "left");
  EXPECT_EQ(moved.Index, 2);
  EXPECT_EQ(moved.ExchangeID, s.buckets()[2].PrimaryExchange);
  EXPECT_EQ(Press(s, "H").Index, 0);
  // At the first position "left" stays and still reports.
  moved = Press(s, "h");
  EXPECT_EQ(moved.Index, 0);
  EXPECT_EQ(moved.ExchangeID, s.buckets()[0].PrimaryExchange);
  EXPECT_EQ(Press(s, "L").Index, 3);
  EXPECT_EQ(Press(s, "G").Index, 0);
  EXPECT_EQ(Press(s, "end").Index, 3);
  // Other keys and messages do nothing.
  EXPECT_EQ(s.Update(Key("j")), nullptr);
  EXPECT_EQ(s.Update(term::WindowSizeMsg{10, 10}), nullptr);
  EXPECT_EQ(s.currentIdx(), 3);
}

TEST_F(TimelineSliderTest, ThePrimaryIsTheLatestAndTheFirstOfEqualTimes) {
  // 21 at one time: hour buckets, one bucket.
  std::vector<TimelineExchange> same = Spread(21, 0s);
  same[5].Timestamp = kT0 + 1s;
  same[9].Timestamp = kT0 + 1s;
  const TimelineSlider s = NewTimelineSlider(same, 120);
  ASSERT_EQ(s.buckets().size(), 1u);
  EXPECT_EQ(s.buckets()[0].PrimaryExchange, "ex-05");
  EXPECT_EQ(s.buckets()[0].Exchanges.size(), 21u);
  EXPECT_EQ(s.buckets()[0].Exchanges.front(), "ex-00");

  // A list out of time order still lands each exchange in its bucket.
  TimelineSlider unordered =
      NewTimelineSlider({Ex(0, kT0), Ex(1, kT0 + 5min), Ex(2, kT0 + 10s)}, 120);
  Press(unordered, "g");
  Press(unordered, "g");
  ASSERT_EQ(unordered.effectiveGranularity(), kGranularityMinute);
  ASSERT_EQ(unordered.buckets().size(), 2u);
  EXPECT_EQ(unordered.buckets()[0].Exchanges, (std::vector<std::string>{"ex-00", "ex-02"}));
  EXPECT_EQ(unordered.buckets()[0].PrimaryExchange, "ex-02");
  EXPECT_EQ(unordered.buckets()[1].Exchanges, std::vector<std::string>{"ex-01"});
}

TEST_F(TimelineSliderTest, TheGranularityCycleKeepsTheExchange) {
  // Five exchanges: one position each; the third is in the minute of
  // minute 3 with the fourth.
  std::vector<TimelineExchange> list = {Ex(0, kT0), Ex(1, kT0 + 30s), Ex(2, kT0 + 3min),
                                        Ex(3, kT0 + 3min + 20s), Ex(4, kT0 + 8min)};
  TimelineSlider s = NewTimelineSlider(list, 120);
  ASSERT_EQ(s.effectiveGranularity(), kGranularityExchange);
  Press(s, "left");
  Press(s, "left");
  ASSERT_EQ(s.GetCurrentExchangeID(), "ex-02");

  std::vector<std::string> names;
  std::vector<TimelinePositionChangedMsg> moves;
  for (const char* key : {"g", "g", "]", "[", "g"}) {
    moves.push_back(Press(s, key));
    const std::string view = Plain(s.View());
    const size_t at = view.find("(current: ");
    names.push_back(view.substr(at + 10, view.find(')', at) - at - 10));
  }
  // From automatic the first press selects one per exchange.
  EXPECT_THAT(names, ElementsAre("exchange", "minute", "5-minute", "hour", "exchange"));
  EXPECT_EQ(moves[0].Index, 2);
  EXPECT_EQ(moves[0].ExchangeID, "ex-02");
  // Minute buckets: the one holding ex-02 reports its primary, ex-03.
  EXPECT_EQ(moves[1].Index, 1);
  EXPECT_EQ(moves[1].ExchangeID, "ex-03");
  EXPECT_EQ(moves[2].ExchangeID, "ex-03");
  // One hour bucket: its primary is the latest of all.
  EXPECT_EQ(moves[3].ExchangeID, "ex-04");
  // Back to one per exchange on the primary that was reported.
  EXPECT_EQ(moves[4].ExchangeID, "ex-04");
  EXPECT_EQ(moves[4].Index, 4);
}

TEST_F(TimelineSliderTest, TheTrackMarksTheCurrentPosition) {
  // One exchange: at column 0 in the selection colour.
  TimelineSlider one = NewTimelineSlider({Ex(0, kT0)}, 60);
  const std::string view = one.View();
  EXPECT_THAT(Plain(view), HasSubstr(" ●━━━"));
  EXPECT_THAT(view, HasSubstr(current_));
  EXPECT_THAT(Plain(view), HasSubstr("Current: Exchange 1 @ "));
  EXPECT_THAT(Plain(view), HasSubstr("🤖 claude-code"));
  EXPECT_THAT(Plain(view), HasSubstr("1 files changed"));

  // The last exchange of a spread range sits on the last column, marked.
  TimelineSlider spread = NewTimelineSlider(Spread(3, 10min), 62);
  const std::string track = spread.View();
  EXPECT_THAT(track, HasSubstr(current_ + " "));
  EXPECT_THAT(Plain(track), HasSubstr("●━━━"));
  // The first bucket starts before the range: still on the track.
  TimelineSlider buckets = NewTimelineSlider(Spread(21, 300min), 62);
  ASSERT_EQ(buckets.effectiveGranularity(), kGranularityMinute);
  Press(buckets, "home");
  EXPECT_THAT(buckets.View(), HasSubstr(current_));

  // Too narrow for a track: the two times side by side.
  const TimelineSlider narrow = NewTimelineSlider(Spread(3, 10min), 20);
  EXPECT_THAT(Plain(narrow.View()),
              ::testing::ContainsRegex("  [0-9]{2}:[0-9]{2}  [0-9]{2}:[0-9]{2}"));
  EXPECT_THAT(Plain(narrow.View()), Not(HasSubstr("━")));
}

TEST_F(TimelineSliderTest, AgentBadgesAndEmptyLists) {
  std::vector<TimelineExchange> list = {Ex(0, kT0), Ex(1, kT0 + 1min)};
  list[0].AgentType = "Manual";
  list[1].AgentType = "codex";
  list[1].AgentReply = "Done\x1b[2J.";
  TimelineSlider s = NewTimelineSlider(list, 80);
  EXPECT_THAT(Plain(s.View()), HasSubstr("🤖 codex"));
  // A recorded escape is shown, not sent.
  EXPECT_THAT(s.View(), HasSubstr("Done\\x1b[2J."));
  Press(s, "left");
  EXPECT_THAT(Plain(s.View()), HasSubstr("👤 Manual"));

  TimelineSlider empty = NewTimelineSlider({}, 80);
  EXPECT_EQ(empty.View(), "No timeline data available");
  EXPECT_EQ(empty.GetCurrentExchangeID(), "");
  EXPECT_EQ(Press(empty, "left").ExchangeID, "");
}

// A year of minute buckets, one exchange at the zero time: the buckets come
// from the exchanges, so there are as many as distinct minutes.
TEST_F(TimelineSliderTest, AZeroTimeExchangeAndAYearOfMinutesBuildAtOnce) {
  std::vector<TimelineExchange> list = {Ex(0, base::kZeroTime)};
  for (int i = 1; i <= 30; ++i) list.push_back(Ex(i, kT0 + i * 12h * 24));
  TimelineSlider s = NewTimelineSlider(list, 100);
  ASSERT_EQ(s.effectiveGranularity(), kGranularityMinute);
  EXPECT_EQ(s.buckets().size(), 31u);
  EXPECT_EQ(s.buckets().front().Exchanges, std::vector<std::string>{"ex-00"});
  EXPECT_EQ(s.GetCurrentExchangeID(), "ex-30");
  for (int i = 0; i < 5; ++i) Press(s, "g");
  EXPECT_EQ(s.GetCurrentExchangeID(), "ex-30");
  Press(s, "home");
  EXPECT_EQ(s.GetCurrentExchangeID(), "ex-00");
  EXPECT_THAT(s.View(), HasSubstr(current_));
}

}  // namespace
}  // namespace quirn::tui
