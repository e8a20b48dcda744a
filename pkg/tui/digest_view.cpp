// The digest screen's texts: the session picker, the create form, the
// list, the detail frame and its body. Everything recorded (titles,
// intents, decisions, paths, names) goes through ui::RecordedCell, or
// ui::RecordedLines where it may span lines.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <utility>

#include "pkg/base/time.h"
#include "pkg/term/style.h"
#include "pkg/tui/digest.h"
#include "pkg/tui/format.h"
#include "pkg/tui/timeline_format.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

using term::Style;

// Styles shared by the functions below. Where the colour depends on the call, as in Box and
// formatStatusBadge, the style is built on the spot instead.
const Style kTitle = Style().Bold().Foreground("42").Padding(1, 2);
const Style kArrow = Style().Bold().Foreground("42");
const Style kHelp = Style().Foreground("240");
const Style kStatus = Style().Foreground("214").Italic();
const Style kGrey = Style().Foreground("244");
const Style kGreyItalic = Style().Foreground("244").Italic();
const Style kBody = Style().Foreground("252").Italic();
const Style kBold = Style().Bold();
const Style kChecked = Style().Foreground("42");
const Style kSelectedRow = Style().Background("236");
const Style kLabel = Style().Foreground("252").Bold().Padding(0, 2);
const Style kSummary = Style().Foreground("244").Padding(0, 2);
const Style kHeading = Style().Bold().Foreground("81");
const Style kKey = Style().Foreground("141");
const Style kDetailStatus = Style().Bold().Foreground("42");
const Style kAdded = Style().Foreground("42");
const Style kDeleted = Style().Foreground("196");
const Style kModified = Style().Foreground("214");
const Style kFilter = Style().Foreground("214");
const Style kNavHint = Style().Foreground("240").Italic();
const Style kExchangesTitle = Style().Bold().Foreground("99").Padding(0, 2);
const Style kOnExchange = Style().Bold().Foreground("42");
const Style kExchange = Style().Foreground("252");
const Style kOptionKey = Style().Bold().Foreground("42");
const Style kRecordingTitle = Style().Bold().Foreground("214").Padding(1, 2);

// The rows [first, end) of a list of `n` shown around the cursor, so its
// row stays on screen at any height.
std::pair<int, int> ListWindow(int n, int cursor, int height) {
  const int v = digestListRows(height);
  int s = std::max(cursor - v / 2, 0);
  int e = s + v;
  // Near the end the window slides back rather than shrinking, so the screen stays full. A list
  // shorter than the window gives {0, n}.
  if (e > n) {
    e = n;
    s = std::max(n - v, 0);
  }
  return {s, e};
}

// The 60-column rounded box of the finalize and recording screens.
Style Box(const char* color) {
  // The colour applies to the border alone; the text inside keeps its own.
  return Style().Border(term::kRoundedBorder).BorderForeground(color).Padding(1, 2).Width(60);
}

// For recorded text that has to stay on one line. Block and the detail body use ui::RecordedLines
// where several lines are allowed.
std::string Cell(std::string_view text) { return ui::RecordedCell(text); }

// Both forms are two columns wide, so rows do not shift when the cursor moves.
std::string Cursor(bool on) { return on ? kArrow.Render("→ ") : "  "; }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// Each text is cleaned before joining, so the separators in the result are those of the caller.
std::vector<std::string> Cells(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(Cell(t));
  return out;
}

// "Jan 2, 2006" in the local zone, or the text itself when it is no
// RFC 3339 time.
std::string CreationDate(const std::string& text) {
  // Month names are spelled out here, so the date does not depend on the locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto [t, ok] = parseTimeString(text);
  // The fallback is recorded text like any other, so it goes through Cell.
  if (!ok) return Cell(text);
  const base::CivilTime c = base::ToCivil(t, true);
  // Month 1 gives (1 + 11) % 12 = 0, "Jan", and month 12 gives 23 % 12 = 11, "Dec". The remainder
  // also keeps the index inside the table for a month of 0 or 13.
  return fmt::format("{} {}, {:04}", kMonths[(c.month + 11) % 12], c.day, c.year);
}

