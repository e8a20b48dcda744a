/*
 * Shows the recorded exchanges as a list that can be filtered, sorted and refreshed, and one
 * exchange in detail with its files, from which all its files can be restored. Key handlers change
 * the model at once and return commands; the daemon is called only inside those commands, and
 * their replies come back as messages to the handle… functions. Replies about one exchange carry
 * its id, so that a late one is dropped when another exchange is on show. The detail text lives in
 * a viewport and has to be rendered again whenever the exchange or its files change. Ticks fetch
 * the list anew, and pulses keep its age up to date.
 */
#include "pkg/tui/exchange.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "pkg/term/sanitize.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/format.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/restore.h"
#include "pkg/tui/styles.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

using client::Exchange;
using client::ExchangeFile;

// The most exchanges one list request asks for. The filter typed on screen is applied to what came
// back, so it does not search beyond these.
constexpr int64_t kExchangeListLimit = 100;
constexpr const char* kEllipsis = "…";

// Gives user@host, or whichever of the two is known. With neither it is empty: the list then shows
// "-" and the detail leaves the line out.
std::string Actor(const Exchange& e) {
  if (!e.ActorUsername.empty() && !e.ActorHost.empty()) {
    return e.ActorUsername + "@" + e.ActorHost;
  }
  if (!e.ActorUsername.empty()) return e.ActorUsername;
  return e.ActorHost;
}

std::string ShortID(const std::string& id) { return std::string(prefixBytes(id, 8)); }

// Row passes the agent's name already cleaned and cut, so the names compared here must fit the 13
// characters that cell allows; "claude-code" has 11.
const term::Style& AgentStyle(const std::string& agent) {
  static const term::Style kClaude = term::Style().Foreground("42");
  static const term::Style kManual = term::Style().Foreground("244");
  static const term::Style kOther = term::Style().Foreground("214");
  if (agent == "claude" || agent == "claude-code") return kClaude;
  if (agent == "manual") return kManual;
  return kOther;
}

const term::Style& ChangeStyle(const std::string& change) {
  static const term::Style kCreate = term::Style().Foreground("42");
  static const term::Style kDelete = term::Style().Foreground("196");
  static const term::Style kModify = term::Style().Foreground("214");
  static const term::Style kRestore = term::Style().Foreground("81").Bold();
  static const term::Style kOther = term::Style();
  if (change == "create") return kCreate;
  if (change == "delete") return kDelete;
  if (change == "modify") return kModify;
  if (change == "restore") return kRestore;
  return kOther;
}

// The label takes a fixed 12 columns, enough for "Navigation:" with its 11, so the texts of help
// lines under each other line up.
std::string HelpLine(const char* label, const char* text) {
  static const term::Style kLabel = term::Style().Bold().Foreground("244").Width(12);
  static const term::Style kText = term::Style().Foreground("252");
  return "  " + kLabel.Render(label) + " " + kText.Render(text);
}

void SortByStart(std::vector<Exchange>& list, bool ascending) {
  // Stable, so exchanges with the same start time keep the order they had. Both comparisons are
  // strict, as the sort requires; with <= equal times would break it.
  std::stable_sort(list.begin(), list.end(), [ascending](const Exchange& a, const Exchange& b) {
    return ascending ? a.StartTime < b.StartTime : a.StartTime > b.StartTime;
  });
}

// The exchange rows the list shows at once.
int ListRows(const ExchangeModel& x) { return std::max(x.height - 10, 5); }

// The viewport's height for `n` files in a window `h` lines high: the
// room the file list takes, then what is left, at least 8 lines.
int DetailHeight(int h, int n) {
  // With h = 40 and 3 files, need is 5 and the viewport gets 40 - 5 - 3 = 32 lines. With 30 files
  // need is 31, more than half = 18, so the list is held to 18 and the viewport gets 19. At h = 12
  // only 4 lines would be left, and the minimum of 8 applies.
  const int half = (h - 3) / 2;
  const int need = std::max(n + 1, 5);
  const int room = (half > 5 && half < need) ? half : need;
  return std::max(h - room - 3, 8);
}

// The time column fits its longest text ("10 minutes ago" is 14), so
// later cells stay in line; the prompt takes what the window leaves.
int TimeWidth(const ExchangeModel& x, int start, int end) {
  // Only the rows from `start` up to `end` are measured, so the column can change its width as the
  // window moves. It never gets narrower than 12.
  int w = 12;
  for (int i = start; i < end; ++i) {
    const std::string t = formatRelativeTime(x.exchanges[static_cast<size_t>(i)].StartTime, *x.clock);
    w = std::max(w, term::StringWidth(t));
  }
  return w;
}

