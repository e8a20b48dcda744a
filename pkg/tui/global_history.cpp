/*
 * Keeps and draws a browser over recorded file changes with two lists: the newest version of each
 * file, and the versions of one chosen file. BrowseModel edits its own state on a key and emits
 * messages when it needs data; the functions taking a Model turn those into client calls and put
 * the answers back. An answer carries its filter and offset, or its path, so one that no longer
 * fits what is shown can be dropped. The loadingMore and refreshing flags hold back repeated page
 * and refresh requests, so they must be cleared on success and failure alike.
 */
#include "pkg/tui/global_history.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/base/format.h"
#include "pkg/term/sanitize.h"
#include "pkg/term/style.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/format.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

using client::GlobalHistoryEntry;

constexpr int64_t kGlobalHistoryLimit = 50;

// Cut to its first `keep` bytes and "…" when longer than `longer_than`.
std::string CutEnd(std::string text, size_t longer_than, size_t keep) {
  if (text.size() <= longer_than) return text;
  return std::string(prefixBytes(text, keep)) + "…";
}

// "…" and its last `keep` bytes when longer than `longer_than`.
std::string CutStart(std::string text, size_t longer_than, size_t keep) {
  if (text.size() <= longer_than) return text;
  return "…" + std::string(suffixBytes(text, keep));
}

std::string Actor(const GlobalHistoryEntry& e) {
  if (!e.ActorUsername.empty() && !e.ActorHost.empty()) {
    return e.ActorUsername + "@" + e.ActorHost;
  }
  if (!e.ActorUsername.empty()) return e.ActorUsername;
  if (!e.ActorHost.empty()) return e.ActorHost;
  return "-";
}

// Takes the recorded change type as it stands, before it is cut for display. The styles are static
// because a reference to one is returned.
const term::Style& ChangeStyle(const std::string& change) {
  static const term::Style kCreate = term::Style().Foreground("42");
  static const term::Style kDelete = term::Style().Foreground("196");
  static const term::Style kModify = term::Style().Foreground("214");
  static const term::Style kRestore = term::Style().Foreground("81").Bold();
  static const term::Style kOther = term::Style().Foreground("252");
  if (change == "create") return kCreate;
  if (change == "delete") return kDelete;
  if (change == "modify") return kModify;
  if (change == "restore") return kRestore;
  return kOther;
}

const term::Style& AgentStyle(bool restore, const std::string& agent) {
  static const term::Style kRestore = term::Style().Foreground("81").Bold();
  static const term::Style kClaude = term::Style().Foreground("42");
  static const term::Style kManual = term::Style().Foreground("244");
  static const term::Style kOther = term::Style().Foreground("214");
  if (restore) return kRestore;
  if (agent == "claude" || agent == "claude-code") return kClaude;
  if (agent == "manual") return kManual;
  return kOther;
}

// A styled cell: the text in its colour, then blanks to `width` characters
// outside the colour.
std::string StyledCell(const term::Style& style, const std::string& text, size_t width) {
  // padCharacters adds blanks behind the text and leaves the text alone, so the part after
  // text.size() is blanks, or empty when the text already fills the width.
  const std::string padded = padCharacters(text, width);
  return style.Render(text) + padded.substr(text.size());
}

// The widths of the cells that give way on a narrow screen: the path
// takes its room first, the agent and actor what is left (0: left out).
struct Columns {
  // These full widths stand unless LayoutColumns shrinks agent and actor or sets both to 0; it
  // sets path in each of its branches.
  size_t agent = 16;
  size_t actor = 20;
  size_t path = 30;
};

std::string PathCell(const GlobalHistoryEntry& e) {
  // The restore mark is part of the cell, so LayoutColumns counts its four bytes with the path.
  std::string path = ui::RecordedCell(e.FilePath);
  if (e.ChangeType == "restore") path += " ⟲";
  return path;
}

