// The decision timeline screen's text: the title with its mode and
// indicators, the filter line, a window of entries around the selection,
// the counts and the key hints of the mode.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/term/layout.h"
#include "pkg/term/sanitize.h"
#include "pkg/term/style.h"
#include "pkg/tui/ask.h"
#include "pkg/tui/format.h"
#include "pkg/tui/timeline.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

using client::TimelineEntry;
using term::Style;

const Style kTitle = Style().Bold().Foreground("42").Padding(1, 2);
const Style kCounts = Style().Foreground("244").Italic();
const Style kFailure = Style().Foreground("196").Italic();
const Style kNotice = Style().Foreground("214");
const Style kLabel = Style().Foreground("244").Bold().Width(12);
const Style kHint = Style().Foreground("252");
const Style kFinalize = Style().Foreground("42");
const Style kArchive = Style().Foreground("208");
const Style kReopen = Style().Foreground("226");

std::string HintLine(std::string_view label, std::string_view text) {
  return "  " + kLabel.Render(label) + " " + kHint.Render(text);
}

std::string ShortID(const std::string& id) { return ui::CutText(ui::RecordedCell(id), 8, 8, ""); }

std::string SelectionTitle(const TimelineModel& t) {
  std::vector<std::string> parts;
  const std::string& from = t.selectedBaselineSnapshotID;
  const std::string& to = t.selectedCurrentSnapshotID;
  if (!from.empty() && !to.empty()) {
    parts.push_back(fmt::format("Range: {} → {}", ShortID(from), ShortID(to)));
  } else if (!from.empty()) {
    parts.push_back(fmt::format("FROM: {} (select TO)", ShortID(from)));
  } else if (!to.empty()) {
    parts.push_back(fmt::format("TO: {} (select FROM)", ShortID(to)));
  }
  if (!t.selectedSessionIDs.empty()) {
    parts.push_back(fmt::format("{} session(s)", t.selectedSessionIDs.size()));
  }
  if (parts.empty()) return "Selection Mode: Select snapshots for range or sessions";
  std::string joined = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) joined += " • " + parts[i];
  return "Selection Mode: " + joined;
}

std::string Title(const TimelineModel& t, int pulseFrame) {
  std::string title;
  if (t.filterMode) {
    title = "Decision Timeline - Filter Mode";
  } else if (t.digestSelectionMode) {
    title = SelectionTitle(t);
  } else if (!t.focusDigestID.empty()) {
    title = "Decision Timeline - Digest Focus";
  } else if (!t.filterValue.empty()) {
    title = fmt::format("Decision Timeline - Filtered: '{}'", ui::RecordedCell(t.filterValue));
  } else {
    title = "Decision Timeline";
  }
  if (t.showSnapshots) title += " [📸]";
  // A negative frame shows the first glyph rather than counting back.
  title += refreshGlyph(t.autoRefresh, t.refreshError.has_value(), t.refreshing,
                        pulseFrame % 4 < 0 ? 0 : pulseFrame);
  return title;
}

// The digest keys, with the status changes the selected digest allows in
// their own colours.
std::string DigestActions(const TimelineEntry* selected) {
  std::string text = "d Focus  •  c Select Mode  •  D Create";
  if (selected != nullptr && selected->Type == "digest") {
    const std::string& status = selected->DigestStatus;
    if (status == "draft") {
      text += "  •  " + kFinalize.Render("f Finalize");
    } else if (status == "finalized") {
      text += "  •  " + kArchive.Render("a Archive") + "  •  " + kReopen.Render("o Reopen");
    } else if (status == "archived") {
      text += "  •  " + kReopen.Render("o Reopen");
    }
  }
  return text;
}

}  // namespace