std::string Row(const ExchangeModel& x, const Exchange& e, bool selected, int time_width) {
  const std::string time =
      padCharacters(formatRelativeTime(e.StartTime, *x.clock), static_cast<size_t>(time_width));
  // Longer than 13 is cut to 12 plus the ellipsis, which makes 13 again. The actor below is cut
  // the same way, at 18 and 17. The text is cut and padded before it is styled, so colour codes do
  // not count as width.
  const std::string agent_text = ui::CutText(
      e.AgentType.empty() ? "manual" : ui::RecordedCell(e.AgentType), 13, 12, kEllipsis);
  const std::string agent = AgentStyle(agent_text).Render(padCharacters(agent_text, 15));
  std::string actor = ui::RecordedCell(Actor(e));
  if (actor.empty()) actor = "-";
  actor = padCharacters(ui::CutText(actor, 18, 17, kEllipsis), 20);
  const std::string files = padCharacters(std::to_string(e.FileCount), 6);
  // Marker, cells and gaps take time_width + 51 columns; 4 stay free.
  const size_t w = static_cast<size_t>(std::max(x.width - time_width - 55, 10));
  const std::string prompt = padCharacters(
      ui::CutText(e.UserPrompt.empty() ? "(no prompt)" : ui::RecordedCell(e.UserPrompt), w, w - 1,
                  kEllipsis),
      w);
  const std::string line = fmt::format("{}{}  {}  {}  {}  {}", selected ? "→ " : "  ", time, agent,
                                       actor, files, prompt);
  static const term::Style kSelected = term::Style().Bold().Foreground("42").Background("236");
  static const term::Style kOther = term::Style().Foreground("252");
  return (selected ? kSelected : kOther).Render(line);
}

std::string ViewList(const ExchangeModel& x, int frame) {
  std::string title = "Browse Exchanges";
  if (x.filterMode) {
    title = "Browse Exchanges - Filter Mode";
  } else if (!x.filterValue.empty()) {
    title = fmt::format("Browse Exchanges - Filtered: '{}'", ui::RecordedCell(x.filterValue));
  }
  title += refreshGlyph(x.autoRefresh, x.refreshError.has_value(), x.refreshing, frame);
  static const term::Style kTitle = term::Style().Bold().Foreground("42").Padding(1, 2);
  std::string out = kTitle.Render(title);
  out += x.filterMode ? "\n" + x.filterInput.View() + "\n\n" : "\n\n";

  const int n = static_cast<int>(x.exchanges.size());
  if (n == 0) {
    out += "No exchanges found\n";
  } else {
    static const term::Style kHeader = term::Style()
                                           .Bold()
                                           .Foreground("250")
                                           .Border(term::kNormalBorder, false, false, true, false)
                                           .BorderForeground("240");
    // A window of rows around the selection, so the list stays on screen.
    const int rows = ListRows(x);
    // The selection sits in the middle where it can. With 50 exchanges, 30 rows and index 40,
    // start is 25 and end 55; end is pulled back to 50 and start to 20, so the last page stays
    // full.
    int start = std::max(x.selectedExchangeIdx - rows / 2, 0);
    int end = start + rows;
    if (end > n) {
      end = n;
      start = std::max(n - rows, 0);
    }
    const int tw = TimeWidth(x, start, end);
    // These widths repeat the ones Row pads its cells to: tw, 15, 20 and 6, after a marker of 2.
    // Change both together or the header no longer stands over its columns.
    out += kHeader.Render(fmt::format("  {:<{}}  {:<15}  {:<20}  {:<6}  {}", "Time", tw, "Agent",
                                      "Actor", "Files", "User Prompt"));
    out += "\n";
    for (int i = start; i < end; ++i) {
      out += Row(x, x.exchanges[static_cast<size_t>(i)], i == x.selectedExchangeIdx, tw) + "\n";
    }
    // The number is that of the rows left by the filter, not of all the exchanges loaded.
    std::string counts = fmt::format("  {} exchanges • Sorted: {}", n,
                                     x.sortAscending ? "oldest first" : "newest first");
    if (start > 0 || end < n) counts += fmt::format(" (showing {}-{})", start + 1, end);
    if (!base::IsZero(x.lastRefresh)) {
      counts += " • Updated " + formatRefreshAge(x.lastRefresh, *x.clock);
    }
    static const term::Style kCounts = term::Style().Foreground("244").Italic();
    out += "\n" + kCounts.Render(counts);
    // A failed refresh leaves the old rows in place and adds its message below them, cleaned
    // because the text comes from outside.
    if (x.refreshError) {
      static const term::Style kFailed = term::Style().Foreground("196").Italic();
      out += "\n" + kFailed.Render("  Last refresh failed: " +
                                   term::SanitizeForTerminal(x.refreshError->message()));
    }
  }
  out += "\n\n";
  if (x.filterMode) {
    static const term::Style kText = term::Style().Foreground("252");
    out += "  " + kText.Render("Type to filter • esc to cancel • enter to apply");
  } else {
    out += HelpLine("Navigation:", "↑/↓ Move  •  enter View Exchange  •  b/esc Back  •  q Quit") +
           "\n" + HelpLine("Actions:", "s Sort  •  / Filter") + "\n" +
           HelpLine("Refresh:", "r Toggle  •  R Now");
  }
  return out;
}

