/*
 * Lays out text for the terminal and words the age of a moment. Widths are measured in one place,
 * DisplayWidth, which Pad and Center share, so coloured and plain text line up alike. Relative
 * times are picked from rising bands of elapsed time, not by calendar days, and the local time
 * zone matters only from 24 hours on.
 */
#include <time.h>

#include <chrono>

#include "pkg/ui/ui.h"

namespace quirn::ui {
namespace {

// "3:04 PM" of the moment in the local zone.
std::string ClockTime(const struct tm& t) {
  int hour = t.tm_hour % 12;
  // Hour 0 becomes 12 AM and hour 12 becomes 12 PM; 13 is 1 PM.
  if (hour == 0) hour = 12;
  return fmt::format("{}:{:02d} {}", hour, t.tm_min, t.tm_hour < 12 ? "AM" : "PM");
}

struct tm LocalTime(base::Time time) {
  // Floor drops the fraction downwards before 1970 too, where truncation would round up to the
  // next second.
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  struct tm t {};
  localtime_r(&secs, &t);
  return t;
}

}  // namespace

std::string HorizontalLine(int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += "─";
  return out;
}

std::string SectionHeader(std::string_view title, std::string_view icon) {
  if (icon.empty()) return fmt::format("\n{}\n", BoldText(title));
  return fmt::format("\n{} {}\n", icon, BoldText(title));
}

std::string NextSteps(const std::vector<std::string>& hints) {
  if (hints.empty()) return "";
  std::string out = fmt::format("\n{}\n", Muted("Next steps:"));
  for (const std::string& hint : hints) out += fmt::format("  {} {}\n", kIconArrow, hint);
  out.pop_back();
  return out;
}

std::string StripANSI(std::string_view text) { return log::StripColourCodes(text); }

size_t DisplayWidth(std::string_view text) {
  size_t n = 0;
  for (char c : StripANSI(text)) {
    // Bytes of the form 10xxxxxx continue a character. Code points are counted, not columns:
    // kIconWarning is two of them.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Pad(std::string_view text, size_t width) {
  std::string out(text);
  const size_t n = DisplayWidth(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string Center(std::string_view text, size_t width) {
  const size_t n = DisplayWidth(text);
  if (n >= width) return std::string(text);
  // Width 7 and two characters give 2 blanks in front and 3 behind.
  const size_t left = (width - n) / 2;
  std::string out(left, ' ');
  out += text;
  out.append(width - n - left, ' ');
  return out;
}

std::string Indent(std::string_view text, size_t count) {
  std::string out;
  const std::string blanks(count, ' ');
  for (;;) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A text that ends in a newline leaves an empty last line here, which gets no blanks, so the
    // ending stays as it was.
    if (!line.empty()) out += blanks;
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string FormatRelativeTime(base::Time time, base::Time now) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto d = now - time;
  // A time after now gives a negative d and also ends here.
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) {
    const auto m = std::chrono::duration_cast<minutes>(d).count();
    return m == 1 ? "1 minute ago" : fmt::format("{} minutes ago", m);
  }
  const auto h = std::chrono::duration_cast<hours>(d).count();
  if (d < hours(24)) return h == 1 ? "1 hour ago" : fmt::format("{} hours ago", h);
  const struct tm t = LocalTime(time);
  if (d < hours(48)) return "Yesterday at " + ClockTime(t);
  if (d >= hours(24 * 7)) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{} {}, {} {}", kMonths[t.tm_mon], t.tm_mday, t.tm_year + 1900,
                       ClockTime(t));
  }
  // Here h runs from 48 to 167, so the result is 2 to 6 and needs no singular.
  return fmt::format("{} days ago", h / 24);
}

std::string FormatRelativeTime(base::Time time) {
  return FormatRelativeTime(time, std::chrono::system_clock::now());
}

}  // namespace quirn::ui