// Tries the full layout first, which needs a width of 109: 37 fixed, 40 for agent and actor with
// their gaps, 2 more and a path of 30. Below that the longest path shown decides. At width 100
// there are 63 to share: a longest path of 20 leaves agent and actor at full width and gets 21,
// one of 30 shrinks them to 12 and 17, and one of 50 drops both and gets 63.
Columns LayoutColumns(int width, const std::vector<GlobalHistoryEntry>& shown) {
  // Marker, time, version and change with their gaps, and a margin.
  constexpr int kFixed = 2 + 14 + 2 + 5 + 2 + 8 + 4;
  constexpr int kFull = 2 + 16 + 2 + 20;
  Columns c;
  if (width - kFixed - kFull - 2 >= 30) {
    c.path = static_cast<size_t>(width - kFixed - kFull - 2);
    return c;
  }
  // The floor of 10 keeps the path column above zero on a very narrow screen, where Row subtracts
  // 1 from the unsigned width.
  const int room = std::max(width - kFixed, 10);
  int longest = 9;  // "File Path"
  for (const GlobalHistoryEntry& e : shown) {
    longest = std::max(longest, static_cast<int>(PathCell(e).size()));
  }
  const int path = std::min(longest, room);
  const int rest = room - path;
  c.path = static_cast<size_t>(path);
  if (rest >= kFull + 2) {
    c.path = static_cast<size_t>(room - kFull - 2);
  } else if (rest - 4 >= 14) {
    // Both shrink in the proportion of their full widths.
    c.agent = static_cast<size_t>((rest - 4) * 16 / 36);
    // Row subtracts up to 3 from these unsigned widths. The smallest pair that gets here is 6 and
    // 8, from 14 shared columns.
    c.actor = static_cast<size_t>(rest - 4) - c.agent;
  } else {
    c.agent = c.actor = 0;
    c.path = static_cast<size_t>(room);
  }
  return c;
}

std::string Row(const BrowseModel& b, const GlobalHistoryEntry& e, bool selected,
                const Columns& columns) {
  const size_t path_column = columns.path;
  const bool restore = e.ChangeType == "restore";
  const std::string time = padCharacters(formatRelativeTime(e.Timestamp, *b.clock), 14);
  const std::string version = padCharacters(fmt::format("v{}", e.Version), 5);
  // Cut to 7 bytes to leave a blank in the cell of 8; "restore" and "unknown" just fit. The copy
  // is made in the same expression because prefixBytes returns a view into a temporary string.
  const std::string change_text = std::string(
      prefixBytes(e.ChangeType.empty() ? "unknown" : ui::RecordedCell(e.ChangeType), 7));
  const std::string change = StyledCell(ChangeStyle(e.ChangeType), change_text, 8);
  // A restore shows the start of its exchange id where other rows show the agent; an empty agent
  // type reads as manual.
  std::string agent_text =
      restore ? "restore " + std::string(prefixBytes(ui::RecordedCell(e.ExchangeID), 8))
              : (e.AgentType.empty() ? "manual" : ui::RecordedCell(e.AgentType));
  std::string line = selected ? (b.browseMode == kVersionsMode ? "▸ " : "→ ") : "  ";
  line += fmt::format("{}  {}  {}  ", time, version, change);
  if (columns.agent > 0) {
    // A column of 16 takes 14 bytes as they are; a longer text becomes at most 13 bytes and the
    // mark, so blanks remain before the next column.
    agent_text = CutEnd(std::move(agent_text), columns.agent - 2, columns.agent - 3);
    line += StyledCell(AgentStyle(restore, agent_text), agent_text, columns.agent) + "  ";
    line += padCharacters(CutEnd(ui::RecordedCell(Actor(e)), columns.actor - 2, columns.actor - 3),
                          columns.actor) +
            "  ";
  }
  // Cut at the front, so the file name stays readable: a path over 30 bytes in a column of 30
  // keeps at most its last 29 behind the mark.
  line += padCharacters(CutStart(PathCell(e), path_column, path_column - 1), path_column);
  static const term::Style kSelectedVersion =
      term::Style().Bold().Background("236").Foreground("214");
  static const term::Style kSelectedLatest =
      term::Style().Bold().Background("236").Foreground("42");
  static const term::Style kOther = term::Style().Foreground("252");
  if (!selected) return kOther.Render(line);
  return (b.browseMode == kVersionsMode ? kSelectedVersion : kSelectedLatest).Render(line);
}

// 1522 as "1,522".
std::string GroupDigits(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  // Works from the right so that the positions still to come do not shift: "1234567" becomes
  // "1234,567", then "1,234,567". Three digits or fewer start at 0 or below and stay bare.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<size_t>(i), ",");
  }
  return n < 0 ? "-" + digits : digits;
}

std::string HelpLine(const char* label, const char* text) {
  static const term::Style kLabel = term::Style().Bold().Foreground("244").Width(12);
  static const term::Style kText = term::Style().Foreground("252");
  return "  " + kLabel.Render(label) + " " + kText.Render(text);
}