std::string ViewDetail(const ExchangeModel& x) {
  if (!x.selectedExchange) return "No exchange selected";
  const Exchange& e = *x.selectedExchange;
  static const term::Style kHeader = term::Style().Bold().Foreground("42");
  std::string out;
  if (!e.UserPrompt.empty()) {
    // A longer prompt keeps three fewer than the limit, leaving room for the cut mark. Both values
    // stop at 0 so that a narrow window cannot give a negative size.
    const size_t longer_than = static_cast<size_t>(std::max(x.width - 20, 0));
    const size_t keep = static_cast<size_t>(std::max(x.width - 23, 0));
    out += kHeader.Render("💬 Prompt: ") +
           ui::CutText(ui::RecordedCell(e.UserPrompt), longer_than, keep) + "\n";
  } else {
    static const term::Style kPadded = kHeader.Padding(1, 0);
    out += kPadded.Render("Exchange: " + ui::RecordedCell(e.ExchangeID)) + "\n\n";
  }
  out += x.ready ? x.viewport.View() : "Loading...";

  const int n = static_cast<int>(x.files.size());
  if (x.filesReady && n > 0) {
    std::string title = "Files Modified";
    if (x.detailFocusOnFiles) title += " [NAVIGATING FILES]";
    out += "\n" + kHeader.Render(title) + "\n";
    // A window shorter than the list takes a line for its count, so the
    // shell's status under the screen, where the restore question is asked,
    // stays in view.
    const int s = x.ready ? x.viewport.Height() + 6 : 6;
    int v = std::min(std::max(x.height - s, 1), n);
    if (v < n) v = std::max(x.height - s - 1, 1);
    // Centres the selected file, then keeps the window inside the list. With 14 of 30 files shown
    // and index 20 selected, first is 13 and the count reads 14-27. Without focus on the files the
    // list stays at its top.
    int first = x.detailFocusOnFiles ? x.selectedFileIdx - v / 2 : 0;
    first = std::min(std::max(first, 0), std::max(n - v, 0));
    for (int i = first; i < first + v; ++i) {
      const ExchangeFile& f = x.files[static_cast<size_t>(i)];
      const bool marked = x.detailFocusOnFiles && i == x.selectedFileIdx;
      const std::string change = ui::RecordedCell(f.ChangeType);
      out += fmt::format(
          "{}{}  {}\n", marked ? "→ " : "  ",
          ChangeStyle(f.ChangeType).Render(fmt::format("[{}]", padCharacters(change, 6))),
          ui::RecordedCell(f.FilePath));
    }
    if (v < n) {
      static const term::Style kShowing = term::Style().Foreground("244").Italic();
      out +=
          kShowing.Render(fmt::format("  (showing {}-{} of {} files)", first + 1, first + v, n)) +
          "\n";
    }
  }
  out += "\n";
  if (x.detailFocusOnFiles) {
    out += HelpLine("Navigation:",
                    "j/k Move  •  enter View File  •  ↑ Focus Metadata  •  b/esc Back  •  q Quit");
  } else {
    out += HelpLine("Navigation:", "j/k Scroll  •  ↓ Focus Files  •  b/esc Back  •  q Quit") +
           "\n" + HelpLine("Actions:", "R Restore All");
  }
  return out;
}

// The exchange whole; nothing when the daemon cannot give it, and the
// detail keeps what it was opened with.
Cmd fetchExchangeCmd(const Model& m, const std::string& id) {
  // Client and id are captured as copies, not through the model, because the command runs after
  // this function has returned. The other commands here do the same.
  return [client = m.client, id](const base::Context& ctx) -> Msg {
    auto found = client->GetExchange(ctx, id);
    if (!found || found->Exchange.ExchangeID != id) return Msg{};
    return exchangeDetailMsg{std::move(found->Exchange)};
  };
}

// Who made a version, for the restore question.
std::string ChangedBy(const client::HistoryEntry& v) {
  if (v.ExchangeID == "manual-change" || v.AgentType == "manual") return "hand edit";
  if (v.AgentType == "restore-helper") return "restore";
  return "exchange " + ShortID(v.ExchangeID);
}

// The files of the exchange with a version newer than the exchange's own:
// what restoring it writes over.
Cmd restorePreviewCmd(const Model& m, const std::string& id, std::vector<ExchangeFile> files) {
  return [client = m.client, id, files = std::move(files)](const base::Context& ctx) -> Msg {
    // Asks for the history of one file at a time. A history that fails or is empty, or a file
    // without a version number, marks the preview incomplete instead of ending it, so the
    // remaining files are still looked at.
    exchangeRestorePreviewMsg preview{id, {}};
    for (const ExchangeFile& f : files) {
      auto history = client->GetHistory(ctx, f.FilePath);
      if (!history || history->History.empty() || f.Version <= 0) {
        preview.complete = false;
        continue;
      }
      // The first entry is taken as the newest. If it has no version number, the length of the
      // history stands in: five entries against version 3 of the exchange means the file was
      // changed since.
      const client::HistoryEntry& newest = history->History.front();
      const int64_t latest = newest.Version > 0 ? newest.Version
                                                : static_cast<int64_t>(history->History.size());
      if (latest > f.Version) preview.overwritten.emplace_back(f.FilePath, ChangedBy(newest));
    }
    return preview;
  };
}

// "Restore all files of exchange …?" with what it overwrites once known.
std::string RestoreQuestion(const ExchangeModel& x) {
  std::string q = fmt::format("Restore all files of exchange {}?",
                              ShortID(x.selectedExchange ? x.selectedExchange->ExchangeID : ""));
  // Three cases: unset means not known yet, and the question says nothing about it; empty means
  // nothing is overwritten; otherwise files are named. Of five files, three are named and the rest
  // become "2 more".
  if (x.restoreOverwrites) {
    const auto& list = *x.restoreOverwrites;
    if (list.empty()) {
      q += " No file changed since it.";
    } else {
      std::vector<std::string> named;
      constexpr size_t kNamed = 3;
      for (size_t i = 0; i < list.size() && i < kNamed; ++i) {
        named.push_back(fmt::format("{} ({})", ui::RecordedCell(list[i].first), list[i].second));
      }
      if (list.size() > kNamed) named.push_back(fmt::format("{} more", list.size() - kNamed));
      q += fmt::format(" Overwrites {}; backups go to .quirn/backups.", fmt::join(named, ", "));
    }
  }
  return q + " y/Enter confirm • n/Esc cancel";
}