// A recorded body under a label, every line indented below it.
std::string Block(std::string_view label, std::string_view text) {
  // An empty text yields no label either, so callers can append the result without checking first.
  if (text.empty()) return "";
  std::string out = fmt::format("  {}:\n", label);
  std::string_view rest = text;
  // Splits by hand so that every line gets the indent. "a\n\nb" gives three lines, the middle one
  // blank, while a newline at the very end adds no extra line.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    out += "    " + ui::RecordedLines(rest.substr(0, nl)) + "\n";
    // Without a newline the whole rest is consumed, which ends the loop; otherwise the newline
    // goes along with its line.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return out;
}

// The digest's analysis: its status while it runs or when it failed, its
// narratives and code explanation once complete.
std::string AnalysisSection(const client::DigestAnalysis& a) {
  // An empty status is shown as "complete". The tests below look at the recorded value, so such an
  // analysis goes on to its full text.
  const std::string status = a.Status.empty() ? "complete" : Cell(a.Status);
  std::string out = kHeading.Render("Analysis") + " (" + status + ")\n";
  // Returning here and on failure keeps partial narratives off the screen while the analysis is
  // not usable.
  if (a.Status == "generating") return out + "  Generating the analysis...\n\n";
  if (a.Status == "failed") return out + "  The analysis failed.\n\n";
  // Appends to `out` by reference. An absent flow adds nothing, which differs from one that was
  // analysed and found unchanged.
  auto flow = [&](std::string_view name, const std::optional<client::DigestFlowAnalysis>& f) {
    if (!f) return;
    // Both conditions are needed: a narrative is still shown even if the flow is marked as having
    // no changes.
    if (!f->HasChanges && f->Narrative.empty()) {
      out += fmt::format("  {}: no changes\n", name);
      return;
    }
    out += Block(name, f->Narrative);
    out += Block(std::string(name) + " before", f->Before);
    out += Block(std::string(name) + " after", f->After);
  };
  flow("User flow", a.UserFlow);
  flow("Data flow", a.DataFlow);
  if (a.CodeExplain) {
    out += Block("Code overview", a.CodeExplain->Overview);
    out += Block("Components", a.CodeExplain->Components);
    out += Block("Algorithms", a.CodeExplain->Algorithms);
  }
  if (!a.GeneratedBy.empty()) out += kGrey.Render("  by " + Cell(a.GeneratedBy)) + "\n";
  // The blank line separates this section from the next one in the detail body; the early returns
  // above end the same way.
  return out + "\n";
}

// The result begins with a space so that it can be appended to a row: 1 gives " [1 exchange]" and
// 3 gives " [3 exchanges]". Callers skip empty lists, so a zero is not shown.
std::string Plural(size_t n, const char* one, const char* many) {
  return n == 1 ? fmt::format(" [1 {}]", one) : fmt::format(" [{} {}]", n, many);
}

}  // namespace

// Used by the list and by the detail frame. A status outside the three known ones is shown as
// recorded, cleaned but without a badge.
std::string formatStatusBadge(const std::string& status) {
  const auto badge = [](const char* word, const char* fg) {
    return Style().Foreground(fg).Background("236").Padding(0, 1).Render(word);
  };
  if (status == "draft") return badge("DRAFT", "214");
  if (status == "finalized") return badge("FINALIZED", "42");
  if (status == "archived") return badge("ARCHIVED", "244");
  return Cell(status);
}

// Picks the text for the current mode and changes nothing. A mode without a case gives an empty
// screen, so a new mode needs a case here.
std::string DigestModel::View() const {
  switch (mode) {
    case kDigestSessionPicker:
      return viewSessionPicker();
    case kDigestCreateForm:
      return viewCreateForm();
    case kDigestDetail:
      return viewDetail();
    case kDigestList:
      return viewList();
    case kDigestFileExchanges:
      return viewFileExchanges();
    case kDigestFinalizeConfirm:
      return viewFinalizeConfirm();
    case kDigestRecordingWait:
      return viewRecordingWait();
    default:
      return "";
  }
}

// Leaves 12 lines for what surrounds the list but never goes below 5 rows: height 24 gives 12,
// height 10 gives 5. ListWindow takes its size from here, so code that pages through a list should
// use the same number.
int digestListRows(int height) { return std::max(height - 12, 5); }

