// What the ask screen draws: the layout, the viewport content, one turn and
// the lines its result boxes take.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "pkg/base/strings.h"
#include "pkg/term/layout.h"
#include "pkg/term/style.h"
#include "pkg/tui/ask.h"
#include "pkg/ui/recorded_text.h"
#include "pkg/ui/ui.h"

namespace quirn::tui {
namespace {

using term::Style;

const Style kMargin = Style().MarginLeft(2);
const Style kAccent = Style().Bold().Foreground("213").MarginLeft(2);
const Style kMuted = Style().Foreground("244").MarginLeft(2);

// viewAsk picks a frame with a modulo of 10, so this list and that number must change together.
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr size_t kSnippetBytes = 60;
constexpr size_t kArgumentsBytes = 60;
constexpr size_t kContextLines = 10;

std::string trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

// Word-wrapped into a block `width` columns wide, with the margin.
std::string wrapped(std::string_view text, int width) {
  return kMargin.Width(width).Render(ui::RecordedLines(text));
}

// For a `width` of 36 the style is 38 wide: one column of padding each side leaves 36 for text.
// The border makes it 40 and the margin starts it two columns in.
Style box(std::string_view border, int width) {
  // The width holds the inner spacing; the border is outside it.
  return Style()
      .Border(term::kRoundedBorder)
      .BorderForeground(border)
      .Padding(0, 1)
      .Width(width + 2)
      .MarginLeft(2);
}

// Blocks joined with one blank line between neighbours, and the lines the
// block added last takes in the joined text (a turn's result boxes, a turn
// in the content).
class Blocks {
 public:
  void Add(std::string block) {
    if (!blocks_.empty()) next_line_ += 1;  // the blank line between blocks
    start_ = next_line_;
    next_line_ += term::Height(block);
    blocks_.push_back(std::move(block));
  }
  // The first and last line of the block added last.
  int LastStart() const { return start_; }
  // Meaningful only after an Add, and overwritten by the next one; with no block yet it would be
  // -1.
  int LastEnd() const { return next_line_ - 1; }
  std::string Join() const {
    size_t size = 0;
    // The 2 is the separator's size; counting it for the last block too leaves a little room to
    // spare.
    for (const std::string& block : blocks_) size += block.size() + 2;
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < blocks_.size(); ++i) {
      if (i > 0) out.append("\n\n");
      out.append(blocks_[i]);
    }
    return out;
  }
  // The blocks with the blank lines between them, as pieces of whole lines.
  std::vector<std::string> Pieces() && {
    // The empty piece stands for the blank line, so line numbers counted in Add hold here as they
    // do for Join. Blocks a and b give a, an empty piece, b. The blocks are moved out, hence the
    // call on an expiring object only.
    std::vector<std::string> pieces;
    pieces.reserve(blocks_.size() * 2);
    for (std::string& block : blocks_) {
      if (!pieces.empty()) pieces.emplace_back();
      pieces.push_back(std::move(block));
    }
    return pieces;
  }