void OrderByVersion(std::vector<GlobalHistoryEntry>& list, bool ascending) {
  std::stable_sort(list.begin(), list.end(),
                   [ascending](const GlobalHistoryEntry& a, const GlobalHistoryEntry& b) {
                     return ascending ? a.Version < b.Version : a.Version > b.Version;
                   });
}

}  // namespace

BrowseModel NewBrowseModel(std::vector<GlobalHistoryEntry> entries, int width, int height,
                           const base::Clock* clock) {
  BrowseModel b;
  b.entries = std::move(entries);
  b.clock = clock != nullptr ? clock : &base::RealClock();
  b.filterInput.Placeholder = "Type to filter files...";
  b.filterInput.CharLimit = 100;
  b.SetDimensions(width, height);
  b.processEntries();
  return b;
}

void BrowseModel::SetDimensions(int w, int h) {
  width = w;
  height = h;
  filterInput.Width = std::max(w - 4, 0);
}

// Rebuilds the shown list from the loaded global entries. In the versions list this overwrites
// filteredEntries, so code that wants to keep the versions loaded for the file calls
// sortFileVersions instead.
void BrowseModel::processEntries() {
  if (browseMode == kVersionsMode) {
    processFileVersions();
  } else {
    processLatestEntries();
  }
}

void BrowseModel::processLatestEntries() {
  const std::string filter = lowerText(filterValue);
  std::vector<GlobalHistoryEntry> kept;
  // Folds the entries to one per path: the higher version wins, and at equal versions the later
  // time. The filter is applied here as well, so the list narrows at once while the answer for the
  // new filter is on its way.
  for (const GlobalHistoryEntry& e : entries) {
    if (!filter.empty() && lowerText(e.FilePath).find(filter) == std::string::npos) continue;
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const GlobalHistoryEntry& k) { return k.FilePath == e.FilePath; });
    if (it == kept.end()) {
      kept.push_back(e);
    } else if (e.Version > it->Version ||
               (e.Version == it->Version && e.Timestamp > it->Timestamp)) {
      *it = e;
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [asc = sortAscending](const GlobalHistoryEntry& a, const GlobalHistoryEntry& b) {
                     return asc ? a.Timestamp < b.Timestamp : a.Timestamp > b.Timestamp;
                   });
  latestEntries = std::move(kept);
  totalCount = static_cast<int>(latestEntries.size());
}

void BrowseModel::processFileVersions() {
  filteredEntries.clear();
  for (const GlobalHistoryEntry& e : entries) {
    if (e.FilePath == selectedFile) filteredEntries.push_back(e);
  }
  OrderByVersion(filteredEntries, sortAscending);
  totalCount = static_cast<int>(filteredEntries.size());
}

void BrowseModel::sortFileVersions() {
  OrderByVersion(filteredEntries, sortAscending);
  totalCount = static_cast<int>(filteredEntries.size());
}

void BrowseModel::SetFileVersions(const std::string& path,
                                  std::vector<GlobalHistoryEntry> versions) {
  // Going back to the latest list clears selectedFile, so an answer that arrives afterwards, or
  // one for a file left for another, is dropped here.
  if (path != selectedFile) return;
  loadingVersions = false;
  filteredEntries = std::move(versions);
  sortFileVersions();
}

std::optional<GlobalHistoryEntry> BrowseModel::SelectedItem() const {
  const auto& list = browseMode == kVersionsMode ? filteredEntries : latestEntries;
  if (selectedEntryIdx < 0 || selectedEntryIdx >= static_cast<int>(list.size())) {
    return std::nullopt;
  }
  return list[static_cast<size_t>(selectedEntryIdx)];
}

// Works on a copy and leaves this model as it is; the Model handlers below call update and change
// the shared browser in place.
std::pair<BrowseModel, Cmd> BrowseModel::Update(const Msg& msg) const {
  BrowseModel next = *this;
  Cmd cmd = next.update(msg);
  return {std::move(next), std::move(cmd)};
}

