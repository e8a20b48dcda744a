/*
 * Draws one version of a file and handles the keys pressed on it, with the Model as the state that
 * all the functions share. A step sets showVersion at once and returns a command; its contentMsg
 * goes to handleContentMsg, which updates the Model and fills the viewport through
 * renderShowContent, while viewShow puts the header and footer around it. The history is read
 * newest first, so version v of n sits at index n - v, but the daemon is asked for index v - 1. A
 * showVersion of 0 means the newest version when drawing and is refused when loading.
 */
#include "pkg/tui/show.h"

#include <fmt/format.h>

#include <map>

#include "pkg/base/format.h"
#include "pkg/term/sanitize.h"
#include "pkg/term/style.h"
#include "pkg/tui/change_text.h"
#include "pkg/tui/diff.h"
#include "pkg/tui/format.h"
#include "pkg/tui/global_history.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/metadata.h"
#include "pkg/tui/styles.h"

namespace quirn::tui {
namespace {

using term::SanitizeForTerminal;

// Built on the first call and kept, so later changes to ruleStyle do not reach it. The dash takes
// several bytes, hence a string appended 80 times.
const std::string& Rule() {
  static const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 80; ++i) r += "─";
    return ruleStyle.Render(r);
  }();
  return rule;
}

// The longest prefix of at most `n` bytes that ends on a character.
std::string_view PrefixBytes(std::string_view text, size_t n) {
  size_t cut = 0;
  while (cut < text.size()) {
    const size_t size = base::DecodeRune(text.substr(cut)).size;
    // A character that would cross the limit is left out whole: with n = 4, "abcé" has 5 bytes and
    // gives "abc".
    if (cut + size > n) break;
    cut += size;
  }
  return text.substr(0, cut);
}

std::string Labelled(const char* label, const std::string& value) {
  return fmt::format("{} {}\n", labelStyle.Render(label), value);
}

// Gives user@host when both are known, else the one that is, else an empty string, which tells
// Metadata to leave the line out.
std::string Actor(const client::HistoryEntry& e) {
  if (!e.ActorUsername.empty() && !e.ActorHost.empty()) {
    return e.ActorUsername + "@" + e.ActorHost;
  }
  return e.ActorUsername.empty() ? e.ActorHost : e.ActorUsername;
}

// Empty fields lose their line, but the timestamp and change type are printed regardless. Recorded
// text is sanitized before it is styled: the other way round, the sanitizer would also spell out
// the style's own escapes.
void Metadata(const client::HistoryEntry& e, std::string& out) {
  out += sectionTitleStyle.Render("Exchange Metadata") + "\n" + Rule() + "\n\n";
  if (!e.ExchangeID.empty()) {
    out += Labelled("Exchange ID:", exchangeIDStyle.Render(SanitizeForTerminal(e.ExchangeID)));
  }
  if (!e.AgentType.empty()) {
    out += Labelled("Agent:", agentTypeStyle.Render(SanitizeForTerminal(e.AgentType)));
  }
  if (const std::string actor = Actor(e); !actor.empty()) {
    out += Labelled("Actor:", valueStyle.Render(SanitizeForTerminal(actor)));
  }
  out += Labelled("Timestamp:", valueStyle.Render(formatTimestamp(e.Timestamp)));
  out += Labelled("Change Type:", valueStyle.Render(SanitizeForTerminal(e.ChangeType)));
  if (e.ChangeType == "restore" && !e.ExchangeID.empty()) {
    // The first 8 bytes serve as a short ID: "abcdef123456" is shown as "abcdef12".
    out += Labelled("Restore ID:",
                    valueStyle.Render(SanitizeForTerminal(PrefixBytes(e.ExchangeID, 8))));
  }
  auto block = [&](const char* title, const std::string& text, const term::Style& style) {
    out += "\n" + sectionTitleStyle.Render(title) + "\n" + Rule() + "\n";
    // Wrapped to 80, the length of the rule above it. The sanitizer has to let line feeds through,
    // since the wrapping has already put them in.
    out += style.Render(SanitizeForTerminal(wrapText(text, 80))) + "\n";
  };
  if (!e.UserPrompt.empty()) block("User Prompt", e.UserPrompt, promptStyle);
  if (!e.AgentReply.empty()) block("AI Response", e.AgentReply, responseStyle);
  out += "\n";
}

