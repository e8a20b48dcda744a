// One entry of the decision timeline as text: the header line with its
// tree connector, age, kind badge and title; the Agent, Actor and Impact
// lines; and, when expanded, the session or exchange card, the snapshot or
// digest details and the file list. Everything recorded (prompts, replies,
// the LLM's cards, ids, paths) is escaped before it is drawn; cuts end on
// whole characters.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/term/style.h"
#include "pkg/tui/format.h"
#include "pkg/tui/timeline.h"
#include "pkg/tui/timeline_format.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

using client::TimelineEntry;
using term::Style;

const Style kSelection = Style().Foreground("42").Bold();
const Style kAI = Style().Foreground("42");
const Style kSession = Style().Foreground("81");
const Style kDigest = Style().Foreground("141").Bold();
const Style kSnapshot = Style().Foreground("178");
const Style kGrey = Style().Foreground("244");
const Style kGreyBold = Style().Foreground("244").Bold();
const Style kHint = Style().Foreground("244").Italic();
const Style kAgent = Style().Foreground("81");
const Style kActor = Style().Foreground("150");
const Style kPhase = Style().Foreground("214");
const Style kBold = Style().Bold();
const Style kSelectedLine = Style().Background("236");
const Style kChip = Style().Foreground("81").Background("236").Padding(0, 1);
const Style kDigestChip = Style().Foreground("141").Background("236").Padding(0, 1);

// Exchanges by this agent get a [Restore] badge and neither an Agent line nor a Reply field.
constexpr std::string_view kRestoreAgent = "restore-helper";

// A recorded value on one line.
std::string Cell(std::string_view text) { return ui::RecordedCell(text); }

// The first `n` bytes of a recorded id, on a character boundary.
std::string Short(std::string_view id, size_t n = 8) { return ui::CutText(Cell(id), n, n, ""); }

// Only 1 is singular; 0 takes the "s" too.
const char* Plural(int64_t n) { return n == 1 ? "" : "s"; }

// The leading space lets the count follow a summary directly: 1 gives " (1 file)", 3 gives " (3
// files)".
std::string FileCount(size_t n) {
  return kGrey.Render(fmt::format(" ({} file{})", n, Plural(static_cast<int64_t>(n))));
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Each value is escaped before it is styled, so the escaping never touches what the style adds.
// The spaces between chips stay unstyled.
std::string Chips(const std::vector<std::string>& values, const Style& chip) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += chip.Render(Cell(values[i]));
  }
  return out;
}

// The lines of `text`, line breaks removed.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The views point into the caller's text, which must outlive them; callers therefore keep the
  // wrapped string in a named variable. Even an empty text gives one line, so front() is valid on
  // the result.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == text.npos ? text.npos : nl - start));
    if (nl == text.npos) return lines;
    start = nl + 1;
  }
}

// Counts decoded characters rather than bytes: "é:" counts 2 though it takes three bytes. An
// indent built from this count matches the label's characters.
size_t Characters(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += base::DecodeRune(text.substr(i)).size) ++n;
  return n;
}

// A labelled value wrapped to `width`: the label and the first line, then
// the later lines under the value. A value whose first line is empty
// writes nothing.
void WrappedField(std::string& out, const std::string& indent, std::string_view label,
                  std::string_view value, int width) {
  const std::string wrapped = wrapText(ui::RecordedLines(value), width);
  const auto lines = SplitLines(wrapped);
  if (lines.front().empty()) return;
  out += indent + kGrey.Render(label);
  out += lines.front();
  out += '\n';
  // "Intent: " has 8 characters, so later lines start 8 spaces past the indent, right under the
  // value.
  const std::string under = indent + std::string(Characters(label), ' ');
  for (size_t i = 1; i < lines.size(); ++i) {
    // Blank lines inside the value are dropped, which keeps the field in one block.
    if (lines[i].empty()) continue;
    out += under;
    out += lines[i];
    out += '\n';
  }
}

