/*
 * Converts between nanosecond time points, Unix counts, calendar fields and RFC 3339 text.
 * Formatting goes from a time point through ToCivil, which floors to whole seconds and picks a
 * zone offset, into CivilFromUnix and then FormatCivil. Parsing goes the other way: a Scanner
 * reads the fields, DaysFromCivil turns the date into a day count, and the offset is subtracted.
 * The zero time is handled separately on both paths, because its calendar date lies outside what
 * 64-bit nanoseconds can hold. LocalOffset keeps zone state between calls, shared by all threads
 * under its mutex.
 */
#include "pkg/base/time.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "pkg/base/format.h"

namespace quirn::base {
namespace {

// Nanos, FromScaled and the parser read or write raw tick counts, so with another tick length
// their results would be off by a constant factor.
static_assert(std::is_same_v<Time::duration, std::chrono::nanoseconds>,
              "Time counts nanoseconds in a signed 64-bit integer");

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// 0001-01-01T00:00:00Z in Unix seconds: the value the zero time stands for.
constexpr int64_t kZeroUnixSeconds = -62'135'596'800;

// Rounds toward negative infinity where C++ division truncates toward zero: -1 / 1'000'000'000 is
// 0 with remainder -1, so the quotient drops to -1. A non-zero remainder with operands of unlike
// sign marks the cases to correct.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t Nanos(Time t) { return t.time_since_epoch().count(); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's
// algorithms, exact for every int64 day count that matters here).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. For 2024-05-01: era 5, yoe 24, doy 61, doe 8827, and 5 * 146097 + 8827 -
  // 719468 gives day 19844.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before the division by 365, so the last day of a leap year
  // does not spill into the next yoe. Day 19844 gives doe 8827, (8827 - 6) / 365 = 24, doy 61 and
  // mp 2, hence 2024-05-01.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

CivilTime CivilFromUnix(int64_t seconds, int nanosecond, int offset_seconds) {
  CivilTime c;
  const int64_t local = seconds + offset_seconds;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  // Floor division keeps this within 0 to 86399 before 1970 as well: for second -1 the day is -1
  // and sod is 86399, that is 23:59:59.
  const int64_t sod = local - days * kSecondsPerDay;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanosecond = nanosecond;
  c.offset_seconds = offset_seconds;
  return c;
}

void AppendDigits(std::string& out, int64_t value, int width) {
  char buf[24];
  int n = 0;
  // Negating in unsigned arithmetic stays defined for INT64_MIN, whose magnitude no int64_t holds.
  // Digits are collected last first and emitted in reverse after the padding; a minus sign does
  // not count toward the width.
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

enum class Fraction { kNone, kMillis, kTrimmedNanos };

std::string FormatCivil(const CivilTime& c, Fraction fraction) {
  std::string out;
  out.reserve(40);
  AppendDigits(out, c.year, 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
  if (fraction == Fraction::kMillis) {
    out.push_back('.');
    AppendDigits(out, c.nanosecond / 1'000'000, 3);
  } else if (fraction == Fraction::kTrimmedNanos && c.nanosecond != 0) {
    int digits = 9;
    int ns = c.nanosecond;
    // Ends because the value is non-zero here. The digit count shrinks along with the value so
    // that leading zeros survive: 1'000'000 becomes 1 with width 3, printed as .001.
    while (ns % 10 == 0) {
      ns /= 10;
      --digits;
    }
    out.push_back('.');
    AppendDigits(out, ns, digits);
  }
  if (c.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // Offsets print as hours and minutes; seconds of historical zones are dropped.
    int offset_minutes = c.offset_seconds / 60;
    out.push_back(offset_minutes < 0 ? '-' : '+');
    // The sign is already printed; / and % on a negative count would each yield a negative part.
    // So -270 minutes prints as -04:30.
    if (offset_minutes < 0) offset_minutes = -offset_minutes;
    AppendDigits(out, offset_minutes / 60, 2);
    out.push_back(':');
    AppendDigits(out, offset_minutes % 60, 2);
  }
  return out;
}

// Parser helpers over the text; each returns false when the input does not match.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Needs exactly `count` digits and moves the position only on success; after a failure `value`
  // may hold a partial number.
  bool Digits(int count, int64_t& value) {
    if (pos_ + count > text_.size()) return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
      const char ch = text_[pos_ + i];
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + (ch - '0');
    }
    pos_ += count;
    return true;
  }
  // A `b` of '\0' means there is no alternative character.
  bool Char(char a, char b = '\0') {
    if (pos_ >= text_.size()) return false;
    const char ch = text_[pos_];
    if (ch != a && (b == '\0' || ch != b)) return false;
    ++pos_;
    return true;
  }
  bool Peek(char ch) const { return pos_ < text_.size() && text_[pos_] == ch; }
  bool AtDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Does no bounds check: callers test with Peek or AtDigit first.
  char Next() { return text_[pos_++]; }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

Error ParseError(std::string_view text, std::string_view reason) {
  return Errorf("parse time {}: {}", Quote(text), reason);
}

// The local zone's offset east of UTC at `seconds`. localtime_r uses the zone
// loaded by the last tzset, and tzset re-reads TZ and stats the zone file each
// time, which is most of the cost of a local format. So the zone is reloaded
// at once when TZ changes, and otherwise at most once a second, which is how
// soon a changed /etc/localtime shows.
int LocalOffset(int64_t seconds) {
  struct ZoneState {
    std::mutex mu;
    bool loaded = false;
    bool tz_set = false;
    std::string tz;
    std::chrono::steady_clock::time_point next_reload;
  };
  static auto* state = new ZoneState();  // never destroyed: logging runs during exit
  {
    std::lock_guard lock(state->mu);
    const char* tz = std::getenv("TZ");
    const auto now = std::chrono::steady_clock::now();
    // An unset TZ and an empty one count as different, and the null check keeps a null pointer out
    // of the string comparison.
    const bool tz_changed = (tz != nullptr) != state->tz_set || (tz != nullptr && state->tz != tz);
    if (!state->loaded || tz_changed || now >= state->next_reload) {
      tzset();
      state->loaded = true;
      state->tz_set = tz != nullptr;
      state->tz = tz != nullptr ? tz : "";
      state->next_reload = now + std::chrono::seconds(1);
    }
  }
  const time_t tt = static_cast<time_t>(seconds);
  struct tm tm_local {};
  // The offset depends on the instant and not just on the zone, so summer time is resolved here
  // for `seconds`. A failed conversion falls back to UTC.
  if (localtime_r(&tt, &tm_local) == nullptr) return 0;
  return static_cast<int>(tm_local.tm_gmtoff);
}

}  // namespace

Time Now() { return std::chrono::system_clock::now(); }

int64_t UnixSeconds(Time t) {
  // Without this the zero time would floor to -9'223'372'037, the second that holds INT64_MIN
  // nanoseconds, and lose its calendar meaning.
  if (IsZero(t)) return kZeroUnixSeconds;
  return FloorDiv(Nanos(t), kNanosPerSecond);
}

int64_t UnixMillis(Time t) {
  if (IsZero(t)) return kZeroUnixSeconds * 1000;
  return FloorDiv(Nanos(t), 1'000'000);
}

int64_t UnixMicros(Time t) {
  if (IsZero(t)) return kZeroUnixSeconds * 1'000'000;
  return FloorDiv(Nanos(t), 1000);
}

int64_t UnixNanos(Time t) { return Nanos(t); }

namespace {

// Scales a Unix count to nanoseconds, saturating: below the range is the zero
// time, above it the largest time.
Time FromScaled(int64_t count, int64_t nanos_per_unit, int64_t zero_count) {
  if (count == zero_count) return kZeroTime;
  int64_t nanos = 0;
  // The unit is positive, so the sign of the count tells which end of the range was passed.
  if (__builtin_mul_overflow(count, nanos_per_unit, &nanos)) {
    return count < 0 ? kZeroTime : Time::max();
  }
  return Time(Time::duration(nanos));
}

}  // namespace

Time FromUnixSeconds(int64_t seconds) {
  return FromScaled(seconds, kNanosPerSecond, kZeroUnixSeconds);
}
Time FromUnixMillis(int64_t millis) {
  return FromScaled(millis, 1'000'000, kZeroUnixSeconds * 1000);
}
Time FromUnixMicros(int64_t micros) {
  return FromScaled(micros, 1000, kZeroUnixSeconds * 1'000'000);
}
Time FromUnixNanos(int64_t nanos) { return Time(Time::duration(nanos)); }

CivilTime ToCivil(Time t, bool local) {
  // Returns before an offset is looked up, so no zone can shift the zero time off 0001-01-01.
  if (IsZero(t)) return CivilTime{};
  const int64_t nanos = Nanos(t);
  const int64_t seconds = FloorDiv(nanos, kNanosPerSecond);
  const int nanosecond = static_cast<int>(nanos - seconds * kNanosPerSecond);
  return CivilFromUnix(seconds, nanosecond, local ? LocalOffset(seconds) : 0);
}

std::string FormatRFC3339Nano(Time t) {
  return FormatCivil(ToCivil(t, false), Fraction::kTrimmedNanos);
}

std::string FormatRFC3339(Time t) { return FormatCivil(ToCivil(t, false), Fraction::kNone); }

std::string FormatRFC3339MillisLocal(Time t) {
  return FormatCivil(ToCivil(t, true), Fraction::kMillis);
}

std::string FormatRFC3339Local(Time t) { return FormatCivil(ToCivil(t, true), Fraction::kNone); }

std::string FormatRFC3339NanoLocal(Time t) {
  return FormatCivil(ToCivil(t, true), Fraction::kTrimmedNanos);
}

Result<Time> ParseRFC3339(std::string_view text) {
  Scanner s(text);
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!s.Digits(4, year) || !s.Char('-') || !s.Digits(2, month) || !s.Char('-') ||
      !s.Digits(2, day) || !s.Char('T', 't') || !s.Digits(2, hour) || !s.Char(':') ||
      !s.Digits(2, minute) || !s.Char(':') || !s.Digits(2, second)) {
    return Fail(ParseError(text, "invalid syntax"));
  }
  int64_t nanosecond = 0;
  if (s.Char('.')) {
    if (!s.AtDigit()) return Fail(ParseError(text, "invalid syntax"));
    int digits = 0;
    while (s.AtDigit()) {
      const char ch = s.Next();
      // Digits past the ninth are still consumed, or the zone check below would meet them. The
      // loop after this one scales short fractions: .5 is read as 5 and becomes 500'000'000.
      if (digits < 9) nanosecond = nanosecond * 10 + (ch - '0');
      ++digits;
    }
    for (; digits < 9; ++digits) nanosecond *= 10;
  }
  int64_t offset = 0;
  if (!s.Char('Z', 'z')) {
    if (!s.Peek('+') && !s.Peek('-')) return Fail(ParseError(text, "invalid syntax"));
    const bool negative = s.Next() == '-';
    int64_t offset_hours = 0, offset_minutes = 0;
    if (!s.Digits(2, offset_hours) || !s.Char(':') || !s.Digits(2, offset_minutes)) {
      return Fail(ParseError(text, "invalid syntax"));
    }
    if (offset_hours > 23 || offset_minutes > 59) {
      return Fail(ParseError(text, "time zone offset out of range"));
    }
    offset = (offset_hours * 60 + offset_minutes) * 60;
    if (negative) offset = -offset;
  }
  if (!s.AtEnd()) return Fail(ParseError(text, "invalid syntax"));
  if (month < 1 || month > 12) return Fail(ParseError(text, "month out of range"));
  // The month check has to come first, since DaysInMonth uses the month as an array index.
  if (day < 1 || day > DaysInMonth(year, static_cast<int>(month))) {
    return Fail(ParseError(text, "day out of range"));
  }
  if (hour > 23) return Fail(ParseError(text, "hour out of range"));
  if (minute > 59) return Fail(ParseError(text, "minute out of range"));
  if (second > 59) return Fail(ParseError(text, "second out of range"));

  // Local time minus its offset is UTC: 12:00 at +02:00 becomes 10:00.
  const int64_t seconds =
      DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * kSecondsPerDay +
      hour * 3600 + minute * 60 + second - offset;
  // Compared after the offset is applied, and before the scaling, which would overflow for this
  // second.
  if (seconds == kZeroUnixSeconds && nanosecond == 0) return kZeroTime;
  int64_t nanos = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &nanos) ||
      __builtin_add_overflow(nanos, nanosecond, &nanos) || nanos == Nanos(kZeroTime)) {
    return Fail(ParseError(text, "time out of range"));
  }
  return Time(Time::duration(nanos));
}

}  // namespace quirn::base
