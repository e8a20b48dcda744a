/*
 * Turns coded timeline values into styled terminal text by scanning small constant tables of
 * value, text and colour. The four word formatters share one lookup that hands an unmatched value
 * back as it came, while the icon has its own loop because its fallback is a symbol. Durations
 * skip the tables and are cut down to whole minutes and hours. No function here keeps state
 * between calls.
 */
#include "pkg/tui/timeline_format.h"

#include <fmt/format.h>

#include <string_view>

#include "pkg/term/style.h"

namespace quirn::tui {
namespace {

struct Row {
  std::string_view value;
  std::string_view text;
  std::string_view colour;
};

// N is deduced from the array, so a table can grow without a separate count to keep in step.
template <size_t N>
std::string Lookup(const Row (&rows)[N], const std::string& value) {
  for (const Row& r : rows) {
    if (value == r.value) return term::Style().Foreground(r.colour).Render(r.text);
  }
  // An empty or unknown value ends here as plain text, with no escape codes around it.
  return value;
}

}  // namespace

// Knows "restore" but not "rename", the reverse of formatChangeType, so a rename gets the bullet
// here and a coloured word there.
std::string getChangeIcon(const std::string& change_type) {
  static constexpr Row kRows[] = {{"create", "+", "42"},
                                  {"delete", "-", "196"},
                                  {"modify", "~", "214"},
                                  {"restore", "⟲", "81"}};
  for (const Row& r : kRows) {
    if (change_type == r.value) return term::Style().Foreground(r.colour).Render(r.text);
  }
  return term::Style().Foreground("244").Render("•");
}

std::string formatChangeType(const std::string& change_type) {
  static constexpr Row kRows[] = {{"create", "Created", "42"},
                                  {"delete", "Deleted", "196"},
                                  {"modify", "Modified", "81"},
                                  {"rename", "Renamed", "214"}};
  return Lookup(kRows, change_type);
}

std::string formatSessionScope(const std::string& scope) {
  static constexpr Row kRows[] = {
      {"bugfix", "Bugfix", "214"}, {"feature", "Feature", "42"}, {"refactor", "Refactor", "81"}};
  return Lookup(kRows, scope);
}

std::string formatSnapshotTrigger(const std::string& trigger) {
  static constexpr Row kRows[] = {{"manual", "manual", "42"},
                                  {"time_elapsed", "time elapsed", "214"},
                                  {"change_threshold", "change threshold", "178"},
                                  {"session_boundary", "session boundary", "81"}};
  return Lookup(kRows, trigger);
}

std::string formatDigestStatus(const std::string& status) {
  static constexpr Row kRows[] = {
      {"draft", "draft", "214"}, {"finalized", "finalized", "42"}, {"archived", "archived", "244"}};
  return Lookup(kRows, status);
}

std::string formatTUIDuration(int64_t nanos) {
  constexpr int64_t kMinute = 60'000'000'000;
  // Tested before any division, so 59.9 s and negative values both stop here.
  if (nanos < kMinute) return "< 1m";
  const int64_t minutes = nanos / kMinute;
  if (minutes < 60) return fmt::format("{}m", minutes);
  const int64_t hours = minutes / 60;
  // Seconds are dropped, not rounded: 61 min 30 s gives 61 minutes, then 1 hour and rest 1, "1h
  // 1m". Hours don't roll over into days.
  const int64_t rest = minutes % 60;
  return rest != 0 ? fmt::format("{}h {}m", hours, rest) : fmt::format("{}h", hours);
}

}  // namespace quirn::tui
