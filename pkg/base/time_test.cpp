/*
 * Pins the conversions down with tables of literal instants and the text or counts expected for
 * them, in both directions. Inputs are mostly nanosecond counts, which name an instant exactly,
 * and several sit just below the epoch, where truncating and flooring give different answers.
 * Tests that depend on a particular local zone set TZ through ScopedTimeZone. The environment
 * belongs to the whole process, so such tests must not run beside threads that read or change it.
 */
#include "pkg/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace quirn::base {
namespace {

using std::chrono::nanoseconds;

Time At(int64_t unix_nanos) { return FromUnixNanos(unix_nanos); }

// Sets TZ for the lifetime of the object and restores the previous value.
class ScopedTimeZone {
 public:
  // Copies the old value before setenv, which may overwrite the storage getenv points into. No
  // tzset is needed, because LocalOffset compares TZ with the value it last loaded.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
  }
  ~ScopedTimeZone() {
    // A TZ that was unset has to be unset again; an empty string would be a different setting.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeTest, FormatRFC3339NanoTrimsTrailingZeros) {
  struct Case {
    int64_t unix_nanos;
    const char* want;
  };
  // 1'714'557'600 seconds is 2024-05-01T10:00:00Z, and the nine digits after it are the fraction:
  // 120'000'000 loses seven zeros and prints .12, while a lone 1 keeps its eight leading zeros.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'714'557'600'000'000'000, "2024-05-01T10:00:00Z"},
      {1'714'557'600'500'000'000, "2024-05-01T10:00:00.5Z"},
      {1'714'557'600'120'000'000, "2024-05-01T10:00:00.12Z"},
      {1'714'557'600'000'000'001, "2024-05-01T10:00:00.000000001Z"},
      {1'714'557'600'123'456'789, "2024-05-01T10:00:00.123456789Z"},
      {1'709'164'800'000'000'000, "2024-02-29T00:00:00Z"},
      // Before the epoch the fraction still counts forward from the second.
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'500'000'000, "1969-12-31T23:59:58.5Z"},
      {-2'208'988'800'000'000'000, "1900-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(At(c.unix_nanos)), c.want) << c.unix_nanos;
  }
}

TEST(TimeTest, FormatRFC3339DropsFraction) {
  EXPECT_EQ(FormatRFC3339(At(1'714'557'600'999'000'000)), "2024-05-01T10:00:00Z");
  // Dropping the fraction keeps the floored second: one nanosecond before the epoch lies in second
  // -1, not in second 0.
  EXPECT_EQ(FormatRFC3339(At(-1)), "1969-12-31T23:59:59Z");
}

TEST(TimeTest, ZeroTimeIsDistinctFromEpoch) {
  EXPECT_NE(kZeroTime, At(0));
  EXPECT_TRUE(IsZero(kZeroTime));
  EXPECT_FALSE(IsZero(At(0)));
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
  // The local forms give the same text in whatever zone the test machine uses, so no TZ is set
  // here.
  EXPECT_EQ(FormatRFC3339Local(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339MillisLocal(kZeroTime), "0001-01-01T00:00:00.000Z");

  // Accepted although year 1 is far outside the nanosecond range, because the parser recognises
  // this second before it scales.
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_TRUE(IsZero(*parsed));
  // The same instant written with an offset is the zero time too.
  parsed = ParseRFC3339("0001-01-01T02:00:00+02:00");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_TRUE(IsZero(*parsed));
}

TEST(TimeTest, ZeroTimeSurvivesUnixRoundTrips) {
  EXPECT_EQ(UnixSeconds(kZeroTime), -62'135'596'800);
  EXPECT_EQ(UnixMillis(kZeroTime), -62'135'596'800'000);
  EXPECT_EQ(UnixMicros(kZeroTime), -62'135'596'800'000'000);
  // -62'135'596'800 seconds expressed in nanoseconds would not fit in 64 bits, so this conversion
  // gives the raw minimum and not the calendar value.
  EXPECT_EQ(UnixNanos(kZeroTime), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(IsZero(FromUnixSeconds(UnixSeconds(kZeroTime))));
  EXPECT_TRUE(IsZero(FromUnixMillis(UnixMillis(kZeroTime))));
  EXPECT_TRUE(IsZero(FromUnixMicros(UnixMicros(kZeroTime))));
  EXPECT_TRUE(IsZero(FromUnixNanos(UnixNanos(kZeroTime))));
  // The epoch is an ordinary time.
  EXPECT_EQ(UnixMicros(FromUnixMicros(0)), 0);
  EXPECT_FALSE(IsZero(FromUnixSeconds(0)));
}

TEST(TimeTest, UnixConversionsFloorBeforeEpoch) {
  struct Case {
    int64_t unix_nanos;
    int64_t seconds, millis, micros;
  };
  // -1'500'000 ns shows the floor in each unit: -0.0015 s becomes -1, -1.5 ms becomes -2, and
  // -1500 microseconds is exact. -1'000'000'000 is a whole second and must not drop to -2.
  const Case cases[] = {
      {0, 0, 0, 0},
      {1'999'999'999, 1, 1999, 1'999'999},
      {-1, -1, -1, -1},
      {-1'000'000'000, -1, -1000, -1'000'000},
      {-1'000'000'001, -2, -1001, -1'000'001},
      {-1'500'000, -1, -2, -1500},
  };
  for (const Case& c : cases) {
    const Time t = At(c.unix_nanos);
    EXPECT_EQ(UnixSeconds(t), c.seconds) << c.unix_nanos;
    EXPECT_EQ(UnixMillis(t), c.millis) << c.unix_nanos;
    EXPECT_EQ(UnixMicros(t), c.micros) << c.unix_nanos;
    EXPECT_EQ(UnixNanos(t), c.unix_nanos);
  }
  EXPECT_EQ(UnixNanos(FromUnixSeconds(-2)), -2'000'000'000);
  EXPECT_EQ(UnixNanos(FromUnixMillis(-1500)), -1'500'000'000);
  EXPECT_EQ(UnixNanos(FromUnixMicros(1'714'557'600'123'456)), 1'714'557'600'123'456'000);
}

TEST(TimeTest, FromUnixSaturatesOutsideRange) {
  EXPECT_EQ(FromUnixSeconds(std::numeric_limits<int64_t>::max()), Time::max());
  // This is earlier than year 1, so it does not match the zero time's own count and reaches the
  // zero time by overflowing.
  EXPECT_TRUE(IsZero(FromUnixSeconds(-100'000'000'000)));
  EXPECT_EQ(FromUnixMicros(std::numeric_limits<int64_t>::max()), Time::max());
}

TEST(TimeTest, FormatRFC3339MillisLocalUsesZoneFromEnvironment) {
  const Time t = At(1'714'557'600'123'456'789);  // 2024-05-01T10:00:00.123456789Z
  struct Case {
    const char* tz;
    const char* want_millis;
    const char* want_seconds;
    const char* want_nanos;
  };
  // POSIX offsets count west of UTC, the reverse of RFC 3339: CET-1 is +01:00, and summer time
  // adds an hour, giving +02:00 in May. EST5EDT likewise goes from -05:00 to -04:00.
  const Case cases[] = {
      // POSIX zone strings, so that the test needs no zone database.
      {"UTC0", "2024-05-01T10:00:00.123Z", "2024-05-01T10:00:00Z",
       "2024-05-01T10:00:00.123456789Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-01T12:00:00.123+02:00", "2024-05-01T12:00:00+02:00",
       "2024-05-01T12:00:00.123456789+02:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-05-01T06:00:00.123-04:00", "2024-05-01T06:00:00-04:00",
       "2024-05-01T06:00:00.123456789-04:00"},
      {"IST-5:30", "2024-05-01T15:30:00.123+05:30", "2024-05-01T15:30:00+05:30",
       "2024-05-01T15:30:00.123456789+05:30"},
  };
  for (const Case& c : cases) {
    // Passes follow each other at once, so the changed TZ has to take effect without waiting for
    // the one-second reload interval.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatRFC3339MillisLocal(t), c.want_millis) << c.tz;
    EXPECT_EQ(FormatRFC3339Local(t), c.want_seconds) << c.tz;
    EXPECT_EQ(FormatRFC3339NanoLocal(t), c.want_nanos) << c.tz;
  }
  {
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Trailing zeros of the fraction are dropped, a whole second has none.
    EXPECT_EQ(FormatRFC3339NanoLocal(At(1'714'557'600'120'000'000)),
              "2024-05-01T12:00:00.12+02:00");
    EXPECT_EQ(FormatRFC3339NanoLocal(At(1'714'557'600'000'000'000)), "2024-05-01T12:00:00+02:00");
    EXPECT_EQ(FormatRFC3339NanoLocal(kZeroTime), "0001-01-01T00:00:00Z");
  }
  {
    // The offset belongs to the instant: winter and summer time of one zone,
    // one right after the other and on both sides of the change.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatRFC3339Local(At(1'705'312'800'000'000'000)), "2024-01-15T11:00:00+01:00");
    EXPECT_EQ(FormatRFC3339Local(t), "2024-05-01T12:00:00+02:00");
    // The change falls at 01:00 UTC: 1'711'846'799 is 00:59:59Z and still prints with +01:00,
    // while one second later the local clock skips from 02:00 to 03:00.
    EXPECT_EQ(FormatRFC3339Local(At(1'711'846'799'000'000'000)), "2024-03-31T01:59:59+01:00");
    EXPECT_EQ(FormatRFC3339Local(At(1'711'846'800'000'000'000)), "2024-03-31T03:00:00+02:00");
  }
  ScopedTimeZone zone("UTC0");
  // A local form still prints Z for a zero offset, and 999'999'999 ns is cut to .999, not rounded
  // up into 1970.
  EXPECT_EQ(FormatRFC3339MillisLocal(At(-1)), "1969-12-31T23:59:59.999Z");
}

TEST(TimeTest, ToCivilBreaksDownFields) {
  // +5 in a POSIX string means five hours west, so 10:00 UTC reads 05:00 and offset_seconds is
  // negative.
  ScopedTimeZone zone("XYZ+5");
  const CivilTime c = ToCivil(At(1'714'557'600'000'000'042), true);
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 5);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 5);
  EXPECT_EQ(c.minute, 0);
  EXPECT_EQ(c.second, 0);
  EXPECT_EQ(c.nanosecond, 42);
  EXPECT_EQ(c.offset_seconds, -5 * 3600);
  // With `local` false the zone set above plays no part.
  EXPECT_EQ(ToCivil(At(1'714'557'600'000'000'042), false).hour, 10);
}

TEST(TimeTest, ParseRFC3339Accepts) {
  struct Case {
    const char* text;
    int64_t unix_nanos;
  };
  // The offset is subtracted to reach UTC: 05:30:00.25 at -04:30 is 10:00:00.25Z. 2000 has a
  // February 29 because 400 divides it, although 100 does too.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", 1'714'557'600'000'000'000},
      {"2024-05-01t10:00:00z", 1'714'557'600'000'000'000},
      {"2024-05-01T10:00:00.5Z", 1'714'557'600'500'000'000},
      {"2024-05-01T10:00:00.123456789Z", 1'714'557'600'123'456'789},
      {"2024-05-01T10:00:00.000000001Z", 1'714'557'600'000'000'001},
      // Digits past nanoseconds are dropped, not rounded.
      {"2024-05-01T10:00:00.1234567899Z", 1'714'557'600'123'456'789},
      {"2024-05-01T12:00:00+02:00", 1'714'557'600'000'000'000},
      {"2024-05-01T05:30:00.25-04:30", 1'714'557'600'250'000'000},
      {"2024-05-01T10:00:00+00:00", 1'714'557'600'000'000'000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000'000'000},
      {"2000-02-29T00:00:00Z", 951'782'400'000'000'000},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(UnixNanos(*t), c.unix_nanos) << c.text;
  }
}

TEST(TimeTest, ParseRFC3339Rejects) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A two-digit year fails on the '-' among its first four characters. February 2023 and April
  // fail on the length of the month, while 1500 and 9999 are well formed and fail only when scaled
  // to nanoseconds. The last case holds a line break, which the message shows escaped.
  const Case cases[] = {
      {"", "parse time \"\": invalid syntax"},
      {"2024-05-01", "parse time \"2024-05-01\": invalid syntax"},
      {"2024-05-01 10:00:00Z", "parse time \"2024-05-01 10:00:00Z\": invalid syntax"},
      {"2024-05-01T10:00:00", "parse time \"2024-05-01T10:00:00\": invalid syntax"},
      {"2024-05-01T10:00:00.Z", "parse time \"2024-05-01T10:00:00.Z\": invalid syntax"},
      {"2024-05-01T10:00:00+0200", "parse time \"2024-05-01T10:00:00+0200\": invalid syntax"},
      {"2024-05-01T10:00:00Zjunk", "parse time \"2024-05-01T10:00:00Zjunk\": invalid syntax"},
      {"24-05-01T10:00:00Z", "parse time \"24-05-01T10:00:00Z\": invalid syntax"},
      {"2024-13-01T10:00:00Z", "parse time \"2024-13-01T10:00:00Z\": month out of range"},
      {"2023-02-29T10:00:00Z", "parse time \"2023-02-29T10:00:00Z\": day out of range"},
      {"2024-04-31T10:00:00Z", "parse time \"2024-04-31T10:00:00Z\": day out of range"},
      {"2024-05-01T24:00:00Z", "parse time \"2024-05-01T24:00:00Z\": hour out of range"},
      {"2024-05-01T10:60:00Z", "parse time \"2024-05-01T10:60:00Z\": minute out of range"},
      {"2024-05-01T10:00:60Z", "parse time \"2024-05-01T10:00:60Z\": second out of range"},
      {"2024-05-01T10:00:00+24:00",
       "parse time \"2024-05-01T10:00:00+24:00\": time zone offset out of range"},
      {"1500-01-01T00:00:00Z", "parse time \"1500-01-01T00:00:00Z\": time out of range"},
      {"9999-01-01T00:00:00Z", "parse time \"9999-01-01T00:00:00Z\": time out of range"},
      {"2024-05-01T10:00:00\nZ", "parse time \"2024-05-01T10:00:00\\nZ\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    // Compares the whole message, so both the quoting and the reason are fixed by the test.
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(TimeTest, FormatParseRoundTrip) {
  // The negative large value floors to a fraction of .999999999. The last one ends in 10 ns and
  // prints as .00000001, so it comes back intact only if the leading zeros are written and
  // counted.
  for (int64_t nanos : {int64_t{0}, int64_t{-1}, int64_t{1'714'557'600'123'456'789},
                        int64_t{-5'000'000'000'000'000'001}, int64_t{7'000'000'000'000'000'010}}) {
    auto t = ParseRFC3339(FormatRFC3339Nano(At(nanos)));
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(UnixNanos(*t), nanos);
  }
}

}  // namespace
}  // namespace quirn::base