Cmd fetchFilesCmd(const Model& m, const std::string& id) {
  return [client = m.client, id](const base::Context& ctx) -> Msg {
    auto files = client->GetExchangeFiles(ctx, id);
    // A failure here is reported, unlike one in fetchExchangeCmd, because the detail has no other
    // source for its files. The id goes along so that handleExchangeFilesMsg can match the answer.
    if (!files) return errMsg{files.error()};
    return exchangeFilesMsg{id, std::move(files->Files)};
  };
}

Cmd updateExchangeList(Model& m, const term::KeyMsg& key) {
  ExchangeModel& x = *m.exchangeModel;
  const std::string& k = key.Key;
  // While the filter is typed, esc and enter are the only keys with a meaning of their own; all
  // others go to the input, so that "r", "s" or "b" can be part of the text. This branch must stay
  // ahead of the shortcuts.
  if (x.filterMode) {
    if (k == "esc") {
      x.filterMode = false;
      x.filterValue.clear();
      x.filterInput.Reset();
      x.filterInput.Blur();
      x.applyExchangeFilter();
      return nullptr;
    }
    if (k == "enter") {
      // Enter keeps the filter text and the narrowed list and only leaves the input, so "/" later
      // goes on from the same text. Esc above drops both.
      x.filterMode = false;
      x.filterInput.Blur();
      x.selectedExchangeIdx = 0;
      return nullptr;
    }
    auto [input, cmd] = x.filterInput.Update(key);
    x.filterInput = std::move(input);
    // The list is rebuilt only when the text changed, because the rebuild also moves the selection
    // to the top; a mere cursor move in the input must not do that.
    if (x.filterInput.Changed()) {
      x.filterValue = x.filterInput.Value();
      x.applyExchangeFilter();
    }
    return cmd;
  }
  const int n = static_cast<int>(x.exchanges.size());
  if (k == "r") {
    x.autoRefresh = !x.autoRefresh;
    return x.autoRefresh && !x.refreshing ? armTickOnce(m) : nullptr;
  }
  if (k == "esc" || k == "left" || k == "h" || k == "b") {
    m.view = kMainMenuView;
    return nullptr;
  }
  if (k == "/") {
    x.filterMode = true;
    x.filterInput.Focus();
    return nullptr;
  }
  if (k == "enter") {
    // Also covers an empty list, where n is 0 and no index is valid.
    if (x.selectedExchangeIdx < 0 || x.selectedExchangeIdx >= n) return nullptr;
    const Exchange chosen = x.exchanges[static_cast<size_t>(x.selectedExchangeIdx)];
    return loadExchangeDetail(m, chosen);
  }
  if (k == "up" || k == "k") {
    if (x.selectedExchangeIdx > 0) --x.selectedExchangeIdx;
    return nullptr;
  }
  if (k == "down" || k == "j") {
    if (x.selectedExchangeIdx < n - 1) ++x.selectedExchangeIdx;
    return nullptr;
  }
  // The jump is given the same row count that ViewList draws, so a page matches what is on screen.
  if (auto to = listJump(k, x.selectedExchangeIdx, n, ListRows(x))) {
    x.selectedExchangeIdx = *to;
    return nullptr;
  }
  if (k == "s") {
    x.sortAscending = !x.sortAscending;
    SortByStart(x.exchanges, x.sortAscending);
    // The selection keeps its row number, not its exchange, so after sorting the marker is usually
    // on another one. With an empty list n - 1 is -1 and the outer max brings the index to 0.
    x.selectedExchangeIdx = std::max(std::min(x.selectedExchangeIdx, n - 1), 0);
    return nullptr;
  }
  return nullptr;
}

Cmd updateExchangeDetail(Model& m, const term::KeyMsg& key) {
  ExchangeModel& x = *m.exchangeModel;
  const std::string& k = key.Key;
  const int n = static_cast<int>(x.files.size());
  if (k == "esc" || k == "left" || k == "h" || k == "b") {
    x.mode = kExchangeListMode;
    x.detailFocusOnFiles = false;
    x.selectedFileIdx = 0;
    // Opened from another view, the detail goes back there, and returnView is reset so that it
    // counts once. When it already is kExchangeView, the changed mode alone brings back the list.
    if (x.returnView != kExchangeView) {
      m.view = x.returnView;
      x.returnView = kExchangeView;
    }
    return nullptr;
  }
  if (k == "enter") {
    if (!x.detailFocusOnFiles || x.selectedFileIdx < 0 || x.selectedFileIdx >= n) return nullptr;
    const ExchangeFile file = x.files[static_cast<size_t>(x.selectedFileIdx)];
    return navigateToFileFromExchange(m, file);
  }
  if (k == "R") {
    // One restore at a time, and only after the user said so.
    if (!x.selectedExchange || x.restoring) return nullptr;
    x.confirmingRestore = true;
    // Cleared before the question is worded, since RestoreQuestion would otherwise repeat the
    // findings of an earlier one. The question shows at once, and handleExchangeRestorePreviewMsg
    // rewrites it when the histories have been read.
    x.restoreOverwrites.reset();
    m.status = RestoreQuestion(x);
    if (x.files.empty()) return nullptr;
    return restorePreviewCmd(m, x.selectedExchange->ExchangeID, x.files);
  }
  if (k == "down" || k == "j") {
    if (x.detailFocusOnFiles) {
      if (x.selectedFileIdx < n - 1) ++x.selectedFileIdx;
    } else if (x.viewport.AtBottom() && n > 0) {
      x.detailFocusOnFiles = true;
      x.selectedFileIdx = 0;
    } else {
      x.viewport.LineDown(1);
    }
    return nullptr;
  }
  if (k == "up" || k == "k") {
    if (x.detailFocusOnFiles) {
      if (x.selectedFileIdx <= 0) {
        x.detailFocusOnFiles = false;
      } else {
        --x.selectedFileIdx;
      }
    } else {
      x.viewport.LineUp(1);
    }
    return nullptr;
  }
  if (k == "ctrl+d") {
    if (!x.detailFocusOnFiles) x.viewport.HalfViewDown();
    return nullptr;
  }
  if (k == "ctrl+u") {
    if (!x.detailFocusOnFiles && !x.viewport.AtTop()) x.viewport.HalfViewUp();
    return nullptr;
  }
  return nullptr;
}