// Counts decimal digits by repeated division, so 0 to 9 give 1 and 12001 gives 5.
int Digits(size_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace

// With 3 versions, v = 3 is index 0 and v = 1 is index 2. The pointer leads into the vector held
// by m.history, so do not keep it past a change of the history.
const client::HistoryEntry* shownEntry(const Model& m) {
  const int n = static_cast<int>(m.history->size());
  const int v = m.showVersion == 0 ? n : m.showVersion;
  if (v < 1 || v > n) return nullptr;
  return &(*m.history)[static_cast<size_t>(n - v)];
}

Cmd loadVersionContent(Model& m) {
  // Raised before the command exists, so an answer still under way no longer matches
  // m.showRequest. This holds even when the load is then refused.
  const uint64_t request = ++m.showRequest;
  // The command takes its own copies of these values, so steps made while it runs do not change
  // which version it asks for.
  return [client = m.client, file = m.currentFile, version = m.showVersion,
          count = static_cast<int>(m.history->size()), request](const base::Context& ctx) -> Msg {
    // Version 1 is index 0 here. An unresolved showVersion of 0 becomes -1 and is refused without
    // a call to the daemon.
    const int index = version - 1;
    if (index < 0 || index >= count) return errMsg{Error("invalid version index")};
    auto doc = client->GetDocumentAtVersion(ctx, file, index);
    if (!doc) return errMsg{doc.error()};
    return contentMsg{std::make_shared<const std::string>(std::move(doc->Content)),
                      version,
                      std::move(doc->Marks),
                      std::move(doc->DocType),
                      std::move(doc->BlobRef),
                      doc->BlobSize,
                      request};
  };
}

Cmd handleContentMsg(Model& m, const contentMsg& msg) {
  // Checked before anything is written, so a stale answer leaves the model untouched.
  if (msg.request != m.showRequest) return nullptr;
  m.showContent = Shared<std::string>(msg.content);
  m.showVersion = msg.version;
  m.currentFileIsBlob = msg.docType == "blob";
  m.currentBlobRef = msg.blobRef;
  m.currentBlobSize = msg.blobSize;
  // These lines were worked out from the previous content. With the overlay off the list stays
  // empty, which tells toggleShowMarks to build it when needed.
  m.showLineMarks.clear();
  if (m.currentFileIsBlob) {
    m.showMarks.clear();
    // The overlay is not restored on stepping back to a text version; the user has to press the
    // key again.
    m.showMarksMode = false;
  } else {
    m.showMarks.set(msg.marks);
    if (m.showMarksMode) m.showLineMarks.set(buildShowLineMarks(m));
  }
  // The viewport is made with the first content and kept for later versions. A window of 100 by 40
  // gives 96 by 30.
  if (!m.showReady) {
    m.showViewport = term::Viewport(m.width - 4, m.height - 10);
    m.showReady = true;
  }
  // Must follow the updates above, because the text is drawn from the model's content, marks and
  // blob fields.
  m.showViewport.SetContent(renderShowContent(m));
  m.showViewport.GotoTop();
  return fetchShownExchange(m);
}

// Marks count code points while the content is stored as bytes, so a table from code point to line
// is built first and each mark then looks up its two ends.
std::vector<lineMark> buildShowLineMarks(const Model& m) {
  const std::vector<client::TextMark>& marks = *m.showMarks;
  const std::string& content = *m.showContent;
  std::vector<lineMark> out;
  if (marks.empty() || content.empty()) return out;
  // The line of every character, and of the end of the text.
  std::vector<int> line_of;
  // The byte count is an upper bound for the number of characters; the extra entry is for the end
  // of the text.
  line_of.reserve(content.size() + 1);
  int line = 1;
  for (size_t i = 0; i < content.size();) {
    const auto rune = base::DecodeRune(std::string_view(content).substr(i));
    line_of.push_back(line);
    // Raised after the push, so a line feed belongs to the line it ends: "l1\nl2\n" gives 1 1 1 2
    // 2 2, and then 3 for the end.
    if (content[i] == '\n') ++line;
    i += rune.size;
  }
  line_of.push_back(line);
  const int64_t n = static_cast<int64_t>(line_of.size()) - 1;
  for (const client::TextMark& mark : marks) {
    if (mark.Name != kProvenanceMark) continue;
    auto [info, found] = provenanceFromValue(mark.Value);
    if (!found) continue;
    const int64_t start = std::clamp<int64_t>(mark.Start, 0, n);
    const int64_t end = std::clamp<int64_t>(mark.End, 0, n);
    // Drops reversed and empty marks as well as those wholly outside: in a text of 15 characters,
    // 100 to 200 is clamped to 15 and 15.
    if (start >= end) continue;
    // The end is exclusive, so the last covered character is at end - 1; a mark ending just after
    // a line feed does not reach the next line. The summary is formatted before info is moved, as
    // braced initializers run left to right.
    out.push_back(lineMark{line_of[static_cast<size_t>(start)],
                           line_of[static_cast<size_t>(end - 1)], formatProvenanceSummary(info),
                           std::move(info)});
  }
  return out;
}

std::string renderShowContent(const Model& m) {
  const std::vector<client::HistoryEntry>& history = *m.history;
  const int n = static_cast<int>(history.size());
  const int v = m.showVersion == 0 ? n : m.showVersion;
  std::string out;
  // A version outside the history has no entry, so the body then starts without metadata.
  if (v >= 1 && v <= n) Metadata(withExchangeText(m, history[static_cast<size_t>(n - v)]), out);
  if (m.currentFileIsBlob) {
    out += sectionTitleStyle.Render("Binary File") + "\n" + Rule() + "\n\n";
    out += renderBlobInfo(m);
    return out;
  }
  out += sectionTitleStyle.Render("File Content") + "\n" + Rule() + "\n\n";

  // The comments above each line, grouped by the line they start on.
  std::map<int, std::vector<const lineMark*>> comments;
  // Declared outside the block below because the map keeps pointers into it until the last line is
  // drawn.
  std::vector<lineMark> built;
  if (m.showMarksMode) {
    const std::vector<lineMark>* marks = &*m.showLineMarks;
    // The model is const here, so marks that have no line list yet are folded into a local one for
    // this drawing.
    if (marks->empty() && !m.showMarks->empty()) {
      built = buildShowLineMarks(m);
      marks = &built;
    }
    for (const lineMark& mark : *marks) comments[mark.startLine].push_back(&mark);
  }
  const std::string& content = *m.showContent;
  if (content.empty()) {
    out += "Loading content...";
    return out;
  }
  static const term::Style kComment = term::Style().Foreground("244").Italic();
  static const term::Style kNumber = term::Style().Foreground("240");
  // Counts the line feeds plus one, as the loop below also numbers the text after the last feed:
  // "alpha\nbeta\n" has 3 lines, the third empty.
  size_t lines = 1;
  for (char c : content) lines += c == '\n' ? 1 : 0;
  // As wide as the last line's number, so large files keep their columns.
  const int field = std::max(4, Digits(lines));
  // The 24 bytes a line are an estimate for number and separator; a low guess costs only a
  // reallocation.
  out.reserve(out.size() + content.size() + lines * 24);
  size_t start = 0;
  for (int i = 1;; ++i) {
    const size_t nl = content.find('\n', start);
    const std::string_view text =
        std::string_view(content).substr(start, nl == std::string::npos ? nl : nl - start);
    if (const auto it = comments.find(i); it != comments.end()) {
      for (const lineMark* mark : it->second) {
        const std::string comment =
            mark->startLine < mark->endLine
                ? fmt::format("{} (lines {}-{})", mark->summary, mark->startLine, mark->endLine)
                : fmt::format("{} (line {})", mark->summary, mark->startLine);
        out += kComment.Render("// " + SanitizeForTerminal(comment)) + "\n";
      }
    }
    out += kNumber.Render(fmt::format("{:>{}}", i, field));
    out += " │ ";
    out += SanitizeForTerminal(text);
    out += '\n';
    // Tested after the line is drawn, so the last line is shown whether or not it has text.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The unit is chosen from the exact byte count, before rounding: 1048575 is still below the MB
// limit and prints as "1024.0 KB".
std::string formatBlobSize(int64_t bytes) {
  constexpr double kKB = 1024.0;
  constexpr double kMB = 1024.0 * 1024.0;
  constexpr double kGB = 1024.0 * 1024.0 * 1024.0;
  const auto b = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", b / kKB);
  if (bytes < 1024LL * 1024 * 1024) return fmt::format("{:.1f} MB", b / kMB);
  return fmt::format("{:.1f} GB", b / kGB);
}

std::string renderBlobInfo(const Model& m) {
  static const term::Style kLabel = term::Style().Foreground("244").Bold().Width(12);
  static const term::Style kValue = term::Style().Foreground("252");
  static const term::Style kNote = term::Style().Foreground("240").Italic();
  std::string out = binaryHeadingStyle.Render("  [Binary File]") + "\n\n";
  out += kLabel.Render("  Type:") + kValue.Render("  Binary (blob)") + "\n";
  // A size of 0 or less is treated as not known and gets no line.
  if (m.currentBlobSize > 0) {
    out +=
        kLabel.Render("  Size:") + kValue.Render("  " + formatBlobSize(m.currentBlobSize)) + "\n";
  }
  if (!m.currentBlobRef.empty()) {
    // A longer reference is cut to 16 bytes and marked with dots; one of 16 bytes or fewer is
    // shown whole.
    const std::string ref = m.currentBlobRef.size() > 16
                                ? std::string(PrefixBytes(m.currentBlobRef, 16)) + "..."
                                : m.currentBlobRef;
    out += kLabel.Render("  Hash:") + kValue.Render("  " + SanitizeForTerminal(ref)) + "\n";
  }
  out += "\n" + kNote.Render("  Binary files cannot be previewed as text.") + "\n" +
         kNote.Render("  Use version navigation (←→) to browse versions.");
  return out;
}

std::string viewShow(const Model& m) {
  const int n = static_cast<int>(m.history->size());
  if (m.currentFile.empty() || n == 0) return "Loading...";
  // Taken from showVersion, which a step changes at once, so the header can be ahead of the
  // viewport until the content arrives.
  const int v = m.showVersion == 0 ? n : m.showVersion;
  const term::Style header = term::Style()
                                 .Border(term::kRoundedBorder)
                                 .BorderForeground("42")
                                 .Padding(0, 1)
                                 .Width(m.width - 2);
  std::string title = fmt::format("{} @ v{}", SanitizeForTerminal(m.currentFile), v);
  if (m.showMarksMode) title += " [marks]";
  std::string out = header.Render(title) + "\n\n";
  out += m.showReady ? m.showViewport.View() : "Loading...";
  out += "\n\n";
  std::vector<std::string> hints;
  if (v > 1) hints.push_back(fmt::format("← Previous (v{})", v - 1));
  if (v < n) hints.push_back(fmt::format("→ Next (v{})", v + 1));
  hints.emplace_back("j/k Scroll");
  hints.emplace_back("</> Sideways");
  if (!m.currentFileIsBlob) hints.emplace_back("d Diff");
  // "h" steps to the previous version here; esc is the way to the history.
  hints.emplace_back("esc History");
  hints.emplace_back("r Restore");
  // Shown under the same condition that updateShow checks before it opens the metadata.
  if (shownEntry(m) != nullptr) hints.emplace_back("m Metadata");
  hints.emplace_back("q Quit");
  if (!m.currentFileIsBlob) hints.emplace_back(m.showMarksMode ? "M Hide Marks" : "M Show Marks");
  hints.emplace_back("B Browse");
  hints.emplace_back("E Exchanges");
  std::string footer;
  for (size_t i = 0; i < hints.size(); ++i) {
    if (i > 0) footer += "  •  ";
    footer += hints[i];
  }
  out += term::Style().Foreground("240").Width(m.width).Align(term::Align::kCenter).Render(footer);
  return out;
}

// The first match wins and returns. Keys matched by none of the branches end in scrollViewport,
// whose result does not matter here.
Cmd updateShow(Model& m, const term::KeyMsg& key) {
  const int n = static_cast<int>(m.history->size());
  if (term::Matches(key, keyBack)) {
    // Without a browser there is nothing to go back to yet: fetch the
    // global history, which shows screen 2 when it arrives.
    if (!m.browseModel) return switchToGlobalHistory(m);
    m.view = kGlobalHistoryView;
    m.err.reset();
    return nullptr;
  }
  if (term::Matches(key, keyLeft)) {
    if (m.showVersion <= 1) return nullptr;
    // Changed before the load is made, since loadVersionContent reads the version to fetch from
    // the model.
    --m.showVersion;
    return loadVersionContent(m);
  }
  if (term::Matches(key, keyRight)) {
    if (m.showVersion >= n) return nullptr;
    ++m.showVersion;
    return loadVersionContent(m);
  }
  if (term::Matches(key, keyDiff)) return openDiffFromShow(m);
  if (term::Matches(key, keyRestore)) {
    m.view = kRestoreView;
    return nullptr;
  }
  if (term::Matches(key, keyMetadata)) {
    if (const client::HistoryEntry* entry = shownEntry(m)) {
      openMetadata(m, withExchangeText(m, *entry));
    }
    return nullptr;
  }
  // Only these keys go to the viewport's own Update, so its other bindings have no effect on this
  // screen.
  if (term::Matches(key, keyDown, keyUp)) {
    auto [viewport, cmd] = m.showViewport.Update(key);
    m.showViewport = std::move(viewport);
    return cmd;
  }
  scrollViewport(m.showViewport, key);
  return nullptr;
}

// Keys are compared by name. An unknown key leaves the viewport as it was and returns false, so a
// caller can try it elsewhere.
bool scrollViewport(term::Viewport& viewport, const term::KeyMsg& key) {
  const std::string& k = key.Key;
  if (k == "ctrl+d") {
    viewport.HalfViewDown();
  } else if (k == "ctrl+u") {
    if (!viewport.AtTop()) viewport.HalfViewUp();
  } else if (k == "pgdown") {
    viewport.ViewDown();
  } else if (k == "pgup") {
    viewport.ViewUp();
  } else if (k == "g" || k == "home") {
    viewport.GotoTop();
  } else if (k == "G" || k == "end") {
    viewport.GotoBottom();
  } else if (k == ">" || k == "shift+right") {
    // Lines wider than the window are read by scrolling sideways.
    viewport.ScrollRight(viewport.HorizontalStep);
  } else if (k == "<" || k == "shift+left") {
    viewport.ScrollLeft(viewport.HorizontalStep);
  } else {
    return false;
  }
  return true;
}

void toggleShowMarks(Model& m) {
  if (!m.showReady || m.currentFileIsBlob) return;
  m.showMarksMode = !m.showMarksMode;
  // A list that is not empty belongs to the shown content, because handleContentMsg clears it with
  // each version it applies.
  if (m.showMarksMode && m.showLineMarks->empty()) m.showLineMarks.set(buildShowLineMarks(m));
  // No GotoTop here, so the reader keeps the place when comment lines come or go.
  m.showViewport.SetContent(renderShowContent(m));
}

}  // namespace quirn::tui