// Draws only the sessions in the window around the cursor, then a summary that counts the whole
// list.
std::string DigestModel::viewSessionPicker() const {
  std::string out = kTitle.Render("Create Digest - Select Sessions") + "\n\n";
  if (sessions.empty()) {
    out += "  No sessions available\n";
  } else {
    const int n = static_cast<int>(sessions.size());
    const auto [s, e] = ListWindow(n, selectedIdx, height);
    for (int i = s; i < e; ++i) {
      const auto& session = sessions[i];
      // A lookup with find, since this method is const and must not add entries. A session that is
      // present but mapped to false counts as not picked.
      const auto it = selectedSessions.find(session.SessionID);
      const bool picked = it != selectedSessions.end() && it->second;
      out += renderSessionItem(i == selectedIdx, picked, session) + "\n";
    }
    std::string summary = fmt::format("  {} of {} sessions selected", countSelected(), n);
    // Shown only when some rows are hidden. The range counts from 1: the window {5, 15} reads
    // "showing 6-15", because the exclusive end equals the number of its last row.
    if (s > 0 || e < n) summary += fmt::format(" (showing {}-{})", s + 1, e);
    out += "\n" + kGreyItalic.Render(summary);
  }
  out += "\n\n" + kHelp.Render(
                      "  ↑/↓ Navigate • space/x Toggle • a Select All • n Deselect All • enter "
                      "Continue • esc Back");
  if (!status.empty()) out += "\n" + kStatus.Render("  " + Cell(status));
  return out;
}

// Gives two lines, or three when an intent is recorded. The last line has no newline, so the
// caller adds it.
std::string DigestModel::renderSessionItem(bool cursor, bool selected,
                                           const client::SessionEnrichment& session) const {
  const std::string check = selected ? kChecked.Render("[✓]") : "[ ]";
  // An untitled session is named by the start of its id, cut to 8.
  const std::string name =
      session.Title.empty()
          ? kBold.Render("Session " + Cell(ui::CutText(session.SessionID, 8, 8, "")))
          : kBold.Render(Cell(session.Title));
  const std::string age = kGrey.Render("• " + formatRelativeTime(session.StartedAt, *clock));
  std::string first = fmt::format("{}{} {} {}", Cursor(cursor), check, name, age);
  // Applied to the finished line so that the background covers the checkbox, the name and the age
  // together. The lines below it stay plain.
  if (cursor) first = kSelectedRow.Render(first);

  std::vector<std::string> meta;
  if (!session.AgentType.empty()) meta.push_back(Cell(session.AgentType));
  // The scope is cleaned before it is formatted, so the formatter's own additions are left as they
  // are.
  if (!session.Scope.empty()) meta.push_back(formatSessionScope(Cell(session.Scope)));
  // Added without a condition, so the second line is never empty even when agent and scope are
  // missing.
  meta.push_back(fmt::format("{} exchanges", session.ExchangeCount));
  std::string out = first + "\n      " + kGrey.Render(Join(meta, " • "));
  if (!session.Intent.empty()) {
    // At width 80 the limit is 70 and the kept part 67. The lower bound of 0 matters on narrow
    // screens: a negative number converted to size_t would become huge and nothing would be cut.
    const size_t limit = static_cast<size_t>(std::max(width - 10, 0));
    const size_t keep = static_cast<size_t>(std::max(width - 13, 0));
    // Cleaned first and cut second, so the limit applies to the text as it is shown.
    out += "\n      " + kBody.Render(ui::CutText(Cell(session.Intent), limit, keep));
  }
  return out;
}

// Describes the digest about to be created, then shows the two inputs. Apart from the arrow, which
// follows formStep, the fields draw themselves.
std::string DigestModel::viewCreateForm() const {
  std::string out = kTitle.Render("Create Digest") + "\n\n";
  // A baseline snapshot decides the source: with one, the digest covers a snapshot range,
  // otherwise the picked sessions. An empty current snapshot leaves the range open and reads
  // "now".
  std::string summary =
      baselineSnapshotID.empty()
          ? fmt::format("Creating digest from {} session(s)", countSelected())
          : fmt::format("Creating digest from snapshot range {} → {}",
                        Cell(ui::CutText(baselineSnapshotID, 8, 8, "")),
                        currentSnapshotID.empty() ? std::string("now")
                                                  : Cell(ui::CutText(currentSnapshotID, 8, 8, "")));
  // The totals are optional, so the form can be drawn before they are there. Empty decisions and
  // technologies get no line.
  if (aggregation) {
    summary += fmt::format("\n  • {} exchanges total", aggregation->TotalExchanges);
    if (!aggregation->KeyDecisions.empty()) {
      summary += fmt::format("\n  • {} key decisions", aggregation->KeyDecisions.size());
    }
    if (!aggregation->Technologies.empty()) {
      summary += "\n  • Technologies: " + Join(Cells(aggregation->Technologies), ", ");
    }
  }
  out += kSummary.Render(summary) + "\n\n";
  // The arrow and its two-space substitute take the same width, so a label does not move when it
  // gains the focus.
  const auto label = [&](bool focused, const char* text) {
    return kLabel.Render((focused ? kAdded.Render("→ ") : std::string("  ")) + text);
  };
  out += label(formStep == 0, "Title") + "\n  " + titleInput.View() + "\n\n";
  out += label(formStep == 1, "Description (optional)") + "\n  " + descriptionInput.View() + "\n\n";
  out += kHelp.Render("  tab Switch Field • enter Continue • esc Cancel");
  if (!status.empty()) out += "\n" + kStatus.Render("  " + Cell(status));
  return out;
}