// The answer to the restore question.
Cmd answerRestore(Model& m, const term::KeyMsg& key) {
  ExchangeModel& x = *m.exchangeModel;
  // Cleared for each answer, so any key other than y or enter cancels. It also makes
  // handleExchangeRestorePreviewMsg drop a preview that arrives late and would replace the new
  // status.
  x.confirmingRestore = false;
  if ((key.Key == "y" || key.Key == "enter") && x.selectedExchange) {
    x.restoring = true;
    const std::string id = x.selectedExchange->ExchangeID;
    m.status = fmt::format("Restoring exchange {}...", ShortID(id));
    // The empty list names no single files, in line with the question, which speaks of all of
    // them. restoreOverwrites is left as it is, because exchangeRestoreDetails reads it once the
    // restore has come back.
    return exchangeRestoreCmd(m, id, {});
  }
  m.status = "Restore cancelled";
  return nullptr;
}

}  // namespace

ExchangeModel NewExchangeModel(std::vector<Exchange> exchanges, int width, int height,
                               const base::Clock* clock) {
  ExchangeModel x;
  x.allExchanges = std::move(exchanges);
  // Only the pointer is kept, so a clock passed in must outlive the model. Without one the real
  // clock is used; the drawing code then needs no null check.
  x.clock = clock != nullptr ? clock : &base::RealClock();
  x.filterInput.Placeholder = "Type to filter exchanges...";
  x.filterInput.CharLimit = 100;
  x.SetDimensions(width, height);
  x.rebuildExchanges();
  return x;
}

// `allExchanges` keeps everything loaded and `exchanges` is the filtered, sorted copy that is
// drawn, so a shorter filter brings rows back without asking the daemon. Matching ignores case and
// looks at the prompt, the id and the agent type. The selection is not touched here.
void ExchangeModel::rebuildExchanges() {
  exchanges.clear();
  const std::string filter = lowerText(filterValue);
  for (const Exchange& e : allExchanges) {
    if (filter.empty() || lowerText(e.UserPrompt).find(filter) != std::string::npos ||
        lowerText(e.ExchangeID).find(filter) != std::string::npos ||
        lowerText(e.AgentType).find(filter) != std::string::npos) {
      exchanges.push_back(e);
    }
  }
  SortByStart(exchanges, sortAscending);
}

void ExchangeModel::applyExchangeFilter() {
  rebuildExchanges();
  // After a new filter the old index may lie past the end or on an unrelated exchange.
  selectedExchangeIdx = 0;
}

void ExchangeModel::SetDimensions(int w, int h) {
  width = w;
  height = h;
  filterInput.Width = std::max(w - 4, 0);
  // Before the first file answer there is no viewport to resize. The stored width and height are
  // enough, as handleExchangeFilesMsg builds it from them.
  if (ready) {
    viewport.SetSize(std::max(w - 4, 1), DetailHeight(h, static_cast<int>(files.size())));
  }
}

std::string ExchangeModel::ViewWithPulse(int frame) const {
  return mode == kExchangeDetailMode ? ViewDetail(*this) : ViewList(*this, frame);
}

// Returns the text for the viewport and does not put it there. Code that changes the selected
// exchange, its files or loadingFiles has to pass the result to SetContent again, or the old text
// stays on show.
std::string ExchangeModel::renderExchangeDetail() const {
  if (!selectedExchange) return "No exchange selected";
  const Exchange& e = *selectedExchange;
  // The rule is built in a loop because "─" takes several bytes in UTF-8, so it cannot be repeated
  // as a single char. Its 80 columns match the width the reply is wrapped to.
  const std::string rule = ruleStyle.Render([] {
    std::string r;
    for (int i = 0; i < 80; ++i) r += "─";
    return r;
  }());
  auto line = [](const char* label, const std::string& value) {
    return labelStyle.Render(label) + " " + value + "\n";
  };
  std::string out = sectionTitleStyle.Render("Exchange Metadata") + "\n" + rule + "\n";
  out += line("Exchange ID:", exchangeIDStyle.Render(ui::RecordedCell(e.ExchangeID)));
  if (!e.SessionID.empty()) {
    out += line("Session ID:", sessionIDStyle.Render(ui::RecordedCell(e.SessionID)));
  }
  if (!e.AgentType.empty()) {
    out += line("Agent:", agentTypeStyle.Render(ui::RecordedCell(e.AgentType)));
  }
  if (const std::string actor = Actor(e); !actor.empty()) {
    out += line("Actor:", valueStyle.Render(ui::RecordedCell(actor)));
  }
  out += line("Start Time:", valueStyle.Render(formatTimestamp(e.StartTime)));
  if (!base::IsZero(e.EndTime)) {
    out += line("End Time:", valueStyle.Render(formatTimestamp(e.EndTime)));
  }
  out += line("Files Modified:", valueStyle.Render(std::to_string(e.FileCount)));
  if (!e.AgentReply.empty()) {
    out += "\n" + sectionTitleStyle.Render("AI Response") + "\n" + rule + "\n";
    out += responseStyle.Render(wrapText(ui::RecordedLines(e.AgentReply), 80)) + "\n";
  }
  // An empty list counts as "none" only once the answer is in; while the files are loading nothing
  // is said about them.
  if (files.empty() && !loadingFiles) out += labelStyle.Render("No files found") + "\n";
  return out;
}