 private:
  std::vector<std::string> blocks_;
  int start_ = 0;
  // Lines taken so far, which is also the number of the first line after the last block.
  int next_line_ = 0;
};

std::string stepNumber(int64_t step) { return fmt::format("{}.", step); }

// Appends one match's lines to the box's list: a heading, then either its context or a cut
// snippet. The turn, result and match numbers, all from 0, find both its expanded mark and the
// focus, so they must be positions in the model's own lists.
void codeMatchLines(const Model& m, int turn, int result, int match, const client::AskCodeMatch& cm,
                    std::vector<std::string>& lines) {
  static const Style kHeading = Style().Foreground("244");
  static const Style kHeadingFocused = Style().Foreground("244").Background("237");
  static const Style kHit = Style().Foreground("229").Background("235");
  static const Style kOther = Style().Foreground("243");
  static const Style kHint = Style().Foreground("240").Italic();
  // A match without a mark is collapsed, the same as one marked false.
  const auto mark = m.askExpandedCodeMatches.find(codeMatchKey(turn, result, match));
  const bool expanded = mark != m.askExpandedCodeMatches.end() && mark->second;
  const bool focused =
      m.askFocusedCodeMatch && *m.askFocusedCodeMatch == codeMatchPos{turn, result, match};
  const std::string heading =
      fmt::format("  {} {}:{}", expanded ? "▼" : "▶", ui::RecordedCell(cm.FilePath), cm.LineNumber);
  lines.push_back((focused ? kHeadingFocused : kHeading).Render(heading));
  if (expanded) {
    // Twelve context lines show as ten and an ellipsis line; exactly ten show without it.
    const size_t shown = std::min(cm.ContextLines.size(), kContextLines);
    for (size_t i = 0; i < shown; ++i) {
      const std::string& line = cm.ContextLines[i];
      // The raw line is searched for the raw snippet, before RecordedCell prepares the line for
      // display. An empty snippet is found in any line.
      const bool hit = line.find(cm.Snippet) != std::string::npos;
      lines.push_back((hit ? kHit : kOther).Render("    " + ui::RecordedCell(line)));
    }
    if (cm.ContextLines.size() > kContextLines) lines.push_back(kOther.Render("    ..."));
    if (focused) lines.push_back(kHint.Render("    (space to collapse)"));
  } else {
    // Cut before RecordedCell, so the limit is applied to the snippet as received.
    const std::string snippet = ui::CutText(cm.Snippet, kSnippetBytes, kSnippetBytes, "…");
    lines.push_back(kOther.Render("    " + ui::RecordedCell(snippet)));
    if (focused) lines.push_back(kHint.Render("    (space to expand)"));
  }
}

// Gathers the parts as list entries, some of them several lines tall, and frames them together.
// Parts without data add no entry, so box heights differ; renderTurn takes the height from the
// finished box, and a new part here needs no line count elsewhere.
std::string resultBox(const Model& m, int turn, int index, const client::AskResult& r, int w) {
  static const Style kNumber = Style().Bold().Foreground("213");
  static const Style kTitle = Style().Bold().Foreground("219");
  static const Style kMeta = Style().Foreground("244");
  static const Style kCode = Style().Bold().Foreground("214");
  std::vector<std::string> lines;
  lines.push_back(kNumber.Render(fmt::format("{}.", index + 1)) + " " +
                  kTitle.Render(ui::RecordedCell(r.Title)));
  std::vector<std::string> meta;
  // The zero time means the result has no timestamp, and the age is left out.
  if (r.Timestamp != base::kZeroTime)
    meta.push_back(ui::FormatRelativeTime(r.Timestamp, m.clock->Now()));
  if (!r.ExchangeID.empty()) {
    meta.push_back("exchange " + ui::RecordedCell(r.ExchangeID.substr(0, 8)));
  }
  if (!meta.empty()) lines.push_back(kMeta.Render(fmt::format("{}", fmt::join(meta, " • "))));
  // The first text found wins: the summary, the enrichment's summary, the agent's reply. A summary
  // of nothing but white space counts as empty. With none of the three, the box has no body.
  std::string body = trimmed(r.Summary);
  if (body.empty() && r.Enrichment) body = r.Enrichment->Summary;
  if (body.empty()) body = r.AgentReply;
  if (!body.empty()) lines.push_back(Style().Width(w - 2).Render(ui::RecordedLines(body)));
  if (!r.CodeMatches.empty()) {
    const size_t n = r.CodeMatches.size();
    lines.push_back(kCode.Render(fmt::format("Code ({} match{})", n, n >= 2 ? "es" : "")));
    for (size_t i = 0; i < n; ++i) {
      codeMatchLines(m, turn, index, static_cast<int>(i), r.CodeMatches[i], lines);
    }
  }
  if (r.Enrichment && !r.Enrichment->Tags.empty()) {
    std::vector<std::string> tags;
    for (const std::string& tag : r.Enrichment->Tags) tags.push_back(ui::RecordedCell(tag));
    lines.push_back(kMeta.Render(fmt::format("Tags: {}", fmt::join(tags, ", "))));
  }
  return box("63", w).Render(fmt::format("{}", fmt::join(lines, "\n")));
}

// Draws the question, then one of three endings: the error, the answer with its tools and result
// boxes, or the steps so far. `spans` may be null; otherwise each result box adds its lines,
// counted from this turn's own first line.
std::string renderTurn(const Model& m, int turn_index, int width, bool pending,
                       const std::string& query, const client::AskResponse* response,
                       const std::optional<Error>& err, const std::vector<client::AskTrace>& traces,
                       std::vector<resultBounds>* spans) {
  // Four columns go to margin and frame, with a floor of 36: 100 gives 96, 40 gives 36, and 30
  // still gives 36, so a narrow caller gets text wider than it asked for.
  const int w = width < 40 ? 36 : width - 4;
  Blocks blocks;
  blocks.Add(kAccent.Render("you"));
  blocks.Add(wrapped(query, w));
  // Tested before the response, so a turn holding both shows only the error.
  if (err) {
    blocks.Add(box("196", w).Render(ui::RecordedLines("error: " + err->message())));
    return blocks.Join();
  }
  if (response != nullptr) {
    const client::AskResponse& resp = *response;
    blocks.Add(kAccent.Render(resp.Results.empty()
                                  ? std::string("ambrel")
                                  : fmt::format("ambrel · {} result(s)", resp.Results.size())));
    const std::string answer = trimmed(resp.Answer);
    blocks.Add(wrapped(answer.empty() ? "No summary provided." : answer, w));
    if (!resp.Traces.empty()) {
      blocks.Add(kMuted.Render("tools"));
      for (const client::AskTrace& t : resp.Traces) {
        std::string line = stepNumber(t.Step) + " " + ui::RecordedCell(t.Tool);
        if (!t.ResultSummary.empty()) line += " – " + ui::RecordedCell(t.ResultSummary);
        blocks.Add(kMuted.Render(line));
      }
    }
    for (size_t i = 0; i < resp.Results.size(); ++i) {
      const client::AskResult& r = resp.Results[i];
      blocks.Add(resultBox(m, turn_index, static_cast<int>(i), r, w));
      // The box's lines are known as it is laid out, so a title holding a
      // box corner cannot shift them.
      if (spans != nullptr) {
        // Must directly follow the box's Add, as the next block moves LastStart and LastEnd on.
        spans->push_back({blocks.LastStart(), blocks.LastEnd(), turn_index, static_cast<int>(i),
                          r.Title, r.Summary, r.ExchangeID});
      }
    }
    return blocks.Join();
  }
  // The model's live steps belong to the running question, so only a pending turn may show them.
  // Until some arrive, and for other turns, the turn's own traces are used.
  const std::vector<client::AskTrace>& steps =
      pending && !m.askTraces.empty() ? m.askTraces : traces;
  if (steps.empty()) {
    blocks.Add(kMuted.Render("…"));
    return blocks.Join();
  }
  static const Style kNumber = Style().Bold().Foreground("214");
  static const Style kLabel = Style().Foreground("219");
  static const Style kSummary = Style().Foreground("244");
  blocks.Add(kAccent.Render("ambrel · working"));
  for (const client::AskTrace& t : steps) {
    const std::string args = trimmed(t.Arguments);
    std::string label = ui::RecordedCell(t.Tool);
    // Long arguments are dropped whole, not cut: 59 bytes appear in brackets after the tool, 60
    // leave the tool's name alone.
    if (!args.empty() && args.size() < kArgumentsBytes) {
      label = fmt::format("{}({})", label, ui::RecordedCell(args));
    }
    const std::string summary = trimmed(t.ResultSummary);
    blocks.Add(
        kMargin.Render(kNumber.Render(stepNumber(t.Step)) + " " + kLabel.Render(label) + " – " +
                       kSummary.Render(summary.empty() ? "running…" : ui::RecordedCell(summary))));
  }
  return blocks.Join();
}

// Only the last turn can be pending: index 2 of 3 turns passes, index 1 does not, even if it has
// neither a response nor an error.
bool turnPending(const Model& m, int turn_index, const askTurn& turn) {
  return !turn.Response && !turn.Err && turn_index + 1 == static_cast<int>(m.askTurns->size());
}

std::string helpLine(const Model& m) {
  if (m.askInput.Focused()) return "Ctrl+S=scroll mode • Enter=submit • Ctrl+N=new session";
  std::string scroll = "↕ scroll";
  if (m.askViewport.TotalLineCount() > m.askViewport.Height()) {
    // The percentage is truncated, so 0.996 reads 99%.
    scroll =
        fmt::format("↕ {}% • ↑/↓/PgUp/PgDn", static_cast<int>(m.askViewport.ScrollPercent() * 100));
  }
  // The jump and expand keys are offered only when some answer holds code, and the space key only
  // once a match has the focus.
  if (!hasCodeMatches(m)) {
    return scroll + " • c=copy response • t=copy turn • Ctrl+S/Enter=type";
  }
  if (m.askFocusedCodeMatch) {
    return scroll + " • n/N=jump • space=expand • shift+e=expand all • c/t=copy";
  }
  return scroll + " • n=jump to code • shift+e=expand all • c/t=copy";
}

std::string statusLine(const Model& m) {
  std::string line = m.askSessionID.empty() ? std::string("Session not started")
                                            : "Session " + m.askSessionID.substr(0, 8);
  // A status that names the session already stands alone.
  if (!m.askSessionID.empty() && m.askStatus.starts_with(line)) {
    line = m.askStatus;
  } else {
    line += " • " + m.askStatus;
  }
  const std::string mode = askMode(m);
  if (!mode.empty()) line += " • Mode " + mode;
  const std::string episode = trimmed(m.episodeActive);
  if (!episode.empty()) line += " • Episode " + episode;
  // The session id, the failure and the episode come from the daemon.
  return ui::RecordedCell(line);
}

}  // namespace

