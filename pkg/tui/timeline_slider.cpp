/*
 * Lets the user step through a time-ordered list of exchanges along a horizontal track, one by one
 * or grouped into buckets of a minute, five minutes or an hour. One index holds the position, and
 * effectiveGranularity decides whether it points into the exchanges or into the buckets, so every
 * reader of the index asks it first. A key press moves the index or switches the mode, which
 * rebuilds the buckets and finds the selected exchange again, then emits the new position.
 * Rendering draws the heading, the track and the details from that same state.
 */
#include "pkg/tui/timeline_slider.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "pkg/term/style.h"
#include "pkg/tui/format.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

using i128 = __int128;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Times as Unix nanoseconds; the zero time is the smallest value, so
// differences are taken in 128 bits.
i128 Nanos(base::Time t) { return base::UnixNanos(t); }

// Clamps before narrowing, because a bucket edge can lie outside 64 bits: rounding the smallest
// time down to a whole minute gives a start below the minimum.
base::Time FromNanos(i128 nanos) {
  const i128 lo = std::numeric_limits<int64_t>::min();
  const i128 hi = std::numeric_limits<int64_t>::max();
  return base::FromUnixNanos(static_cast<int64_t>(std::clamp(nanos, lo, hi)));
}

// Rounds towards minus infinity, where C++ division rounds towards zero. For -90 s and a 60 s
// bucket, the quotient -1 is lowered to -2, so the bucket starts at -120 s. Without this, times
// just before and just after 1970 would share bucket 0.
i128 FloorDiv(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string HourMinute(base::Time t) {
  const base::CivilTime c = base::ToCivil(t, true);
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

std::string HourMinuteSecond(base::Time t) {
  const base::CivilTime c = base::ToCivil(t, true);
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

std::string MonthDayHourMinute(base::Time t) {
  const base::CivilTime c = base::ToCivil(t, true);
  // The clamp keeps the table index within 0 to 11 whatever month comes in.
  return fmt::format("{} {:02} {:02}:{:02}", kMonths[std::clamp(c.month, 1, 12) - 1], c.day, c.hour,
                     c.minute);
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The column of an offset into the span, kept on the track: a time at the
// very end, or a bucket starting before the range, still gets a marker.
int Column(i128 offset, i128 span, int width) {
  // The caller must pass a span above zero. Half way along a 58-column track gives 29; the very
  // end gives 58, which the clamp brings back to 57, the last column.
  const long double exact = static_cast<long double>(width) * static_cast<long double>(offset) /
                            static_cast<long double>(span);
  const long double clamped = std::clamp<long double>(exact, 0, width - 1);
  return static_cast<int>(clamped);
}

// One line of markers: for each column, the first item placed there.
std::string Track(const std::vector<int>& positions, int current, int width) {
  static const term::Style kCurrent = term::Style().Bold().Foreground("42");
  static const term::Style kOther = term::Style().Foreground("244");
  // -1 marks a column with no item; other values are indexes into positions.
  std::vector<int> first(width, -1);
  for (size_t i = 0; i < positions.size(); ++i) {
    const int c = positions[i];
    // The earliest item keeps a shared column, and positions off the track are skipped.
    if (c >= 0 && c < width && first[c] < 0) first[c] = static_cast<int>(i);
  }
  std::string out;
  for (int c = 0; c < width; ++c) {
    if (first[c] < 0) {
      out += "━";
    } else {
      out += (first[c] == current ? kCurrent : kOther).Render("●");
    }
  }
  return out;
}

// Compares in lower case, so the spelling's case doesn't matter; an unlisted or empty agent gets
// the robot.
std::string AgentIcon(const std::string& agent) {
  const std::string lower = lowerText(agent);
  if (lower == "manual") return "👤";
  if (lower == "cursor-cli") return "✏️";
  if (lower == "github-copilot") return "🐙";
  return "🤖";
}

}  // namespace

TimelineKeyMap DefaultTimelineKeyMap() {
  TimelineKeyMap k;
  k.Left.Keys = {"left", "h"};
  k.Right.Keys = {"right", "l"};
  k.JumpLeft.Keys = {"shift+left", "H"};
  k.JumpRight.Keys = {"shift+right", "L"};
  // The screen's instructions name "[" and "]" for the granularity.
  k.Granularity.Keys = {"g", "[", "]"};
  k.Home.Keys = {"home", "G"};
  k.End.Keys = {"end", "gg"};
  return k;
}

// View passes the effective mode, which is never auto, so the heading names the grouping really in
// use.
std::string granularityName(GranularityMode mode) {
  switch (mode) {
    case kGranularityExchange:
      return "exchange";
    case kGranularityMinute:
      return "minute";
    case kGranularityFiveMinutes:
      return "5-minute";
    case kGranularityHour:
      return "hour";
    default:
      return "auto";
  }
}

// Expects the exchanges oldest first, since the range is read from the two ends of the list. The
// order of the steps matters: choosing a granularity needs the list and the range, and maxIndex
// needs the finished buckets.
TimelineSlider NewTimelineSlider(std::vector<TimelineExchange> exchanges, int width) {
  TimelineSlider s;
  s.exchanges_ = std::move(exchanges);
  s.width_ = width;
  s.keyMap_ = DefaultTimelineKeyMap();
  if (!s.exchanges_.empty()) {
    s.timeRange_ = {s.exchanges_.front().Timestamp, s.exchanges_.back().Timestamp};
  }
  s.buildTimeBuckets();
  // Starts on the last item, the newest one; -1 stands for no selection.
  s.currentIdx_ = s.exchanges_.empty() ? -1 : s.maxIndex();
  return s;
}

// Resolves auto to a concrete mode and returns an explicit choice unchanged. Auto shows up to 20
// exchanges singly; beyond that, the denser the list, the wider the bucket. With 30 exchanges, a
// span of 200 minutes is 0.15 a minute and gives minute buckets, 60 minutes is 0.5 and gives
// five-minute ones, and 20 minutes is 1.5 and gives hours.
GranularityMode TimelineSlider::effectiveGranularity() const {
  if (granularity_ != kGranularityAuto) return granularity_;
  if (exchanges_.size() <= 20) return kGranularityExchange;
  const i128 span = Nanos(timeRange_.End) - Nanos(timeRange_.Start);
  // Exchanges that all share one instant have no rate; returning here also keeps the division
  // below from a zero divisor.
  if (span <= 0) return kGranularityHour;
  const long double minutes = static_cast<long double>(span) / (60.0L * kNanosPerSecond);
  const long double rate = static_cast<long double>(exchanges_.size()) / minutes;
  if (rate < 0.2L) return kGranularityMinute;
  if (rate < 1.0L) return kGranularityFiveMinutes;
  return kGranularityHour;
}

// The buckets come from the exchanges themselves, keyed by their time
// rounded down to the bucket size: empty stretches of time cost nothing,
// however long the range.
void TimelineSlider::buildTimeBuckets() {
  // Auto is already resolved here, so the size choice below is left with just the three bucketed
  // modes.
  const GranularityMode g = effectiveGranularity();
  if (g == kGranularityExchange) {
    timeBuckets_.clear();
    return;
  }
  bucketSeconds_ = g == kGranularityMinute ? 60 : g == kGranularityFiveMinutes ? 300 : 3600;
  timeBuckets_.clear();
  const i128 size = static_cast<i128>(bucketSeconds_) * kNanosPerSecond;
  // The list is in time order, so each bucket is a run of exchanges; a
  // list out of order still lands every exchange in its bucket.
  // One pass for the keys sizes every list once: over a year of minute
  // buckets, growing them one bucket at a time cost more than filling them.
  std::vector<i128> exchangeKeys;
  exchangeKeys.reserve(exchanges_.size());
  // Counts stretches of neighbouring equal keys. Keys 5, 5, 7, 9 make three runs and three
  // buckets; out of order, 5, 7, 5 makes three runs for two buckets, so the reserve is then merely
  // generous.
  size_t runs = 0;
  for (const TimelineExchange& e : exchanges_) {
    const i128 key = FloorDiv(Nanos(e.Timestamp), size);
    if (exchangeKeys.empty() || key != exchangeKeys.back()) ++runs;
    exchangeKeys.push_back(key);
  }
  std::vector<i128> keys;
  // Runs parallel to keys and timeBuckets_: the same position in all three describes one bucket.
  // It holds the time of the bucket's primary exchange.
  std::vector<i128> primaryTimes;
  keys.reserve(runs);
  primaryTimes.reserve(runs);
  timeBuckets_.reserve(runs);
  // Stays empty while the list is in order; the lookup by key is needed only after the first step
  // backwards.
  std::map<i128, size_t> index;
  bool ordered = true;
  for (size_t n = 0; n < exchanges_.size(); ++n) {
    const TimelineExchange& e = exchanges_[n];
    const i128 t = Nanos(e.Timestamp);
    const i128 key = exchangeKeys[n];
    size_t at;
    // For keys 5, 5, 7, 5 the first opens bucket 0, the second joins it, the third opens bucket 1,
    // and the last, being below 7, goes through the index back to bucket 0.
    if (!keys.empty() && key == keys.back() && ordered) {
      at = keys.size() - 1;
    } else if (ordered && (keys.empty() || key > keys.back())) {
      at = keys.size();
    } else {
      if (ordered) {
        // At the first key out of order, the buckets made so far are indexed once. From then on
        // each exchange is placed by lookup, as the last bucket no longer tells where a key
        // belongs.
        for (size_t i = 0; i < keys.size(); ++i) index.emplace(keys[i], i);
        ordered = false;
      }
      const auto it = index.find(key);
      // A position equal to keys.size() means the key has no bucket yet.
      at = it == index.end() ? keys.size() : it->second;
    }
    if (at == keys.size()) {
      // Once the index is in use, new buckets must enter it too, or a later exchange with the same
      // key would open a second one.
      if (!ordered) index.emplace(key, at);
      keys.push_back(key);
      primaryTimes.push_back(t);
      TimeBucket b;
      b.StartTime = FromNanos(key * size);
      // The end equals the start of the next possible bucket; an exchange exactly on that edge is
      // keyed to the later one.
      b.EndTime = FromNanos(key * size + size);
      b.PrimaryExchange = e.ID;
      timeBuckets_.push_back(std::move(b));
    } else if (t > primaryTimes[at]) {
      // The latest exchange becomes the primary, the one that stands for the bucket when it is
      // selected. On equal times, the one listed first stays.
      primaryTimes[at] = t;
      timeBuckets_[at].PrimaryExchange = e.ID;
    }
    timeBuckets_[at].Exchanges.push_back(e.ID);
    timeBuckets_[at].FileChanges += e.FileCount;
  }
  if (!ordered) {
    // Sorts positions instead of the buckets, because the keys live in a separate vector; the
    // buckets are then moved into place once. Keys are unique, so there are no ties to settle.
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<TimeBucket> sorted;
    sorted.reserve(order.size());
    for (size_t i : order) sorted.push_back(std::move(timeBuckets_[i]));
    timeBuckets_ = std::move(sorted);
  }
}

// The last valid position in the current mode, or -1 with nothing to show. The size is cast before
// subtracting, since an unsigned 0 - 1 would wrap round.
int TimelineSlider::maxIndex() const {
  if (effectiveGranularity() != kGranularityExchange) {
    return static_cast<int>(timeBuckets_.size()) - 1;
  }
  return static_cast<int>(exchanges_.size()) - 1;
}

// In a bucketed mode the answer is the bucket's primary exchange. A position out of range gives an
// empty string.
std::string TimelineSlider::GetCurrentExchangeID() const {
  if (effectiveGranularity() != kGranularityExchange) {
    if (currentIdx_ < 0 || currentIdx_ >= static_cast<int>(timeBuckets_.size())) return "";
    return timeBuckets_[currentIdx_].PrimaryExchange;
  }
  if (currentIdx_ < 0 || currentIdx_ >= static_cast<int>(exchanges_.size())) return "";
  return exchanges_[currentIdx_].ID;
}

// Searches by ID because the position may count buckets and so can't index the exchanges directly.
// The pointer refers into exchanges_ and holds only as long as that list is unchanged.
const TimelineExchange* TimelineSlider::currentExchange() const {
  const std::string id = GetCurrentExchangeID();
  for (const TimelineExchange& e : exchanges_) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

// Each key it handles emits a position message, even when the position stays put, as with Left on
// the first item. Other keys and other messages return no command.
term::Cmd TimelineSlider::Update(const term::Msg& msg) {
  const auto* key = msg.As<term::KeyMsg>();
  if (key == nullptr) return nullptr;
  const int last = maxIndex();
  if (term::Matches(*key, keyMap_.Left)) {
    currentIdx_ = std::max(currentIdx_ - 1, 0);
  } else if (term::Matches(*key, keyMap_.Right)) {
    currentIdx_ = std::min(currentIdx_ + 1, last);
  } else if (term::Matches(*key, keyMap_.JumpLeft)) {
    // Jumps stop at the ends: from position 3 this goes to 0.
    currentIdx_ = std::max(currentIdx_ - 5, 0);
  } else if (term::Matches(*key, keyMap_.JumpRight)) {
    currentIdx_ = std::min(currentIdx_ + 5, last);
  } else if (term::Matches(*key, keyMap_.Home)) {
    currentIdx_ = 0;
  } else if (term::Matches(*key, keyMap_.End)) {
    currentIdx_ = last;
  } else if (term::Matches(*key, keyMap_.Granularity)) {
    // Read before the mode changes, as the same position may mean another exchange afterwards.
    // Coming from a bucket, this is its primary, so switching from a single exchange to buckets
    // and back can land on a later neighbour.
    const std::string noted = GetCurrentExchangeID();
    granularity_ = (granularity_ + 1) % 5;
    // Must follow the mode change and precede the search, which looks through the new buckets.
    buildTimeBuckets();
    int found = -1;
    if (effectiveGranularity() != kGranularityExchange) {
      for (size_t i = 0; i < timeBuckets_.size() && found < 0; ++i) {
        const auto& ids = timeBuckets_[i].Exchanges;
        if (std::find(ids.begin(), ids.end(), noted) != ids.end()) found = static_cast<int>(i);
      }
    } else {
      for (size_t i = 0; i < exchanges_.size() && found < 0; ++i) {
        if (exchanges_[i].ID == noted) found = static_cast<int>(i);
      }
    }
    // If the noted exchange isn't found, the old position is kept, cut back to the new last one
    // where it would overshoot.
    if (found >= 0) {
      currentIdx_ = found;
    } else if (currentIdx_ > maxIndex()) {
      currentIdx_ = maxIndex();
    }
  } else {
    return nullptr;
  }
  return term::Emit(TimelinePositionChangedMsg{GetCurrentExchangeID(), currentIdx_});
}

std::string TimelineSlider::renderTrack() const {
  const std::string start = HourMinute(timeRange_.Start);
  const std::string end = HourMinute(timeRange_.End);
  // Each label is five characters, so a width of 80 leaves 58 columns. In a window too narrow for
  // a track, only the two labels are drawn.
  const int w = width_ - static_cast<int>(start.size()) - static_cast<int>(end.size()) - 12;
  std::string track;
  if (w > 0) {
    const i128 span = Nanos(timeRange_.End) - Nanos(timeRange_.Start);
    std::vector<int> positions;
    if (effectiveGranularity() == kGranularityExchange) {
      const int n = static_cast<int>(exchanges_.size());
      positions.reserve(exchanges_.size());
      for (int i = 0; i < n; ++i) {
        if (span > 0) {
          positions.push_back(
              Column(Nanos(exchanges_[i].Timestamp) - Nanos(timeRange_.Start), span, w));
        } else {
          // With no span to scale by, the exchanges are spread evenly by position: four on 58
          // columns sit at 0, 14, 29 and 43. The product is taken in 64 bits so that a long list
          // can't overflow it.
          positions.push_back(static_cast<int>(static_cast<int64_t>(w) * i / n));
        }
      }
    } else {
      // At one instant there is a single bucket; it sits at the start.
      positions.reserve(timeBuckets_.size());
      for (const TimeBucket& b : timeBuckets_) {
        // The first bucket usually starts before the range: with a first exchange at 10:07, an
        // hour bucket starts at 10:00, and Column lifts the negative offset to 0.
        positions.push_back(span > 0 ? Column(Nanos(b.StartTime) - Nanos(timeRange_.Start), span, w)
                                     : 0);
      }
    }
    // Positions were filled in the order of the list in use, so the current position picks out the
    // matching marker.
    track = Track(positions, currentIdx_, w);
  }
  return "  " + start + " " + track + " " + end;
}

std::string TimelineSlider::renderDetails() const {
  static const term::Style kCurrent = term::Style().Bold().Foreground("42").Padding(0, 2);
  static const term::Style kBody = term::Style().Foreground("252").Padding(0, 2);
  static const term::Style kLabel = term::Style().Foreground("244").Padding(0, 2);
  static const term::Style kReply = term::Style().Foreground("250").Italic().Padding(0, 2);
  static const term::Style kBadge =
      term::Style().Foreground("0").Background("214").Bold().Padding(0, 1).MarginLeft(2);
  const TimelineExchange* current = currentExchange();
  if (current == nullptr) return "No exchange selected";
  // Both widths stop at 0 in a narrow window. At a width of 80, text wraps at 68 inside a block of
  // 72.
  const int wrap = std::max(width_ - 12, 0);
  const int block = std::max(width_ - 8, 0);
  std::string out;
  if (effectiveGranularity() != kGranularityExchange) {
    // The check above shows only that an exchange with the returned ID exists; this one guards the
    // indexing itself.
    if (currentIdx_ < 0 || currentIdx_ >= static_cast<int>(timeBuckets_.size())) {
      return "No exchange selected";
    }
    const TimeBucket& b = timeBuckets_[currentIdx_];
    out += kCurrent.Render(
               fmt::format("Current: {} – {}", HourMinute(b.StartTime), HourMinute(b.EndTime))) +
           "\n";
    out += kBody.Render(fmt::format("{} exchanges, {} total file changes", b.Exchanges.size(),
                                    b.FileChanges)) +
           "\n";
    if (!current->Description.empty()) {
      out += kBody.Width(block).Render(
          "Primary: \"" + wrapText(ui::RecordedLines(current->Description), wrap) + "\"");
    }
    return out;
  }
  // Positions count from 0, the display from 1. From here on the mode is single exchanges, so the
  // position is the exchange's place in the list.
  out += kCurrent.Render(fmt::format("Current: Exchange {} @ {}", currentIdx_ + 1,
                                     HourMinuteSecond(current->Timestamp))) +
         "\n";
  // Agent, prompt and reply are each left out when empty, label included; the file count is shown
  // regardless.
  if (!current->AgentType.empty()) {
    out +=
        kBadge.Render(AgentIcon(current->AgentType) + " " + ui::RecordedCell(current->AgentType)) +
        "\n";
  }
  if (!current->Description.empty()) {
    out += kLabel.Render("Prompt:") + "\n";
    out += kBody.Width(block).Render(
               "\"" + wrapText(ui::RecordedLines(current->Description), wrap) + "\"") +
           "\n\n";
  }
  if (!current->AgentReply.empty()) {
    out += kLabel.Render("Reply:") + "\n";
    out +=
        kReply.Width(block).Render(wrapText(ui::RecordedLines(current->AgentReply), wrap)) + "\n\n";
  }
  out += kLabel.Render(fmt::format("{} files changed", current->FileCount));
  return out;
}

std::string TimelineSlider::View() const {
  // Leaves before the range is read, as an empty list never sets one.
  if (exchanges_.empty()) return "No timeline data available";
  static const term::Style kTitle = term::Style().Bold().Foreground("42").Padding(0, 2);
  static const term::Style kMode = term::Style().Foreground("244").Padding(0, 2);
  static const term::Style kHelp = term::Style().Foreground("244").Italic().Padding(0, 2);
  static const term::Style kBox =
      term::Style().Border(term::kRoundedBorder).BorderForeground("240").Padding(1, 2);
  std::string out;
  out += kTitle.Render(fmt::format("Timeline: {} – {} ({} exchanges)",
                                   MonthDayHourMinute(timeRange_.Start), HourMinute(timeRange_.End),
                                   exchanges_.size())) +
         "\n";
  out += kMode.Render(fmt::format("Mode: [g] Change granularity (current: {})",
                                  granularityName(effectiveGranularity()))) +
         "\n\n";
  out += renderTrack() + "\n\n";
  if (showDetails_) out += renderDetails() + "\n\n";
  out += kHelp.Render("[←/→] Move  [Shift+←/→] Jump 5  [g] Granularity  [Home/End] First/Last");
  return kBox.Width(width_).Render(out);
}

}  // namespace quirn::tui
