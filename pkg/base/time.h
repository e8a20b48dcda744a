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

// Conversions. The zero time converts to the Unix value of 0001-01-01T00:00:00Z
// and back, so it survives a round trip through a stored integer.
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

// Parses RFC 3339 with optional fractional seconds (up to nine digits) and
// "Z" or a numeric offset. Errors read "parse time <quoted text>: <reason>".
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace quirn::base