// An unset width counts as 100. So 0 gives 92, 120 gives 112, and 44 gives the floor of 40;
// renderTurn then takes its own margin off.
int askTurnWidth(const Model& m) {
  const int width = m.width > 0 ? m.width : 100;
  return std::max(width - 8, 40);
}

// Shared by viewAsk, which draws the line, and askViewportTop, which makes room for it, so the two
// cannot disagree. Loading alone is not enough: the last turn must still be open.
bool askWorkingLineShown(const Model& m) {
  if (!m.askLoading || m.askTurns->empty()) return false;
  const askTurn& last = m.askTurns->back();
  return !last.Response && !last.Err;
}

// Rows in viewAsk above the viewport: title 0, blank 1, status 2, blank 3, viewport 4. The working
// line and its blank make that 6. The notice's lines are not counted here.
int askViewportTop(const Model& m) { return askWorkingLineShown(m) ? 6 : 4; }

std::string askMode(const Model& m) { return trimmed(m.askModeLabel); }

bool hasCodeMatches(const Model& m) {
  for (const askTurn& turn : *m.askTurns) {
    if (!turn.Response) continue;
    for (const client::AskResult& r : turn.Response->Results) {
      if (!r.CodeMatches.empty()) return true;
    }
  }
  return false;
}

// The same drawing as renderAskTurnWithTracking, but the caller says whether the turn is pending
// and gets no box lines. The time is not used.
std::string renderAskTurnView(const Model& m, int turn_index, int width, bool pending,
                              const std::string& query, const client::AskResponse* response,
                              const std::optional<Error>& err, base::Time,
                              const std::vector<client::AskTrace>& traces) {
  return renderTurn(m, turn_index, width, pending, query, response, err, traces, nullptr);
}