Cmd BrowseModel::update(const Msg& msg) {
  if (const auto* loaded = msg.As<FileVersionsLoadedMsg>()) {
    if (!loaded->Error) {
      SetFileVersions(loaded->FilePath, loaded->Entries);
    } else if (loadingVersions) {
      // The versions never came: list what the global history holds.
      loadingVersions = false;
      processFileVersions();
    }
    // A failed re-request keeps the versions already held.
    return nullptr;
  }
  const auto* key = msg.As<term::KeyMsg>();
  if (key == nullptr) return nullptr;
  const std::string& k = key->Key;
  const auto& list = browseMode == kVersionsMode ? filteredEntries : latestEntries;
  const int count = static_cast<int>(list.size());

  // Comes before the other keys, so letters such as "r" and "s" are typed into the filter instead
  // of acting as commands.
  if (filterMode) {
    if (k == "esc") {
      filterMode = false;
      // Read before the clearing below: when no filter was set, there is no need to ask for the
      // unfiltered list again.
      const bool had_filter = !filterValue.empty();
      filterValue.clear();
      filterInput.Reset();
      filterInput.Blur();
      processEntries();
      selectedEntryIdx = 0;
      return had_filter ? QueryCmd(0) : nullptr;
    }
    if (k == "enter") {
      filterMode = false;
      filterInput.Blur();
      // The filter needs no applying here, because each edit already updated the list and sent its
      // query.
      selectedEntryIdx = 0;
      return nullptr;
    }
    auto [input, cmd] = filterInput.Update(*key);
    filterInput = std::move(input);
    if (filterInput.Changed()) {
      filterValue = filterInput.Value();
      processEntries();
      selectedEntryIdx = 0;
      // The loaded pages hold only some files: the daemon filters them all.
      cmd = term::Batch(std::move(cmd), QueryCmd(0));
    }
    return cmd;
  }

  if (k == "r") {
    autoRefresh = !autoRefresh;
    return autoRefresh && !refreshing ? tickCmd() : nullptr;
  }
  if (k == "/") {
    if (browseMode == kLatestMode) {
      filterMode = true;
      filterInput.Focus();
    }
    return nullptr;
  }
  if (k == "esc" || k == "b" || k == "left" || k == "h") {
    if (browseMode == kVersionsMode) {
      // The mode has to change before processEntries, which picks the list to rebuild by it.
      browseMode = kLatestMode;
      selectedFile.clear();
      loadingVersions = false;
      selectedEntryIdx = 0;
      processEntries();
    }
    return nullptr;
  }
  if (k == "right" || k == "l" || k == "enter") {
    if (browseMode != kLatestMode || selectedEntryIdx < 0 || selectedEntryIdx >= count) {
      return nullptr;
    }
    selectedFile = latestEntries[static_cast<size_t>(selectedEntryIdx)].FilePath;
    browseMode = kVersionsMode;
    selectedEntryIdx = 0;
    loadingVersions = true;
    // The former file's versions must not show under the new name while the request runs.
    filteredEntries.clear();
    totalCount = 0;
    return term::Emit(LoadFileVersionsMsg{selectedFile});
  }
  if (k == "up" || k == "k") return select(selectedEntryIdx - 1);
  if (k == "down" || k == "j") return select(selectedEntryIdx + 1);
  if (auto to = listJump(k, selectedEntryIdx, count, windowRows())) return select(*to);
  if (k == "s") {
    sortAscending = !sortAscending;
    // The versions held are re-sorted; rebuilding them from the global
    // history would leave only the file's newest version.
    if (browseMode == kVersionsMode) {
      sortFileVersions();
    } else {
      processLatestEntries();
    }
    // Re-sorting keeps the row number, not the entry; the bounds also bring the index to 0 when
    // the list is empty.
    const int n = browseMode == kVersionsMode ? static_cast<int>(filteredEntries.size())
                                              : static_cast<int>(latestEntries.size());
    selectedEntryIdx = std::max(std::min(selectedEntryIdx, n - 1), 0);
    return nullptr;
  }
  return nullptr;
}

int BrowseModel::windowRows(int reservedRows) const {
  // Title and its margins (4), header (2), the blank and footer lines under
  // the table (2), the blank above the help (1) and the help (2 or 3), and
  // the refresh lines of the latest list.
  int fixed = 4 + 2 + 2 + 1 + (browseMode == kVersionsMode ? 2 : 3);
  if (browseMode == kLatestMode) {
    fixed += (base::IsZero(lastRefresh) ? 0 : 1) + (refreshError ? 1 : 0);
  }
  if (filterMode) fixed += 2;
  // At height 40 the latest list, once refreshed and without an error, has 40 - 12 - 1 = 27 rows,
  // and 24 when the caller reserves 3. The floor of 1 keeps the selected row in view.
  return std::max(1, height - fixed - reservedRows);
}

