// Time points and their conversions: Unix seconds and microseconds, RFC 3339.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::base {

using Time = std::chrono::system_clock::time_point;

// The zero time ("no time"), distinct from the Unix epoch. It formats as
// "0001-01-01T00:00:00Z" and that text parses back to it.
inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }

Time Now();

// Conversions, with floor semantics for times before 1970. The zero time
// converts to the Unix value of 0001-01-01T00:00:00Z and back, so it survives
// a round trip through a stored integer; in nanoseconds that value does not
// fit, so UnixNanos gives INT64_MIN for it (which FromUnixNanos maps back).
// Values beyond the representable range (about the years 1678 to 2261)
// saturate: earlier ones give the zero time, later ones Time::max().
int64_t UnixSeconds(Time t);
int64_t UnixMillis(Time t);
int64_t UnixMicros(Time t);
int64_t UnixNanos(Time t);
Time FromUnixSeconds(int64_t seconds);
Time FromUnixMillis(int64_t millis);
Time FromUnixMicros(int64_t micros);
Time FromUnixNanos(int64_t nanos);

// RFC 3339 in UTC with "Z" and up to nine fractional digits, trailing zeros
// (and a bare ".") dropped: "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z".
std::string FormatRFC3339Nano(Time t);
// RFC 3339 in UTC without fractional seconds.
std::string FormatRFC3339(Time t);
// RFC 3339 in the local zone with exactly three fractional digits and a
// numeric offset ("Z" when the offset is zero), as log lines carry.
std::string FormatRFC3339MillisLocal(Time t);
// RFC 3339 in the local zone with whole seconds and a numeric offset ("Z" when
// the offset is zero).
std::string FormatRFC3339Local(Time t);
// RFC 3339 in the local zone with the fraction's trailing zeros dropped (none
// when whole) and a numeric offset ("Z" when the offset is zero).
std::string FormatRFC3339NanoLocal(Time t);

// The zero time formats as "0001-01-01T00:00:00Z" in every form above (with
// ".000" in the millisecond form), whatever the local zone.

// Parses RFC 3339 with optional fractional seconds and "Z" or a numeric
// offset; "T" and "Z" may be lower case. Digits past the ninth fractional
// digit are dropped. Times outside the representable range (about the years
// 1678 to 2261) are an error, except 0001-01-01T00:00:00Z, the zero time.
// Errors read "parse time <quoted text>: <reason>".
Result<Time> ParseRFC3339(std::string_view text);

// A time broken into calendar fields, for callers that print their own forms.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int offset_seconds = 0;  // east of UTC
};
// The fields in UTC, or in the local zone when `local` is set: a changed TZ
// counts at once, a changed system zone file within a second.
// The zero time gives 0001-01-01 00:00:00 with offset 0.
CivilTime ToCivil(Time t, bool local);

}  // namespace quirn::base