// The match is exact, so "High" or an unknown value gets the grey style. The statics live until
// the program ends, which keeps the returned references valid.
const Style& ComplexityStyle(const std::string& complexity) {
  static const Style kLow = Style().Foreground("42");
  static const Style kMedium = Style().Foreground("214");
  static const Style kHigh = Style().Foreground("196");
  if (complexity == "low") return kLow;
  if (complexity == "medium") return kMedium;
  if (complexity == "high") return kHigh;
  return kGrey;
}

// What the kind of entry decides about the header line. The style is for the badge alone; the
// title comes already escaped and with its suffixes styled.
struct Heading {
  std::string badge;
  // Not owned: it points at one of the constants above, which outlive each Heading.
  const Style* style = &kGrey;
  std::string title;  // with its suffixes
};

// Falls back to the first 8 bytes of the session's id when there is no card or its title is empty.
std::string SessionTitle(const TimelineEntry& e) {
  std::string title;
  if (e.SessionEnrichment && !e.SessionEnrichment->Title.empty()) {
    title = Cell(e.SessionEnrichment->Title);
  } else {
    title = "Session " + Short(e.SessionID);
  }
  // The duration shares the brackets with the count, so a session counting no exchanges shows
  // neither.
  if (e.ExchangeCount > 0) {
    title += kGrey.Render(fmt::format(" ({} • {} exchange{})", formatTUIDuration(e.Duration),
                                      e.ExchangeCount, Plural(e.ExchangeCount)));
  }
  // A digest without a title still gets its chip, with the box alone, so that membership shows.
  if (!e.BelongsToDigestID.empty()) {
    const std::string chip = e.BelongsToDigestTitle.empty()
                                 ? "📦"
                                 : "📦 " + ui::CutText(Cell(e.BelongsToDigestTitle), 15, 12);
    title += " " + kDigestChip.Render(chip);
  }
  return title;
}

// The trigger and the file count are each optional, and with neither the brackets are left out. A
// count of 3 without a trigger gives " (3 files)".
std::string SnapshotTitle(const TimelineEntry& e) {
  std::string title =
      e.SnapshotTitle.empty() ? "Snapshot " + Short(e.SnapshotID) : Cell(e.SnapshotTitle);
  std::vector<std::string> parts;
  if (!e.TriggerType.empty()) parts.push_back(formatSnapshotTrigger(Cell(e.TriggerType)));
  if (e.DocumentCount >= 1) {
    parts.push_back(fmt::format("{} file{}", e.DocumentCount, Plural(e.DocumentCount)));
  }
  if (!parts.empty()) title += kGrey.Render(" (" + Join(parts, " • ") + ")");
  return title;
}

// The status is the first part in each case, so the brackets are never empty; the session count
// joins it only above zero.
std::string DigestTitle(const TimelineEntry& e) {
  std::vector<std::string> parts{formatDigestStatus(Cell(e.DigestStatus))};
  if (e.DigestSessionCount > 0) {
    parts.push_back(
        fmt::format("{} session{}", e.DigestSessionCount, Plural(e.DigestSessionCount)));
  }
  return Cell(e.DigestTitle) + kGrey.Render(" (" + Join(parts, " • ") + ")");
}

}  // namespace