// The lines returned count from the turn's top; askContentBlocks shifts them to the whole content.
std::pair<std::string, std::vector<resultBounds>> renderAskTurnWithTracking(const Model& m,
                                                                            int turn_index,
                                                                            int width,
                                                                            const askTurn& turn) {
  std::vector<resultBounds> spans;
  std::string text = renderTurn(m, turn_index, width, turnPending(m, turn_index, turn), turn.Query,
                                turn.Response.get(), turn.Err, turn.Traces, &spans);
  return {std::move(text), std::move(spans)};
}

namespace {

// The content's blocks, and where each result box lies in them.
Blocks askContentBlocks(const Model& m, std::vector<resultBounds>& spans) {
  static const Style kHint = Style().Foreground("240").MarginLeft(2);
  Blocks blocks;
  // The hint has no result boxes, so `spans` is left as it came.
  if (m.askTurns->empty()) {
    blocks.Add(
        kHint.Render("Try prompts like \"authentication system design decisions\" or "
                     "\"recent caching optimisations\"."));
    return blocks;
  }
  const int width = askTurnWidth(m);
  std::string separator;
  // The dash takes several bytes in UTF-8, so it is appended once per column instead of filled in
  // as a single char.
  for (int i = 0; i < width; ++i) separator += "─";
  separator = kHint.Render(separator);
  blocks.Add(separator);
  for (size_t i = 0; i < m.askTurns->size(); ++i) {
    auto [text, turn_spans] =
        renderAskTurnWithTracking(m, static_cast<int>(i), width, (*m.askTurns)[i]);
    blocks.Add(std::move(text));
    for (resultBounds& span : turn_spans) {
      span.startLine += blocks.LastStart();
      span.endLine += blocks.LastStart();
      spans.push_back(std::move(span));
    }
    blocks.Add(separator);
  }
  return blocks;
}

}  // namespace