Cmd BrowseModel::select(int index) {
  const auto& list = browseMode == kVersionsMode ? filteredEntries : latestEntries;
  const int count = static_cast<int>(list.size());
  selectedEntryIdx = std::clamp(index, 0, std::max(count - 1, 0));
  // The next page is asked for once the selection is within ten rows of the end: with 50 rows,
  // index 40 does it. The filter test matters because an offset counted in entries for another
  // filter would point into the wrong list.
  constexpr int kPageAhead = 10;
  if (browseMode != kLatestMode || !hasMore || loadingMore || entriesFilter != filterValue ||
      selectedEntryIdx < count - kPageAhead) {
    return nullptr;
  }
  loadingMore = true;
  // The offset counts loaded entries rather than rows, as folding to one per path may leave fewer
  // rows.
  return QueryCmd(static_cast<int64_t>(entries.size()));
}

Cmd BrowseModel::QueryCmd(int64_t offset) const {
  return term::Emit(GlobalHistoryQueryMsg{filterValue, offset});
}

std::string BrowseModel::ViewWithPulse(int pulseFrame, int reservedRows) const {
  std::string out;
  if (browseMode == kVersionsMode) {
    static const term::Style kCrumb = term::Style().Foreground("244").Padding(0, 2);
    static const term::Style kArrow = term::Style().Bold().Foreground("75").Padding(0, 1);
    static const term::Style kFile =
        term::Style().Bold().Foreground("214").Background("236").Padding(0, 2);
    const std::string file = CutStart(ui::RecordedCell(selectedFile), 60, 59);
    out += kCrumb.Render("Browse History") + kArrow.Render("›") +
           kFile.Render(fmt::format("All Versions ({})", file));
    out += "\n\n";
  } else {
    std::string title = "Browse History (Latest Versions)";
    if (filterMode) {
      title = "Browse History - Filter Mode";
    } else if (!filterValue.empty()) {
      title = fmt::format("Browse History - Filtered: '{}'", ui::RecordedCell(filterValue));
    }
    title += refreshGlyph(autoRefresh, refreshError.has_value(), refreshing, pulseFrame);
    static const term::Style kTitle = term::Style().Bold().Foreground("42").Padding(1, 2);
    out += kTitle.Render(title);
    if (filterMode) {
      out += "\n" + filterInput.View() + "\n\n";
    } else {
      out += "\n\n";
    }
  }

  const auto& list = browseMode == kVersionsMode ? filteredEntries : latestEntries;
  const int count = static_cast<int>(list.size());
  if (count > 0) {
    static const term::Style kHeader = term::Style()
                                           .Bold()
                                           .Foreground("250")
                                           .Border(term::kNormalBorder, false, false, true, false)
                                           .BorderForeground("240");
    const int rows = windowRows(reservedRows);
    // The selected row is drawn first until the end of the list comes into view. With 50 entries
    // and 27 rows, index 10 shows 11-37 and index 40 shows 24-50.
    const int first = std::max(0, std::min(selectedEntryIdx, count - rows));
    const int end = std::min(count, first + rows);
    // Measured on the rows in view, so the column widths can change while scrolling.
    const Columns columns = LayoutColumns(
        width, std::vector<GlobalHistoryEntry>(list.begin() + first, list.begin() + end));
    // The gaps and widths must match those in Row, where the first two columns hold the marker.
    std::string header = fmt::format("  {:<14}  {:<5}  {:<8}  ", "Time", "Ver", "Change");
    if (columns.agent > 0) {
      header += padCharacters("Agent", columns.agent) + "  " +
                padCharacters("Actor", columns.actor) + "  ";
    }
    out += kHeader.Render(header + "File Path");
    out += "\n";
    for (int i = first; i < end; ++i) {
      out += Row(*this, list[static_cast<size_t>(i)], i == selectedEntryIdx, columns);
      out += "\n";
    }
    out += "\n";
    const char* order = sortAscending ? "oldest first" : "newest first";
    std::string footer;
    if (browseMode == kVersionsMode) {
      footer = fmt::format("  {} versions • Sorted: {}", totalCount, order);
    } else if (fileCount > totalCount && entriesFilter == filterValue) {
      // Only some pages are loaded: how many of how many.
      footer = fmt::format("  {} of {} files (latest versions) • Sorted: {}",
                           GroupDigits(totalCount), GroupDigits(fileCount), order);
    } else {
      // Also used while the entries belong to an earlier filter, whose fileCount says nothing
      // about the rows now shown.
      footer = fmt::format("  {} files (latest versions) • Sorted: {}", totalCount, order);
    }
    if (first > 0 || end < count) footer += fmt::format(" (showing {}-{})", first + 1, end);
    static const term::Style kFooter = term::Style().Foreground("244").Italic();
    out += kFooter.Render(footer);
    // windowRows sets aside a row for each of these two lines under the same conditions; change
    // both together.
    if (browseMode == kLatestMode) {
      if (!base::IsZero(lastRefresh)) {
        static const term::Style kUpdated = term::Style().Foreground("240").Italic();
        out += "\n" + kUpdated.Render("  Updated " + formatRefreshAge(lastRefresh, *clock));
      }
      if (refreshError) {
        static const term::Style kFailed = term::Style().Foreground("196").Italic();
        out += "\n" + kFailed.Render("  Last refresh failed: " +
                                     term::SanitizeForTerminal(refreshError->message()));
      }
    }
  } else if (browseMode == kVersionsMode) {
    out += loadingVersions ? "Loading versions..." : "No versions found for this file";
    out += "\n";
  } else {
    out += "No files found\n";
  }
  out += "\n\n";

  if (filterMode) {
    static const term::Style kText = term::Style().Foreground("252");
    out += "  " + kText.Render("Type to filter • esc to cancel • enter to apply");
  } else if (browseMode == kVersionsMode) {
    out +=
        HelpLine("Navigation:", "↑/↓ Move  •  enter Select  •  ←/b Files  •  esc Menu  •  q Quit") +
        "\n" + HelpLine("Actions:", "s Sort");
  } else {
    out += HelpLine("Navigation:", "↑/↓ Move  •  →/enter View Versions  •  b/esc Back  •  q Quit") +
           "\n" + HelpLine("Actions:", "s Sort  •  / Filter") + "\n" +
           HelpLine("Refresh:", "r Toggle  •  R Now");
  }
  return out;
}