// Uses the same window around the cursor as the session picker, with the hint about hidden rows on
// a line of its own.
std::string DigestModel::viewList() const {
  std::string out = kTitle.Render("Digests") + "\n\n";
  if (digests.empty()) {
    out += "  No digests yet. Press 'c' to create one.\n";
  } else {
    const int n = static_cast<int>(digests.size());
    const auto [s, e] = ListWindow(n, selectedIdx, height);
    for (int i = s; i < e; ++i) out += renderDigestItem(i == selectedIdx, digests[i]) + "\n";
    // True when either end of the list is cut off. A list that fits entirely has s = 0 and e = n
    // and gets no hint.
    if (s > 0 || e < n)
      out += kGreyItalic.Render(fmt::format("  (showing {}-{})", s + 1, e)) + "\n";
  }
  out += "\n" + kHelp.Render("  ↑/↓ Navigate • enter View • c Create • esc Back");
  return out;
}

// Two lines per digest: the title with its badge, then counts and age. Only the first is
// highlighted under the cursor.
std::string DigestModel::renderDigestItem(bool cursor, const client::DigestDetail& d) const {
  std::string first = fmt::format("{}{} {}", Cursor(cursor), kBold.Render(Cell(d.Title)),
                                  formatStatusBadge(d.Status));
  if (cursor) first = kSelectedRow.Render(first);
  // A digest without a summary is listed with zero sessions and files instead of being left out.
  const client::DigestSummaryInfo summary = d.Summary.value_or(client::DigestSummaryInfo{});
  const auto [t, ok] = parseTimeString(d.CreatedAt);
  // An age needs a readable time; anything else is shown as it was recorded.
  const std::string when = ok ? formatRelativeTime(t, *clock) : Cell(d.CreatedAt);
  return first + "\n" +
         kGrey.Render(fmt::format("    {} sessions • {} files • {}", summary.SessionCount,
                                  summary.FileCount, when));
}

// The fixed frame around the scrolling part: title and badge above, key hints and the status line
// below. The text that scrolls is built by renderDigestDetailContent.
std::string DigestModel::viewDetail() const {
  // The digest is dereferenced on the next line, so this check has to come first.
  if (!currentDigest) return "No digest selected";
  const client::DigestDetail& d = *currentDigest;
  std::string out = kTitle.Render(Cell(d.Title)) + "\n";
  out += "  " + formatStatusBadge(d.Status) + "\n\n";
  // The viewport is drawn only once detailReady is set; until then a placeholder takes its place.
  out += (detailReady ? detailViewport.View() : std::string("Loading...")) + "\n\n";
  // Scrolling and going back are offered for every status. The rest follows the recorded status,
  // so an unknown one offers just these two.
  std::vector<std::string> hints{"↑/↓ Scroll", "esc Back"};
  if (d.Status == "draft") {
    hints.push_back(kKey.Render("f") + " Finalize");
  } else if (d.Status == "finalized") {
    hints.push_back(kKey.Render("a") + " Archive");
    hints.push_back(kKey.Render("r") + " Reopen");
  } else if (d.Status == "archived") {
    hints.push_back(kKey.Render("r") + " Reopen");
  }
  out += kHelp.Render("  " + Join(hints, " • "));
  if (!status.empty()) out += "\n  " + kDetailStatus.Render(Cell(status));
  return out;
}