Cmd switchToExchanges(Model& m) {
  m.view = kExchangeView;
  m.err.reset();
  // Coming in this way forgets an earlier caller, so leaving the detail leads to the list.
  if (m.exchangeModel) m.exchangeModel->returnView = kExchangeView;
  Cmd fetch = fetchExchangesCmd(m);
  // Without a model only the fetch is started, and handleExchangeListMsg arms the timers when the
  // first list arrives. With auto-refresh off, the pulse alone is armed if there is an age to
  // redraw.
  if (m.exchangeModel && m.exchangeModel->autoRefresh) {
    return term::Batch(std::move(fetch), armTickOnce(m), armPulseOnce(m));
  }
  if (exchangesPulse(m)) return term::Batch(std::move(fetch), armPulseOnce(m));
  return fetch;
}

Cmd fetchExchangesCmd(const Model& m) {
  return [client = m.client](const base::Context& ctx) -> Msg {
    client::ExchangeFilter filter;
    filter.Limit = kExchangeListLimit;
    auto list = client->ListExchanges(ctx, filter);
    if (!list) return errMsg{list.error()};
    return exchangeListMsg{std::move(list->Exchanges)};
  };
}

Cmd exchangeStartCmd(const Model& m) {
  // Without an id to start from, the list is fetched. Otherwise the answer tells a failed call
  // (errMsg) from a call that worked but found nothing (no exchange in the message).
  if (m.options.ExchangeID.empty()) return fetchExchangesCmd(m);
  return [client = m.client, id = m.options.ExchangeID](const base::Context& ctx) -> Msg {
    auto found = client->GetExchange(ctx, id);
    if (!found) return errMsg{found.error()};
    // A reply without an exchange decodes to one without an id.
    if (found->Exchange.ExchangeID.empty()) return exchangeStartMsg{id, std::nullopt};
    return exchangeStartMsg{id, std::move(found->Exchange)};
  };
}

Cmd loadExchangeDetail(Model& m, const Exchange& exchange, bool whole) {
  if (!m.exchangeModel) {
    ExchangeModel x = NewExchangeModel({exchange}, m.width, m.height, m.clock);
    // This model holds just the one exchange being opened. With auto-refresh off, exchangesTick
    // does not fetch a list for it.
    x.autoRefresh = false;
    m.exchangeModel = std::make_shared<ExchangeModel>(std::move(x));
  }
  ExchangeModel& x = *m.exchangeModel;
  // From the main menu the way back leads to the exchange list, from any other view to that view.
  x.returnView = m.view == kMainMenuView ? kExchangeView : m.view;
  // Has to be worked out before selectedExchange is overwritten on the next line. Opening the same
  // exchange again keeps its files on show until the new answer comes.
  const bool another = !x.selectedExchange || x.selectedExchange->ExchangeID != exchange.ExchangeID;
  x.selectedExchange = exchange;
  x.mode = kExchangeDetailMode;
  x.loadingFiles = true;
  if (another) {
    // Nothing of the previous exchange shows under this one's header.
    x.files.clear();
    x.detailFocusOnFiles = false;
    x.selectedFileIdx = 0;
    // An open restore question was about the previous exchange; left standing, a "y" would restore
    // this one instead.
    x.confirmingRestore = false;
    if (x.ready) {
      // Rendered after files were cleared and loadingFiles was set, so the text shows the new
      // exchange and does not claim that it has no files.
      x.viewport.SetContent(x.renderExchangeDetail());
      x.viewport.GotoTop();
    }
  }
  m.view = kExchangeView;
  // `whole` means the caller already holds the full record, as after exchangeStartCmd. Otherwise
  // the given one is shown at once and a second request fills in the rest.
  if (whole) return fetchFilesCmd(m, exchange.ExchangeID);
  return term::Batch(fetchFilesCmd(m, exchange.ExchangeID), fetchExchangeCmd(m, exchange.ExchangeID));
}