namespace {

// The command captures its arguments and the client, not the Model, which may change before it
// runs. Filter and offset go back with the answer for handleGlobalHistoryMsg to compare with the
// browser's current state.
Cmd FetchPage(const Model& m, bool opens, std::string filter, int64_t offset, int64_t limit) {
  return [client = m.client, opens, filter = std::move(filter), offset,
          limit](const base::Context& ctx) -> Msg {
    auto history = client->GetGlobalHistoryPage(
        ctx, client::GlobalHistoryQuery{.Limit = limit, .Offset = offset, .Filter = filter});
    if (!history) return errMsg{history.error()};
    return globalHistoryMsg{
        std::make_shared<const std::vector<GlobalHistoryEntry>>(std::move(history->Entries)),
        opens,
        filter,
        offset,
        history->FileCount,
        history->HasMore};
  };
}

}  // namespace

Cmd fetchGlobalHistoryCmd(const Model& m, bool opens) {
  if (!m.browseModel) return FetchPage(m, opens, "", 0, kGlobalHistoryLimit);
  // A refresh keeps the pages the user has scrolled through.
  const BrowseModel& b = *m.browseModel;
  // With 120 entries loaded, a refresh asks for 120 from offset 0; asking for 50 would shorten the
  // list under the user. Entries of another filter do not count.
  const int64_t loaded =
      b.entriesFilter == b.filterValue ? static_cast<int64_t>(b.entries.size()) : 0;
  return FetchPage(m, opens, b.filterValue, 0, std::max(kGlobalHistoryLimit, loaded));
}

Cmd fetchGlobalHistoryPageCmd(const Model& m, const std::string& filter, int64_t offset) {
  return FetchPage(m, false, filter, offset, kGlobalHistoryLimit);
}

Cmd handleGlobalHistoryQueryMsg(Model& m, const GlobalHistoryQueryMsg& msg) {
  return fetchGlobalHistoryPageCmd(m, msg.Filter, msg.Offset);
}

Cmd loadFileVersionsCmd(const Model& m, const std::string& path) {
  return [client = m.client, path](const base::Context& ctx) -> Msg {
    auto history = client->GetHistory(ctx, path);
    if (!history) return FileVersionsLoadedMsg{path, {}, history.error()};
    const auto& versions = history->History;
    const int64_t n = static_cast<int64_t>(versions.size());
    std::vector<GlobalHistoryEntry> entries;
    entries.reserve(versions.size());
    for (int64_t i = 0; i < n; ++i) {
      const client::HistoryEntry& h = versions[static_cast<size_t>(i)];
      GlobalHistoryEntry e;
      e.FilePath = path;
      // Numbers run down from the count, so the first of three entries is version 3 and the last
      // version 1. This relies on the client's list being complete and newest first.
      e.Version = n - i;
      e.Timestamp = h.Timestamp;
      e.ChangeType = h.ChangeType;
      e.ExchangeID = h.ExchangeID;
      e.SessionID = h.SessionID;
      e.AgentType = h.AgentType;
      e.AgentModel = h.AgentModel;
      e.ActorHost = h.ActorHost;
      e.ActorUsername = h.ActorUsername;
      e.UserPrompt = h.UserPrompt;
      e.AgentReply = h.AgentReply;
      entries.push_back(std::move(e));
    }
    return FileVersionsLoadedMsg{path, std::move(entries), std::nullopt};
  };
}