// Builds the body as one string, from top to bottom. Optional sections leave out their heading
// along with their content, while the summary and the closing line are always there.
std::string DigestModel::renderDigestDetailContent() const {
  if (!currentDigest) return "";
  const client::DigestDetail& d = *currentDigest;
  // A missing summary shows zeros under the heading, so the section keeps its shape.
  const client::DigestSummaryInfo summary = d.Summary.value_or(client::DigestSummaryInfo{});
  std::string out;
  if (!d.Description.empty()) out += kBody.Render(ui::RecordedLines(d.Description)) + "\n\n";

  out += kHeading.Render("Summary") + "\n";
  if (!summary.Overview.empty()) out += "  " + ui::RecordedLines(summary.Overview) + "\n";
  out +=
      fmt::format("  • {} sessions, {} exchanges\n", summary.SessionCount, summary.ExchangeCount);
  out += fmt::format("  • {} files (+{}/-{} lines)\n", summary.FileCount, summary.LinesAdded,
                     summary.LinesRemoved);
  if (!summary.Technologies.empty()) {
    out += "  • Technologies: " + Join(Cells(summary.Technologies), ", ") + "\n";
  }
  out += "\n";

  if (!d.KeyDecisions.empty()) {
    out += kHeading.Render("Key Decisions") + "\n";
    for (const auto& k : d.KeyDecisions) out += "  • " + Cell(k) + "\n";
    out += "\n";
  }

  if (d.Analysis) out += AnalysisSection(*d.Analysis);

  if (!d.Sessions.empty()) {
    out += kHeading.Render(fmt::format("Sessions ({})", d.Sessions.size())) + "\n";
    for (const auto& s : d.Sessions) {
      // Either choice is still recorded text at this point; the Cell call in the next statement
      // cleans it.
      const std::string name = s.Title.empty() ? ui::CutText(s.SessionID, 8, 8, "") : s.Title;
      out += fmt::format("  • {} ({} exchanges, {} files)\n", Cell(name), s.ExchangeCount,
                         s.FileCount);
    }
    out += "\n";
  }

  // Counts the digest's own three lists. allFiles holds the rows to show and may be fewer under a
  // filter, so the section appears by this total even when no row is left.
  const size_t total = d.FilesAdded.size() + d.FilesModified.size() + d.FilesDeleted.size();
  if (total > 0) {
    if (!filterExchangeID.empty()) {
      out += kHeading.Render("File Changes") +
             kFilter.Render(" [FILTERED: " + ui::CutText(Cell(filterExchangeTitle), 30, 27) + "]") +
             "\n";
      // Sets the rows left by the filter against the full total, as in "Showing 2 of 9 files".
      out += fmt::format("  Showing {} of {} files\n", allFiles.size(), total);
    } else {
      out += kHeading.Render("File Changes") + "\n";
    }
    // The row order is that of allFiles, and selectedFileIdx is an index into the same list.
    // Sorting or skipping rows here alone would put the arrow on the wrong file.
    for (size_t i = 0; i < allFiles.size(); ++i) {
      const auto& f = allFiles[i];
      // An index outside the list, such as -1, matches no row and simply leaves the arrow out.
      const bool on = static_cast<int>(i) == selectedFileIdx;
      std::string mark;
      if (f.ChangeType == "added") {
        mark = kAdded.Render("+");
      } else if (f.ChangeType == "deleted") {
        mark = kDeleted.Render("-");
      } else if (f.ChangeType == "modified") {
        mark = kModified.Render("~");
      } else {
        // A change type that is not known still gets a mark of the same width, so the paths stay
        // aligned.
        mark = "?";
      }
      std::string line =
          Cursor(on) + mark + " " + (on ? kBold.Render(Cell(f.FilePath)) : Cell(f.FilePath));
      // Line counts are given for modified files only, and only if at least one of them is not
      // zero. Added and deleted files are told apart by their mark.
      if (f.ChangeType == "modified" && (f.LinesAdded >= 1 || f.LinesRemoved >= 1)) {
        line += fmt::format(" (+{}/-{})", f.LinesAdded, f.LinesRemoved);
      }
      // Exchanges are the more precise origin, so sessions are counted only when no exchange is
      // recorded. A file with neither gets no count.
      if (!f.ExchangeIDs.empty()) {
        line += kGrey.Render(Plural(f.ExchangeIDs.size(), "exchange", "exchanges"));
      } else if (!f.SessionIDs.empty()) {
        line += kGrey.Render(Plural(f.SessionIDs.size(), "session", "sessions"));
      }
      out += line + "\n";
    }
    if (!allFiles.empty()) {
      std::string hint = "  ↑/↓ navigate • Enter to see exchanges";
      if (!filterExchangeID.empty()) hint += " • c clear filter";
      out += "\n" + kNavHint.Render(hint) + "\n";
    }
  }

  // Without a recorded creator both names are empty and the line reads "Created by @ on ...".
  const client::DigestActorInfo by = d.CreatedBy.value_or(client::DigestActorInfo{});
  out += "\n" + kGrey.Render(fmt::format("Created by {}@{} on {}", Cell(by.Username),
                                         Cell(by.Hostname), CreationDate(d.CreatedAt)));
  return out;
}

