// A horizontal slider over exchanges ordered by time: one position per
// exchange, or one per minute, five-minute or hour bucket, with an
// automatic mode that picks the bucket size from how dense the exchanges
// are. Every move reports the exchange now selected.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/term/binding.h"
#include "pkg/term/msg.h"

namespace quirn::tui {

struct TimelineExchange {
  std::string ID;
  base::Time Timestamp = base::kZeroTime;
  std::string Description;  // the user prompt; may be empty
  int FileCount = 0;
  std::string SessionID;
  std::string AgentType;
  std::string AgentReply;
};

struct TimeRange {
  base::Time Start = base::kZeroTime;
  base::Time End = base::kZeroTime;
};

struct TimeBucket {
  base::Time StartTime = base::kZeroTime;
  base::Time EndTime = base::kZeroTime;  // exclusive
  std::vector<std::string> Exchanges;    // in the slider's list order
  std::string PrimaryExchange;           // the latest; the first of equal times
  int FileChanges = 0;
};

using GranularityMode = int;
inline constexpr GranularityMode kGranularityExchange = 0;
inline constexpr GranularityMode kGranularityMinute = 1;
inline constexpr GranularityMode kGranularityFiveMinutes = 2;
inline constexpr GranularityMode kGranularityHour = 3;
inline constexpr GranularityMode kGranularityAuto = 4;

struct TimelineKeyMap {
  term::Binding Left, Right, JumpLeft, JumpRight, Granularity, Home, End;
};
TimelineKeyMap DefaultTimelineKeyMap();

// The slider moved: the exchange at the new position (empty when none).
struct TimelinePositionChangedMsg {
  std::string ExchangeID;
  int Index = 0;
};

class TimelineSlider {
 public:
  // Handles the slider's keys; each yields the position it left.
  term::Cmd Update(const term::Msg& msg);
  std::string View() const;
  void SetWidth(int width) { width_ = width; }
  std::string GetCurrentExchangeID() const;

  // For the screen and tests.
  GranularityMode effectiveGranularity() const;
  const std::vector<TimeBucket>& buckets() const { return timeBuckets_; }
  int currentIdx() const { return currentIdx_; }
  const std::vector<TimelineExchange>& exchanges() const { return exchanges_; }

 private:
  friend TimelineSlider NewTimelineSlider(std::vector<TimelineExchange> exchanges, int width);

  void buildTimeBuckets();
  int maxIndex() const;
  const TimelineExchange* currentExchange() const;
  std::string renderTrack() const;
  std::string renderDetails() const;

  std::vector<TimelineExchange> exchanges_;
  int currentIdx_ = -1;
  GranularityMode granularity_ = kGranularityAuto;
  TimeRange timeRange_;
  std::vector<TimeBucket> timeBuckets_;
  int64_t bucketSeconds_ = 0;
  int width_ = 0;
  bool showDetails_ = true;
  TimelineKeyMap keyMap_;
};

// `exchanges` oldest first (not sorted here); the position starts at the
// last exchange, or the bucket holding it.
TimelineSlider NewTimelineSlider(std::vector<TimelineExchange> exchanges, int width);

// The name a granularity is shown by: "exchange", "minute", "5-minute",
// "hour"; "auto" for anything else.
std::string granularityName(GranularityMode mode);

}  // namespace quirn::tui