Cmd switchToGlobalHistory(Model& m) {
  // Without a browser the current screen stays until the history arrives;
  // with one, screen 2 shows at once and the answer only updates it.
  const bool exists = m.browseModel != nullptr;
  if (exists) m.view = kGlobalHistoryView;
  m.err.reset();
  // A new browser is shown by the answer, which is told to open the screen; its timers are then
  // started in handleGlobalHistoryMsg.
  Cmd fetch = fetchGlobalHistoryCmd(m, !exists);
  if (exists && m.browseModel->autoRefresh) {
    return term::Batch(std::move(fetch), armTick(m), armPulse(m));
  }
  return fetch;
}

// Sorts an answer into four cases, in this order: a filter no longer wanted, a further page, a
// full replacement, and the first answer, which creates the browser. The filter test must come
// first, or entries for an old filter would get into the list.
Cmd handleGlobalHistoryMsg(Model& m, const globalHistoryMsg& msg) {
  // Copied, because the message holds its vector as shared and const; a null pointer counts as no
  // entries.
  std::vector<GlobalHistoryEntry> entries =
      msg.entries ? *msg.entries : std::vector<GlobalHistoryEntry>{};
  Cmd cmd;
  bool created = false;
  if (m.browseModel && msg.filter != m.browseModel->filterValue) {
    // An answer for a filter typed over since: the one asked for now follows.
    m.browseModel->refreshing = false;
    if (msg.offset > 0) m.browseModel->loadingMore = false;
    return nullptr;
  }
  if (m.browseModel && msg.offset > 0) {
    BrowseModel& b = *m.browseModel;
    // Cleared before the check, so that a page can be asked for again after a drop.
    b.loadingMore = false;
    // Another page of the files: taken only where it continues the list.
    if (b.entriesFilter != msg.filter || msg.offset != static_cast<int64_t>(b.entries.size())) {
      // A page asked for at offset 50 no longer fits after a refresh left 48 entries; appending it
      // would leave a gap.
      return nullptr;
    }
    b.entries.insert(b.entries.end(), entries.begin(), entries.end());
    b.fileCount = msg.fileCount;
    b.hasMore = msg.hasMore;
    // While versions are shown this waits: processEntries would overwrite them, and going back to
    // the latest list rebuilds it anyway.
    if (b.browseMode == kLatestMode) b.processEntries();
    return nullptr;
  }
  if (m.browseModel) {
    BrowseModel& b = *m.browseModel;
    b.entries = std::move(entries);
    b.entriesFilter = msg.filter;
    b.fileCount = msg.fileCount;
    b.hasMore = msg.hasMore;
    // The list starts over from offset 0, and a page still on its way is checked against the new
    // length when it arrives.
    b.loadingMore = false;
    if (b.browseMode == kVersionsMode) {
      // The global history holds only each file's newest version: the
      // versions shown are asked for again instead.
      if (!b.loadingVersions) cmd = loadFileVersionsCmd(m, b.selectedFile);
    } else {
      b.processEntries();
    }
    b.refreshing = false;
    b.lastRefresh = m.clock->Now();
    b.refreshError.reset();
  } else {
    m.browseModel = std::make_shared<BrowseModel>(
        NewBrowseModel(std::move(entries), m.width, m.height, m.clock));
    m.browseModel->entriesFilter = msg.filter;
    m.browseModel->fileCount = msg.fileCount;
    m.browseModel->hasMore = msg.hasMore;
    created = true;
  }
  // Refreshes and further pages leave opens false, so they do not pull the user back from another
  // screen.
  if (msg.opens) m.view = kGlobalHistoryView;
  // Timers start here for a browser just created; switchToGlobalHistory starts them for one that
  // already exists.
  if (created && m.browseModel->autoRefresh && m.view == kGlobalHistoryView) {
    cmd = term::Batch(std::move(cmd), armTick(m), armPulse(m));
  }
  return cmd;
}