// Lists the exchanges that touched the selected file. It can be drawn while they are still
// loading, or with no file selected.
std::string DigestModel::viewFileExchanges() const {
  const std::string path = selectedFile ? selectedFile->FilePath : "";
  std::string out = kExchangesTitle.Render("Exchanges for: " + Cell(path)) + "\n\n";
  if (selectedFile) {
    // Session ids may repeat, so a set counts each one once: s1, s1, s2 makes two sessions.
    const std::set<std::string> sessionsOf(selectedFile->SessionIDs.begin(),
                                           selectedFile->SessionIDs.end());
    out += fmt::format("  Modified by {} exchange(s) across {} session(s)\n\n",
                       selectedFile->ExchangeIDs.size(), sessionsOf.size());
  }
  if (fileExchanges.empty()) {
    // An empty list has two meanings, and only the flag tells them apart: the answer came and held
    // nothing, or it has not come yet.
    out += fileExchangesLoaded ? "  No exchanges found\n" : "  Loading exchanges...\n";
  }
  for (size_t i = 0; i < fileExchanges.size(); ++i) {
    const client::Exchange& x = fileExchanges[i];
    const bool on = static_cast<int>(i) == fileExchangeIdx;
    // The title is cleaned before styling, since the style adds escape codes that belong to the
    // screen and not to the record.
    const std::string title = Cell(getExchangeTitle(x));
    // Numbers shown to the user start at 1, while fileExchangeIdx starts at 0.
    out += fmt::format("{}[{}] {}\n", on ? "→ " : "  ", i + 1,
                       on ? kOnExchange.Render(title) : kExchange.Render(title));
    const std::string session = "Session: " + Cell(ui::CutText(x.SessionID, 8, 8, ""));
    out += "      " +
           kGrey.Render(fmt::format("{} • {} • {}", session, Cell(x.AgentType),
                                    formatRelativeTime(x.StartTime, *clock))) +
           "\n\n";
  }
  out +=
      "\n" + kGrey.Render("[enter] View Exchange  [d] View Diff  [f] Filter to Exchange  [b] Back");
  return out;
}

// Offers the video before finalizing. This only draws the choices; nothing is finalized or
// recorded from here.
std::string DigestModel::viewFinalizeConfirm() const {
  std::string out = kTitle.Render("Finalize Digest") + "\n\n";
  // Skipped when no digest is loaded, so the question can still be drawn.
  if (currentDigest) out += "  Digest: " + Cell(currentDigest->Title) + "\n\n";
  out += Box("244").Render(
             "Would you like to record a walkthrough video?\n\n"
             "A 60-second video explaining your changes helps\n"
             "teammates understand the context behind the code.") +
         "\n\n";
  // Keeps the three choices in one form: indent, coloured key, bold label. The note about the
  // browser is added outside, in grey.
  const auto option = [](const char* key, const char* label) {
    return "  " + kOptionKey.Render(key) + " " + kBold.Render(label);
  };
  out += option("[r]", "Record Video") + kGrey.Render(" (opens browser)") + "\n";
  out += option("[s]", "Skip & Finalize") + "\n";
  out += option("[Esc]", "Cancel") + "\n";
  return out;
}

// Shown while the recording runs in the browser. The status line is redrawn from recordingStatus
// each time, so it follows that field without any state of its own.
std::string DigestModel::viewRecordingWait() const {
  std::string out = kRecordingTitle.Render("Recording in Browser...") + "\n\n";
  // The status is cleaned before it goes into the box, so stray control characters cannot break
  // the frame.
  out += Box("214").Render("Complete your recording in the browser window.\n\nStatus: " +
                           Cell(recordingStatus) + "\n") +
         "\n\n";
  out += kHelp.Render("  [c/Esc] Cancel recording");
  return out;
}

}  // namespace quirn::tui