std::string TimelineModel::ViewWithPulse(int pulseFrame) const {
  std::string out = kTitle.Render(Title(*this, pulseFrame));
  if (filterMode) {
    out += "\n" + filterInput.View() + "\n\n";
  } else {
    out += "\n\n";
  }

  // The filtered list as getFilteredEntries has it, but pointing into
  // `entries`: a frame is drawn per key press, and copying every session
  // with its nested exchanges would cost more than drawing the window.
  std::vector<const TimelineEntry*> list;
  list.reserve(entries.size());
  const std::string needle = lowerText(filterValue);
  for (const TimelineEntry& e : entries) {
    if (needle.empty() || timelineEntryMatches(e, needle)) list.push_back(&e);
  }
  const int n = static_cast<int>(list.size());

  std::string help;
  if (filterMode) {
    help = "  " + kHint.Render("Type to filter • esc to cancel • enter to apply");
  } else if (digestSelectionMode) {
    help = HintLine("Range:", "space on 📸 Snapshot to select FROM/TO range") + "\n" +
           HintLine("Sessions:", "space on Session to toggle (legacy mode)") + "\n" +
           HintLine("Actions:", "D Create Digest  •  c Exit Mode  •  b/esc Back  •  q Quit");
  } else if (!focusDigestID.empty()) {
    help = HintLine("Focus Mode:", "↑/↓ Move  •  enter Expand  •  d Unfocus  •  b/esc Back") +
           "\n" + HintLine("Actions:", "e View Details  •  s Sort  •  / Filter");
  } else {
    const TimelineEntry* selected =
        selectedIdx >= 0 && selectedIdx < n ? list[static_cast<size_t>(selectedIdx)] : nullptr;
    help = HintLine("Navigation:", "↑/↓ Move  •  enter/space Expand  •  b/esc Back  •  q Quit") +
           "\n" + HintLine("Actions:", "e View Details  •  s Sort  •  / Filter  •  n Snapshots") +
           "\n" + HintLine("Digest:", DigestActions(selected)) + "\n" +
           HintLine("Refresh:", "r Toggle  •  R Now");
  }

  // Cards and summaries come from an LLM: the daemon's notice when it has
  // none, else, without any summary, how to give it one.
  const bool summarised = std::any_of(entries.begin(), entries.end(), [](const TimelineEntry& e) {
    return e.Type == "session" && e.SessionEnrichment.has_value();
  });
  std::string no_summaries;
  if (!llmNotice.empty() || !summarised) {
    const Style& style = llmNotice.empty() ? kCounts : kNotice;
    const std::string text = wrapText(
        llmNotice.empty() ? "No session summaries. " + std::string(kLLMHint) + "." : llmNotice,
        std::max(width - 4, 20));
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      no_summaries += style.Render("  " + text.substr(start, nl - start)) + "\n";
    }
    no_summaries += style.Render("  " + text.substr(start));
  }
  if (n == 0) {
    out += "No timeline entries found\n";
    if (!llmNotice.empty()) out += no_summaries + "\n";
  } else {
    // An entry takes several lines (an expanded session many more), so the
    // window holds as many whole entries around the selection as fit in the
    // lines the rest of the frame leaves: the selection and the key hints
    // stay on the screen however long the list is.
    const int fixed =
        static_cast<int>(std::count(out.begin(), out.end(), '\n')) + 3 + (refreshError ? 1 : 0) +
        (no_summaries.empty() ? 0 : term::Height(no_summaries)) + term::Height(help) + 1;
    const int budget = std::max(height - fixed, 5);
    const int anchor = selectedIdx < 0 ? 0 : std::min(selectedIdx, n - 1);
    std::vector<std::string> drawn(static_cast<size_t>(n));
    const auto draw = [&](int j) -> const std::string& {
      std::string& text = drawn[static_cast<size_t>(j)];
      if (text.empty()) {
        text = renderEntry(*list[static_cast<size_t>(j)], j == selectedIdx, j == expandedIdx,
                           j == n - 1);
      }
      return text;
    };
    int start = anchor, end = anchor + 1;
    int used = term::Height(draw(anchor));
    for (bool grew = true; grew;) {
      grew = false;
      if (end < n && used + term::Height(draw(end)) <= budget) {
        used += term::Height(draw(end++));
        grew = true;
      }
      if (start > 0 && used + term::Height(draw(start - 1)) <= budget) {
        used += term::Height(draw(--start));
        grew = true;
      }
    }
    for (int j = start; j < end; ++j) {
      out += draw(j);
      out += '\n';
    }
    out += '\n';
    std::string counts = fmt::format("  {} entries • Sorted: {}", n,
                                     sortAscending ? "oldest first" : "newest first");
    if (start > 0 || end < n) counts += fmt::format(" (showing {}-{})", start + 1, end);
    if (!base::IsZero(lastRefresh)) counts += " • Updated " + formatRefreshAge(lastRefresh, *clock);
    out += kCounts.Render(counts);
    if (refreshError) {
      out += "\n" + kFailure.Render("  Last refresh failed: " +
                                    term::SanitizeForTerminal(refreshError->message()));
    }
    if (!no_summaries.empty()) out += "\n" + no_summaries;
  }
  out += "\n\n";
  out += help;
  return out;
}

}  // namespace quirn::tui