Cmd exchangeRestoreCmd(const Model& m, const std::string& exchange_id,
                       std::vector<std::string> files) {
  return
      [client = m.client, exchange_id, files = std::move(files)](const base::Context& ctx) -> Msg {
        // Failures come back as their own message and not as errMsg, because
        // handleExchangeRestoreFailedMsg must also end the `restoring` state.
        if (!client) return exchangeRestoreFailedMsg{Error("RPC client not initialised")};
        if (exchange_id.empty()) return exchangeRestoreFailedMsg{Error("exchange ID is required")};
        client::RestoreExchangeRequest request;
        request.ExchangeID = exchange_id;
        // Copied and not moved: captures are const in a lambda that is not mutable.
        request.Files = files;
        auto restored = client->RestoreExchange(ctx, request);
        if (!restored) return exchangeRestoreFailedMsg{restored.error()};
        return exchangeRestoreMsg{
            std::make_shared<const client::RestoreExchangeResponse>(std::move(*restored))};
      };
}

Cmd navigateToFileFromExchange(Model& m, const ExchangeFile& file) {
  openFile(m, file.FilePath);
  // Set after openFile and before loadFileHistory, so the exchange's version is already in the
  // options when the history is asked for.
  m.options.Version = static_cast<int>(file.Version);
  return loadFileHistory(m);
}

Cmd updateExchange(Model& m, const term::KeyMsg& key) {
  if (!m.exchangeModel) {
    if (term::Matches(key, keyBack) || key.Key == "b") m.view = kMainMenuView;
    return nullptr;
  }
  ExchangeModel& x = *m.exchangeModel;
  // The order of these checks matters. An open question takes every key first, then the detail has
  // its own keys, where "R" restores. Only in the list does "R" refresh, and while a filter is
  // typed it is just a letter.
  if (x.confirmingRestore) return answerRestore(m, key);
  if (x.mode == kExchangeDetailMode) return updateExchangeDetail(m, key);
  if (!x.filterMode && key.Key == "R") {
    // One fetch at a time. The flag falls when the list arrives or exchangesError takes the
    // failure.
    if (x.refreshing) return nullptr;
    x.refreshing = true;
    x.refreshError.reset();
    return fetchExchangesCmd(m);
  }
  return updateExchangeList(m, key);
}

std::string viewExchanges(const Model& m) {
  if (!m.exchangeModel) return "Loading exchanges...";
  return m.exchangeModel->ViewWithPulse(m.pulseFrame);
}

// True only while the filter is being typed; a filter already applied with enter does not count.
bool exchangesHaveTextFocus(const Model& m) {
  return m.exchangeModel != nullptr && m.exchangeModel->mode == kExchangeListMode &&
         m.exchangeModel->filterMode;
}

// The view is checked as well, so a question left open in the detail does not count while another
// view is on show.
bool exchangeConfirming(const Model& m) {
  return m.view == kExchangeView && m.exchangeModel != nullptr &&
         m.exchangeModel->confirmingRestore;
}

void resizeExchanges(Model& m) {
  if (m.exchangeModel) m.exchangeModel->SetDimensions(m.width, m.height);
}

Cmd handleFetchExchangesForFileMsg(Model& m, const fetchExchangesForFileMsg& msg) {
  return [client = m.client, ids = msg.ExchangeIDs,
          path = msg.FilePath](const base::Context& ctx) -> Msg {
    fileExchangesLoadedMsg loaded;
    loaded.FilePath = path;
    for (const std::string& id : ids) {
      auto found = client->GetExchange(ctx, id);
      // An exchange that cannot be read is skipped, so the result may be shorter than the list of
      // ids, or empty, but keeps their order.
      if (!found || found->Exchange.ExchangeID.empty()) continue;
      loaded.Exchanges.push_back(std::move(found->Exchange));
    }
    return loaded;
  };
}

Cmd handleExchangeListMsg(Model& m, const exchangeListMsg& msg) {
  // The first list makes the model and leaves lastRefresh unset, so "Updated …" appears from the
  // second list on. If the user has gone to another view by then, no timer is started.
  if (!m.exchangeModel) {
    m.exchangeModel = std::make_shared<ExchangeModel>(
        NewExchangeModel(msg.exchanges, m.width, m.height, m.clock));
    // Auto-refresh shows as on: it runs from the first list.
    if (m.view == kExchangeView) return term::Batch(armTickOnce(m), armPulseOnce(m));
    return nullptr;
  }
  ExchangeModel& x = *m.exchangeModel;
  x.allExchanges = msg.exchanges;
  // Run after the new list is stored, so that the current filter and sort order are applied to it
  // too.
  x.rebuildExchanges();
  x.refreshing = false;
  x.lastRefresh = m.clock->Now();
  x.refreshError.reset();
  return nullptr;
}

Cmd handleExchangeFilesMsg(Model& m, const exchangeFilesMsg& msg) {
  if (!m.exchangeModel) return nullptr;
  ExchangeModel& x = *m.exchangeModel;
  // The answer for an exchange no longer shown is dropped.
  if (!x.selectedExchange || x.selectedExchange->ExchangeID != msg.exchangeID) return nullptr;
  x.files = msg.files;
  // Cleared before the render below, which would otherwise leave out "No files found" for an
  // exchange without files.
  x.loadingFiles = false;
  const int n = static_cast<int>(x.files.size());
  // The viewport is made with the first answer, because its height depends on the number of files.
  if (!x.ready) {
    x.viewport = term::Viewport(std::max(x.width - 4, 1), DetailHeight(x.height, n));
    x.ready = true;
  }
  x.viewport.SetContent(x.renderExchangeDetail());
  if (n > 0) x.filesReady = true;
  return nullptr;
}