Cmd handleLoadFileVersionsMsg(Model& m, const LoadFileVersionsMsg& msg) {
  return loadFileVersionsCmd(m, msg.FilePath);
}

Cmd handleFileVersionsLoadedMsg(Model& m, const FileVersionsLoadedMsg& msg) {
  if (m.browseModel) m.browseModel->update(msg);
  return nullptr;
}

Cmd globalHistoryTick(Model& m) {
  if (!m.browseModel || !m.browseModel->autoRefresh) return nullptr;
  BrowseModel& b = *m.browseModel;
  // A timer already pending is left to carry on the chain; a second one would add extra refreshes.
  Cmd next = m.pendingTicks == 0 ? armTick(m) : nullptr;
  // A slow answer delays the next fetch instead of letting requests pile up, while the timer keeps
  // running.
  if (b.refreshing) return next;
  b.refreshing = true;
  b.refreshError.reset();
  return term::Batch(fetchGlobalHistoryCmd(m, false), std::move(next));
}

bool globalHistoryPulses(const Model& m) {
  return m.browseModel != nullptr && m.browseModel->autoRefresh;
}

void globalHistoryError(Model& m, const Error& err) {
  if (!m.browseModel) return;
  // A page that failed may be asked for again.
  m.browseModel->loadingMore = false;
  // Outside a refresh the error is not taken as a failed refresh, and refreshError keeps its
  // value.
  if (!m.browseModel->refreshing) return;
  m.browseModel->refreshError = err;
  m.browseModel->refreshing = false;
}

Cmd updateGlobalHistory(Model& m, const term::KeyMsg& key) {
  // Text entry gets the key first; otherwise typing "b" or "R" into the filter would leave the
  // screen or start a refresh.
  if (m.browseModel && m.browseModel->filterMode) return m.browseModel->update(key);
  const bool latest = m.browseModel && m.browseModel->browseMode == kLatestMode;
  // "b" is named as a way back in the latest list's help.
  if (term::Matches(key, keyBack) || (latest && (term::Matches(key, keyLeft) || key.Key == "b"))) {
    m.view = kMainMenuView;
    m.err.reset();
    return nullptr;
  }
  if (!m.browseModel) return nullptr;
  BrowseModel& b = *m.browseModel;
  if (key.Key == "R") {
    if (b.refreshing) return nullptr;
    b.refreshing = true;
    b.refreshError.reset();
    return fetchGlobalHistoryCmd(m, false);
  }
  // Both are read before update changes them: the key that opens the versions list must not also
  // open a version from it.
  const BrowseMode mode = b.browseMode;
  const bool was_auto = b.autoRefresh;
  Cmd cmd = b.update(key);
  if (mode == kVersionsMode && term::Matches(key, keyEnter, keyRight)) {
    const auto selected = b.SelectedItem();
    if (!selected) return cmd;
    openFile(m, selected->FilePath);
    // Set before loadFileHistory, which receives nothing but the Model.
    m.options.Version = static_cast<int>(selected->Version);
    return loadFileHistory(m);
  }
  // A switch-on during a running refresh brings back no timer command, so pendingTicks must not be
  // raised then.
  if (key.Key == "r" && !was_auto && b.autoRefresh) {
    // The browser armed the refresh timer; the pulse is armed again too
    // when its chain ended while auto-refresh was off.
    if (cmd) ++m.pendingTicks;
    if (m.pendingPulses == 0) cmd = term::Batch(std::move(cmd), armPulse(m));
  }
  return cmd;
}

Cmd updateFileHistory(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyBack)) {
    m.view = kMainMenuView;
    m.err.reset();
  }
  return nullptr;
}

std::string viewGlobalHistory(const Model& m) {
  // The shell's error line under the screen: a blank line, the text, a
  // blank line.
  if (m.browseModel) return m.browseModel->ViewWithPulse(m.pulseFrame, m.err ? 3 : 0);
  return "Loading global history...";
}

std::string viewFileHistory(const Model& m) {
  return m.fileList ? m.fileList->View() : "Loading files...";
}

bool globalHistoryHasTextFocus(const Model& m) {
  return m.browseModel != nullptr && m.browseModel->filterMode;
}

void resizeGlobalHistory(Model& m) {
  if (m.browseModel) m.browseModel->SetDimensions(m.width, m.height);
}

}  // namespace quirn::tui