// Builds the text in order: the heading chosen by type, the header line, the information lines,
// then the details. Besides its arguments it reads the model's width, clock, picks and nested
// indices, so the same entry can come out differently as these change.
std::string TimelineModel::renderEntry(const TimelineEntry& e, bool isSelected, bool isExpanded,
                                       bool isLast) const {
  Heading h;
  if (e.Type == "digest") {
    h = {"[Digest]", &kDigest, DigestTitle(e)};
  } else if (e.Type == "manual") {
    h = {"[Manual]", &kGrey, Cell(e.InferredIntent)};
  } else if (e.Type == "session") {
    // The tick needs picking mode as well as a picked id; outside the mode a session has its plain
    // badge.
    if (digestSelectionMode && selectedSessionIDs.contains(e.SessionID)) {
      h = {"[✓ Session]", &kSelection, SessionTitle(e)};
    } else {
      h = {digestSelectionMode ? "[ ] Session" : "[Session]", &kSession, SessionTitle(e)};
    }
  } else if (e.Type == "exchange") {
    if (e.AgentType == kRestoreAgent) {
      // A restore is titled by its reply, or by its prompt when there is no reply.
      h = {"[Restore]", &kSession, Cell(e.AgentReply.empty() ? e.UserPrompt : e.AgentReply)};
    } else {
      const bool titled = e.Enrichment && !e.Enrichment->Title.empty();
      h = {"[AI]", &kAI, Cell(titled ? e.Enrichment->Title : e.UserPrompt)};
    }
  } else if (e.Type == "snapshot") {
    if (!digestSelectionMode) {
      h = {"[📸 Snapshot]", &kSnapshot, SnapshotTitle(e)};
    } else if (!e.SnapshotID.empty() && e.SnapshotID == selectedBaselineSnapshotID) {
      // An unset pick is an empty string, so without the first test a snapshot lacking an id would
      // match it and be marked as chosen.
      h = {"[FROM 📸]", &kSelection, SnapshotTitle(e)};
    } else if (!e.SnapshotID.empty() && e.SnapshotID == selectedCurrentSnapshotID) {
      h = {"[TO 📸]", &kSelection, SnapshotTitle(e)};
    } else {
      h = {"[ ] 📸 Snapshot", &kSnapshot, SnapshotTitle(e)};
    }
  } else {
    // An unknown type is still drawn, so the list keeps one row for each entry.
    h = {"[Unknown]", &kGrey, Cell(e.InferredIntent)};
  }

  // The last entry closes the tree: its corner has nothing below it, so a space stands where the
  // others carry the line on.
  const char* pipe = isLast ? " " : "│";
  const std::string connector = isLast ? "└─" : "├─";
  const std::string info = fmt::format("  {}  ", pipe);
  // Details start two columns further in than the information lines, 7 against 5, with the pipe in
  // the same column.
  const std::string indent = fmt::format("  {}    ", pipe);
  // A width of 100 wraps at 80. Below 60 the floor of 40 holds, also for a model whose width is
  // still 0.
  const int wrap = std::max(width - 20, 40);

  std::string out;
  std::string header =
      fmt::format("{}{} {} {} {}", isSelected ? "→ " : "  ",
                  isSelected ? kSelection.Render(connector) : connector,
                  kBold.Render(formatRelativeTime(e.Timestamp, *clock)), h.style->Render(h.badge),
                  h.title);
  // The background goes over the finished line, title and suffixes included; the line feed stays
  // outside it.
  out += isSelected ? kSelectedLine.Render(header) : header;
  out += '\n';

  auto infoLine = [&](std::string_view label, const std::string& value) {
    out += info + kGrey.Render(label) + " " + value + "\n";
  };
  const bool exchange = e.Type == "exchange";
  if (exchange && !e.AgentType.empty() && e.AgentType != kRestoreAgent) {
    infoLine("Agent:", kAgent.Render(Cell(e.AgentType)));
  }
  if (exchange && (!e.ActorUsername.empty() || !e.ActorHost.empty())) {
    // With one half missing, joining the two yields the other without an "@"; with both it reads
    // user@host. Escaping comes after the join and so covers both halves.
    std::string actor = e.ActorUsername.empty() || e.ActorHost.empty()
                            ? e.ActorUsername + e.ActorHost
                            : e.ActorUsername + "@" + e.ActorHost;
    infoLine("Actor:", kActor.Render(Cell(actor)));
  }
  // The summary and the file count are independent: three changed files without a summary give
  // just " (3 files)".
  std::string impact = e.Impact ? Cell(e.Impact->Summary) : std::string();
  if (!e.FileChanges.empty()) impact += FileCount(e.FileChanges.size());
  infoLine("Impact:", impact);

  if (isExpanded) {
    if (e.Type == "session" && e.SessionEnrichment) {
      const client::SessionEnrichment& card = *e.SessionEnrichment;
      WrappedField(out, indent, "Intent: ", card.Intent, wrap);
      if (!card.Scope.empty()) {
        out += indent + kGrey.Render("Type: ") + formatSessionScope(Cell(card.Scope)) + "\n";
      }
      if (!card.KeyDecisions.empty()) {
        out += indent + kGrey.Render("Decisions:") + "\n";
        for (const std::string& decision : card.KeyDecisions) {
          // Decisions wrap 10 columns narrower than the plain fields, for instance at 70 instead
          // of 80.
          const std::string wrapped = wrapText(ui::RecordedLines(decision), wrap - 10);
          const auto lines = SplitLines(wrapped);
          // An empty decision would otherwise leave a bare bullet.
          if (lines.front().empty()) continue;
          out += indent + "  • ";
          out += lines.front();
          out += '\n';
          for (size_t i = 1; i < lines.size(); ++i) {
            if (lines[i].empty()) continue;
            // Four spaces equal the width of the bullet prefix, so continued lines align with the
            // text above them.
            out += indent + "    ";
            out += lines[i];
            out += '\n';
          }
        }
      }
      if (!card.Technologies.empty()) {
        out += indent + kGrey.Render("Technologies: ") + Chips(card.Technologies, kChip) + "\n";
      }
      out += '\n';
      if (!e.Exchanges.empty()) {
        const int n = static_cast<int>(e.Exchanges.size());
        out += indent + kGreyBold.Render(fmt::format("Exchanges ({}):", n)) + "\n";
        for (int i = 0; i < n; ++i) {
          const TimelineEntry& x = e.Exchanges[static_cast<size_t>(i)];
          // The nested indices belong to the selected session only. Without isSelected, another
          // session drawn expanded would show a cursor on its row of the same number.
          const bool chosen = isSelected && i == selectedNestedIdx;
          const bool open = isSelected && i == expandedNestedIdx;
          const bool final = i == n - 1;
          // Both forms take two columns, so moving the cursor does not shift the row.
          const std::string cursor = chosen ? kSelection.Render("▸ ") : "  ";
          const char* nested_pipe = final ? " " : "│";
          // Only the prompt is cut; a card's title is shown in full.
          const std::string title = x.Enrichment && !x.Enrichment->Title.empty()
                                        ? Cell(x.Enrichment->Title)
                                        : ui::CutText(Cell(x.UserPrompt), 60, 57);
          out += indent + cursor + (final ? "└─" : "├─") + " " +
                 kGrey.Render(formatRelativeTime(x.Timestamp, *clock)) + " " +
                 (chosen ? kSelection.Render(title) : title) + "\n";
          const std::string summary = x.Impact ? Cell(x.Impact->Summary) : std::string();
          // An open exchange gives its prompt, reply and files instead of the summary line. The
          // file count is tied to that line, so a closed row without a summary shows no count.
          if (!summary.empty() && !open) {
            out += indent + cursor + nested_pipe + "  " + kGrey.Render(summary);
            if (!x.FileChanges.empty()) out += FileCount(x.FileChanges.size());
            out += '\n';
          }
          if (open) {
            // The cursor is part of the prefix, so the mark runs down the details of a chosen
            // exchange that is open.
            const std::string nested = indent + cursor + nested_pipe + "  ";
            if (!x.UserPrompt.empty()) {
              out += nested + kGrey.Render("Prompt: ") + ui::CutText(Cell(x.UserPrompt), 80, 77) +
                     "\n";
            }
            if (!x.AgentReply.empty()) {
              out += nested + kGrey.Render("Reply: ") + ui::CutText(Cell(x.AgentReply), 80, 77) +
                     "\n";
            }
            if (!x.FileChanges.empty()) {
              out += nested + kGrey.Render(fmt::format("Files ({}):", x.FileChanges.size())) + "\n";
              // All files of an open exchange are listed, unlike the entry's own list below, which
              // stops at 10.
              for (const auto& f : x.FileChanges) {
                out += nested + "  • " + formatChangeType(Cell(f.ChangeType)) + " " +
                       Cell(f.FilePath) + "\n";
              }
            }
            out += '\n';
          }
        }
        out += '\n';
      }
    }

    if (exchange) {
      if (e.Enrichment) {
        const client::DecisionEnrichment& card = *e.Enrichment;
        WrappedField(out, indent, "Intent: ", card.Intent, wrap);
        WrappedField(out, indent, "Approach: ", card.Approach, wrap);
        if (!card.Tags.empty()) {
          out += indent + kGrey.Render("Tags: ") + Chips(card.Tags, kChip) + "\n";
        }
        // Phase and complexity share one line, written if either is set. The two spaces go in only
        // when a phase stands before the complexity.
        if (!card.Phase.empty() || !card.Complexity.empty()) {
          out += indent;
          if (!card.Phase.empty()) out += kGrey.Render("Phase: ") + kPhase.Render(Cell(card.Phase));
          if (!card.Complexity.empty()) {
            if (!card.Phase.empty()) out += "  ";
            out += kGrey.Render("Complexity: ") +
                   ComplexityStyle(card.Complexity).Render(Cell(card.Complexity));
          }
          out += '\n';
        }
        out += '\n';
      }
      // A restore's reply is already its title, so it is not repeated here.
      if (!e.AgentReply.empty() && e.AgentType != kRestoreAgent) {
        WrappedField(out, indent, "Reply: ", e.AgentReply, wrap);
      }
    }

    if (e.Type == "snapshot") {
      out += indent + kGrey.Render("ID: ") + Cell(e.SnapshotID) + "\n";
      if (!e.GitCommitSha.empty()) {
        out += indent + kGrey.Render("Git Commit: ") + kSnapshot.Render(Short(e.GitCommitSha)) +
               "\n";
      }
      out += indent + kHint.Render("Press 'e' to view snapshot details") + "\n\n";
    }

    if (e.Type == "digest") {
      WrappedField(out, indent, "Description: ", e.DigestDescription, wrap);
      const auto& ids = e.DigestSessionIDs;
      if (!ids.empty()) {
        out += indent + kGrey.Render(fmt::format("Sessions ({}):", ids.size())) + "\n";
        // Shows at most five ids: of 7 sessions, five are listed and "... and 2 more" follows,
        // while exactly 5 get no such line.
        for (size_t i = 0; i < ids.size() && i < 5; ++i) {
          out += indent + "  • " + Short(ids[i]) + "\n";
        }
        if (ids.size() > 5) {
          out += indent + kGrey.Render(fmt::format("  ... and {} more", ids.size() - 5)) + "\n";
        }
      }
      out += indent + kHint.Render("Press 'd' to focus on this digest") + "\n\n";
    }

    // Outside the branches by type, so any expanded entry with changes gets the list. Of 12 files
    // the first 10 are named and the other 2 counted.
    if (!e.FileChanges.empty()) {
      out += indent + kGrey.Render("Files:") + "\n";
      const auto& files = e.FileChanges;
      for (size_t i = 0; i < files.size() && i < 10; ++i) {
        out += indent + "  " + getChangeIcon(files[i].ChangeType) + " " + Cell(files[i].FilePath) +
               "\n";
      }
      if (files.size() > 10) {
        out += indent + kGrey.Render(fmt::format("  ... and {} more", files.size() - 10)) + "\n";
      }
    }
  }

  // The connector carries no line feed, so whoever joins the entries must end that line. The last
  // entry's text ends with a line feed instead.
  if (!isLast) out += "  │";
  return out;
}

}  // namespace quirn::tui