Cmd handleExchangeStartMsg(Model& m, const exchangeStartMsg& msg) {
  if (msg.exchange) return loadExchangeDetail(m, *msg.exchange, /*whole=*/true);
  Cmd cmd = switchToExchanges(m);
  // Set after switchToExchanges, which clears m.err; the other way round the message would be
  // lost.
  m.err = Error(fmt::format("exchange not found: {}", msg.exchangeID));
  return cmd;
}

Cmd handleExchangeRestoreFailedMsg(Model& m, const exchangeRestoreFailedMsg& msg) {
  // Ends the restore first, so that "R" works again whatever the general error handling does.
  exchangeRestoreDone(m);
  return handleErrMsg(m, errMsg{msg.err});
}

Cmd handleExchangeDetailMsg(Model& m, const exchangeDetailMsg& msg) {
  if (!m.exchangeModel) return nullptr;
  ExchangeModel& x = *m.exchangeModel;
  if (!x.selectedExchange || x.selectedExchange->ExchangeID != msg.exchange.ExchangeID) {
    return nullptr;
  }
  // Read before the exchange is replaced. If the list said 7 files and the full record says 0, the
  // 7 stays.
  const int64_t files = x.selectedExchange->FileCount;
  x.selectedExchange = msg.exchange;
  if (x.selectedExchange->FileCount == 0) x.selectedExchange->FileCount = files;
  if (x.ready) x.viewport.SetContent(x.renderExchangeDetail());
  return nullptr;
}

Cmd handleExchangeRestorePreviewMsg(Model& m, const exchangeRestorePreviewMsg& msg) {
  if (!m.exchangeModel) return nullptr;
  ExchangeModel& x = *m.exchangeModel;
  // Dropped when the question has been answered meanwhile or belongs to another exchange; writing
  // the status now would ask again without anyone listening for the answer.
  if (!x.confirmingRestore || !x.selectedExchange ||
      x.selectedExchange->ExchangeID != msg.exchangeID) {
    return nullptr;
  }
  // Unread histories: what was found is named, but "nothing" is not said.
  if (!msg.complete && msg.overwritten.empty()) return nullptr;
  // Stored before the question is worded again, since RestoreQuestion reads it from the model.
  x.restoreOverwrites = msg.overwritten;
  m.status = RestoreQuestion(x);
  return nullptr;
}

std::string exchangeRestoreDetails(const Model& m, const client::RestoreExchangeResponse& r) {
  const std::optional<std::vector<std::pair<std::string, std::string>>>* known =
      m.exchangeModel ? &m.exchangeModel->restoreOverwrites : nullptr;
  auto overwritten = [&](const std::string& path) {
    // If it was never learned what would be overwritten, every file with a backup is listed, so
    // that no backup goes unmentioned.
    if (known == nullptr || !known->has_value()) return true;
    return std::any_of((*known)->begin(), (*known)->end(),
                       [&](const auto& f) { return f.first == path; });
  };
  std::vector<std::string> backups;
  for (const client::RestoreExchangeFileResult& f : r.Files) {
    const std::string path = ui::RecordedCell(f.FilePath);
    // Compared by the recorded path, not the cleaned one, because restoreOverwrites holds paths as
    // recorded. Files that failed or have no backup are left out.
    if (f.Error.empty() && !f.BackupPath.empty() && overwritten(f.FilePath)) {
      std::string backup = f.BackupPath;
      // The slash is part of the prefix: with root /work/p, /work/p/.quirn/backups/a becomes
      // .quirn/backups/a, while a path under /work/p2 is left whole.
      const std::string root = m.options.ProjectRoot.empty() ? "" : m.options.ProjectRoot + "/";
      if (!root.empty() && backup.starts_with(root)) backup = backup.substr(root.size());
      backups.push_back(fmt::format("{} (backup {})", path, ui::RecordedCell(backup)));
    }
  }
  if (backups.empty()) return "";
  return fmt::format(" • overwrote {}", fmt::join(backups, ", "));
}

void exchangeRestoreDone(Model& m) {
  // Until this has run, "R" in the detail does nothing.
  if (m.exchangeModel) m.exchangeModel->restoring = false;
}

Cmd exchangesTick(Model& m) {
  // Outside the list, or with auto-refresh off, no further tick is armed from here and the chain
  // ends.
  if (!m.exchangeModel || m.exchangeModel->mode != kExchangeListMode ||
      !m.exchangeModel->autoRefresh) {
    return nullptr;
  }
  ExchangeModel& x = *m.exchangeModel;
  Cmd next = armTickOnce(m);
  // A fetch still under way is not doubled; only the next tick is armed.
  if (x.refreshing) return next;
  x.refreshing = true;
  x.refreshError.reset();
  return term::Batch(fetchExchangesCmd(m), std::move(next));
}

// The pulse also redraws the list's "Updated …" age, so it keeps going
// with auto-refresh off once there is an age to show.
bool exchangesPulse(const Model& m) {
  return m.exchangeModel != nullptr && m.exchangeModel->mode == kExchangeListMode &&
         (m.exchangeModel->autoRefresh || !base::IsZero(m.exchangeModel->lastRefresh));
}

void exchangesError(Model& m, const Error& err) {
  if (!m.exchangeModel || m.exchangeModel->mode != kExchangeListMode) return;
  ExchangeModel& x = *m.exchangeModel;
  // An error counts as a failed refresh only while one is running. Clearing the flag lets the next
  // tick or "R" try again.
  if (!x.refreshing) return;
  x.refreshError = err;
  x.refreshing = false;
}

}  // namespace quirn::tui
