/*
 * Turns RFC 3339 text into a Timestamp and back into two text forms. A parsed time holds the
 * instant and, separately, the offset it was written with, so comparing instants needs no zone.
 * Both formatters go through Civil, which applies that offset, and differ in how they then write
 * the zone.
 */
#include "pkg/web/timestamp.h"

#include <fmt/format.h>

#include <cstdlib>

namespace quirn::web {
namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 0 for Sunday, from the civil date (Sakamoto's method).
int Weekday(int64_t y, int m, int d) {
  static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  if (m < 3) y -= 1;
  // For 2025-06-10: 2025 + 506 - 20 + 5 + 3 + 10 = 2529, and 2529 % 7 = 2, Tuesday.
  const int64_t w = (y + y / 4 - y / 100 + y / 400 + kOffsets[m - 1] + d) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

std::string Offset(int seconds, bool colon) {
  // The sign is taken before the division, so -1800 still gives "-00:30" although its hour part is
  // 0.
  const char sign = seconds < 0 ? '-' : '+';
  const int minutes = std::abs(seconds) / 60;
  return fmt::format("{}{:02}{}{:02}", sign, minutes / 60, colon ? ":" : "", minutes % 60);
}

}  // namespace

Result<Timestamp> ParseTimestamp(std::string_view text) {
  QUIRN_ASSIGN_OR_RETURN(const base::Time at, base::ParseRFC3339(text));
  Timestamp t{.At = at};
  const char last = text.empty() ? 'Z' : text.back();
  if (last != 'Z' && last != 'z' && text.size() >= 6) {
    // ParseRFC3339 accepted it, so the text ends in "+HH:MM" or "-HH:MM".
    const std::string_view zone = text.substr(text.size() - 6);
    const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800.
    t.OffsetSeconds = (hours * 60 + minutes) * 60 * (zone[0] == '-' ? -1 : 1);
    // Set for a numeric zero offset too: "+00:00" prints as "Z" in RFC 3339 but as "+0000" in RFC
    // 1123.
    t.UTC = false;
  }
  return t;
}

base::CivilTime Civil(const Timestamp& t) {
  if (t.IsZero()) return base::ToCivil(t.At, false);
  // The instant is moved by the offset first, so the plain conversion yields local fields; the
  // offset is then recorded beside them.
  base::CivilTime c = base::ToCivil(t.At + std::chrono::seconds(t.OffsetSeconds), false);
  c.offset_seconds = t.OffsetSeconds;
  return c;
}

std::string FormatRFC3339Nano(const Timestamp& t) {
  const base::CivilTime c = Civil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 ns becomes "050000000", then ".05". The
    // non-zero check above guarantees the trimming loop stops.
    std::string fraction = fmt::format("{:09}", c.nanosecond);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  out += c.offset_seconds == 0 ? "Z" : Offset(c.offset_seconds, true);
  return out;
}

std::string FormatRFC1123(const Timestamp& t) {
  const base::CivilTime c = Civil(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kWeekdays[Weekday(c.year, c.month, c.day)],
                     c.day, kMonths[c.month - 1], c.year, c.hour, c.minute, c.second,
                     t.UTC ? "UTC" : Offset(t.OffsetSeconds, false));
}

}  // namespace quirn::web