std::pair<std::string, std::vector<resultBounds>> buildAskContent(const Model& m) {
  std::vector<resultBounds> spans;
  const Blocks blocks = askContentBlocks(m, spans);
  return {blocks.Join(), std::move(spans)};
}

// Content and box lines are replaced together, since the lines are valid only for the content they
// were counted in. Drawing fills `spans`, so it has to come before they are stored.
void updateAskContent(Model& m) {
  std::vector<resultBounds> spans;
  // Handed over in pieces: joining a long conversation into one text would
  // copy all of it once more.
  m.askViewport.SetContent(askContentBlocks(m, spans).Pieces());
  m.askResultBounds.set(std::move(spans));
  m.askContentDirty = false;
}

std::string askNoticeBlock(const Model& m) {
  static const Style kNotice = Style().Foreground("214").MarginLeft(2);
  // Ask's own word first: the daemon's notice speaks of cards and summaries.
  const std::string text =
      m.askNoLLM ? std::string(kAskNoLLMNotice) + " " + std::string(kLLMHint) + "." : m.llmNotice;
  if (text.empty()) return "";
  return kNotice.Width(std::max(m.width - 4, 20)).Render(text);
}

// Stacks the screen from title to help line without changing the model. Rows added or removed
// above the viewport must be matched in askViewportTop.
std::string viewAsk(const Model& m) {
  static const Style kStatus = Style().Foreground("241").MarginLeft(2);
  static const Style kWorking = Style().Bold().Foreground("214").MarginLeft(2);
  static const Style kHelp = Style().Foreground("240").MarginLeft(2);
  std::string out = kAccent.Render("Quirn Ask") + "\n\n" + kStatus.Render(statusLine(m));
  if (const std::string notice = askNoticeBlock(m); !notice.empty()) out += "\n" + notice;
  if (askWorkingLineShown(m)) {
    const std::string phrase = m.askActivePhrase.empty() ? askPhrases().front() : m.askActivePhrase;
    // In C++ a negative number keeps its sign under %, so 10 is added before the second modulo: -3
    // gives 7, and 23 gives 3.
    const int frame = ((m.pulseFrame % 10) + 10) % 10;
    out += "\n\n" + kWorking.Render(fmt::format("{} {} with Quirn", kSpinner[frame], phrase));
  }
  // A copy, because the model is const here. If updateAskContent has not filled the viewport yet,
  // the content is built for this one drawing and then dropped, its box lines with it.
  term::Viewport viewport = m.askViewport;
  if (viewport.TotalLineCount() == 0) {
    viewport.SetContent(buildAskContent(m).first);
  }
  out += "\n\n" + viewport.View();
  out += "\n\n" + kAccent.Render("Ask Quirn");
  out += "\n\n" + kMargin.Render(m.askInput.View());
  if (m.askReady) out += "\n\n" + kHelp.Render(helpLine(m));
  return out;
}

}  // namespace quirn::tui
