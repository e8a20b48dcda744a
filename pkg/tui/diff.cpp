/*
 * Loads two versions of a file, or a version and the working copy, and draws them side by side or
 * one text patch at a time. A load takes a new request number and returns a command; the handlers
 * drop a result whose number is no longer current. Once both sides are in, the viewport is built
 * from the model, and key presses change the model and then redraw it or start another load.
 * Versions count from 1 here, with 0 for the working copy, while the client calls get the number
 * less one.
 */
#include "pkg/tui/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/diffview/diffview.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/term/layout.h"
#include "pkg/term/sanitize.h"
#include "pkg/term/width.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/show.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

using client::TextPatch;
using term::SanitizeForTerminal;
using term::Style;

// Text as code points; a byte that is no UTF-8 is kept as a value above
// U+10FFFF so it comes back unchanged.
constexpr char32_t kRawByte = 0x110000;

// Patch indexes and lengths are applied to this form, so they count code points and not bytes. A
// bad byte such as 0xFF is held as 0x1100FF, which AppendRune turns back into the same byte.
std::u32string ToRunes(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto rune = base::DecodeRune(text.substr(i));
    // The size tells a bad byte from a replacement character that really stands in the text, which
    // takes three bytes in UTF-8.
    if (rune.rune == base::kRuneError && rune.size == 1) {
      out.push_back(kRawByte + static_cast<unsigned char>(text[i]));
    } else {
      out.push_back(rune.rune);
    }
    i += rune.size;
  }
  return out;
}

// The raw-byte test has to come first, or such values would fall into the four-byte branch. As an
// example, U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r >= kRawByte) {
    out.push_back(static_cast<char>(r - kRawByte));
  } else if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string FromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

// The sign is tested before the cast, as -1 cast to size_t would be huge and land at the end
// instead of the start. With a size of 5, -1 gives 0 and 9 gives 5.
size_t Clamp(int64_t index, size_t size) {
  if (index < 0) return 0;
  return std::min(static_cast<size_t>(index), size);
}

// The working copy: the project root joined with the path, never through a
// link out of the project (such a file counts as missing, like no file).
Result<std::string> ReadWorkingCopy(const std::string& root, const std::string& file) {
  auto text = pathutil::ReadFileInsideRoot(root.empty() ? "." : root, file);
  if (!text) {
    // Only a missing file becomes empty text; other failures are passed on, and LoadSide sends
    // them as an errMsg.
    if (text.error().Is(base::ErrNotExist)) return std::string();
    return Fail(text.error());
  }
  return text;
}

// Builds the command for one side; M is the message type that tells the handlers which side the
// text is for. The lambda copies what it needs from the model instead of referring to it, so it
// can run after the model has moved on.
template <typename M>
Cmd LoadSide(const Model& m, int version, uint64_t request) {
  return [client = m.client, file = m.currentFile, root = m.options.ProjectRoot, version,
          request](const base::Context& ctx) -> Msg {
    if (version > 0) {
      auto doc = client->GetDocumentAtVersion(ctx, file, version - 1);
      if (!doc) return errMsg{doc.error()};
      return M{std::make_shared<const std::string>(std::move(doc->Content)), request};
    }
    auto text = ReadWorkingCopy(root, file);
    if (!text) return errMsg{text.error()};
    return M{std::make_shared<const std::string>(std::move(*text)), request};
  };
}

// The viewport is replaced before renderActiveDiff runs, because the renderers read their width
// from it.
void MakeDiffViewport(Model& m) {
  m.diffViewport = term::Viewport(m.width - 4, m.height - 8);
  m.diffReady = true;
  m.diffViewport.SetContent(renderActiveDiff(m));
  m.diffViewport.GotoTop();
}

// Does nothing while there is no finished diff to redraw. Callers ask for the top when the step or
// the step mode changes, but not for the provenance switch.
void Rerender(Model& m, bool to_top) {
  if (!m.diffReady) return;
  m.diffViewport.SetContent(renderActiveDiff(m));
  if (to_top) m.diffViewport.GotoTop();
}

// A missing key and a value that is not a string both read as empty, so callers need only one
// test.
std::string Text(const base::json::Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The show screen, from the diff: a diff opened from the command line has
// loaded no content there yet, so it is loaded now rather than left at
// its loading text.
Cmd ToShowScreen(Model& m) {
  m.view = kShowView;
  const int n = static_cast<int>(m.history->size());
  // A show screen that is ready is used as it stands. A version outside the history, which is any
  // version when the history is empty, starts no load.
  if (m.showReady || m.showVersion < 1 || m.showVersion > n) return nullptr;
  return loadVersionContent(m);
}

// The engine names its text patches "splice_text" and "delete_seq"; the
// short names are kept for what older daemons and tests send.
bool IsDelete(std::string_view action) { return action == "delete_seq" || action == "del"; }
bool IsInsert(std::string_view action) { return action == "splice_text" || action == "splice"; }

// The longest label passed in, "Navigation:", has 11 characters, so a width of 12 lines up the
// texts of all the help rows.
std::string Help(const char* label, std::string_view text) {
  static const Style kLabel = Style().Bold().Foreground("244").Width(12);
  static const Style kText = Style().Foreground("252");
  return "  " + kLabel.Render(label) + " " + kText.Render(text);
}

}  // namespace

// Points the model at a new pair and returns the command that fetches it. Two stored versions come
// with their patches in one GetDiff call; a pair with the working copy is loaded side by side and
// has no patches, so step mode is not offered. diffReady is left as it is: a caller that must not
// keep the old view up has to clear it first.
Cmd loadDiffContent(Model& m, int base, int target) {
  m.diff1Version = base > 0 ? fmt::format("v{}", base) : "working";
  m.diff2Version = target > 0 ? fmt::format("v{}", target) : "working";
  m.diff1VersionNum = base;
  m.diff2VersionNum = target;
  m.diffPatches.clear();
  m.diffStepMode = false;
  m.diffCurrentStep = 0;
  m.diffStepBase.clear();
  // Raised before the commands are built, so they carry the number that the handlers compare with.
  const uint64_t request = ++m.diffRequest;
  // Kept apart from the Held flags, which can still be set from the pair before. Without these
  // two, the first side to come in would be drawn against the old text of the other.
  m.diff1Arrived = false;
  m.diff2Arrived = false;
  if (base > 0 && target > 0) {
    return [client = m.client, file = m.currentFile, base, target,
            request](const base::Context& ctx) -> Msg {
      auto diff = client->GetDiff(ctx, file, base - 1, target - 1);
      if (!diff) return errMsg{diff.error()};
      auto patches = std::make_shared<const std::vector<TextPatch>>(std::move(diff->Patches));
      std::string before = std::move(diff->Before.Content);
      // An empty target text is rebuilt by running the patches over the base text. This reads
      // before, so it may be moved into the message only afterwards.
      std::string after = diff->After.Content.empty() ? applyTextPatches(before, *patches)
                                                      : std::move(diff->After.Content);
      return diffContentPairMsg{std::make_shared<const std::string>(std::move(before)),
                                std::make_shared<const std::string>(std::move(after)),
                                std::move(patches), request};
    };
  }
  // The two results may come in either order; each handler looks at the other side's flag before
  // it builds the viewport.
  return term::Batch(LoadSide<diff1ContentMsg>(m, base, request),
                     LoadSide<diff2ContentMsg>(m, target, request));
}

// Both sides come in one message, so the viewport can be built at once. The patches start from the
// left-hand text, which is therefore kept as the base for the steps as well.
Cmd handleDiffContentPairMsg(Model& m, const diffContentPairMsg& msg) {
  if (msg.request != m.diffRequest) return nullptr;
  m.diff1Content = Shared<std::string>(msg.before);
  m.diff2Content = Shared<std::string>(msg.after);
  m.diffPatches = Shared<std::vector<TextPatch>>(msg.patches);
  m.diffStepBase = Shared<std::string>(msg.before);
  m.diffStepMode = false;
  m.diffCurrentStep = 0;
  m.diff1Held = m.diff2Held = true;
  m.diff1Arrived = m.diff2Arrived = true;
  MakeDiffViewport(m);
  return nullptr;
}

// One half of a two-part load: whichever of the two side handlers runs second builds the viewport.
Cmd handleDiff1ContentMsg(Model& m, const diff1ContentMsg& msg) {
  if (msg.request != m.diffRequest) return nullptr;
  m.diff1Content = Shared<std::string>(msg.content);
  m.diffStepMode = false;
  m.diffCurrentStep = 0;
  // Held only moves viewDiff on from its loading text, while Arrived speaks for the load in
  // progress.
  m.diff1Held = m.diff1Arrived = true;
  // Ready once both sides of this load are in, empty or not.
  if (m.diff2Arrived) MakeDiffViewport(m);
  return nullptr;
}

Cmd handleDiff2ContentMsg(Model& m, const diff2ContentMsg& msg) {
  if (msg.request != m.diffRequest) return nullptr;
  m.diff2Content = Shared<std::string>(msg.content);
  m.diffStepMode = false;
  m.diffCurrentStep = 0;
  m.diff2Held = m.diff2Arrived = true;
  if (m.diff1Arrived) MakeDiffViewport(m);
  return nullptr;
}

// Empties the diff when it is opened anew or left. The step base and the Arrived flags stay as
// they are until loadDiffContent resets them for the next load.
void clearDiff(Model& m) {
  m.diffReady = false;
  m.diff1Content.clear();
  m.diff2Content.clear();
  m.diff1Held = m.diff2Held = false;
  m.diffPatches.clear();
  m.diffStepMode = false;
  m.diffCurrentStep = 0;
  // Whatever an earlier load still sends is not this diff's.
  ++m.diffRequest;
}

// The newest version is not known until the history is in, so this only sets pendingDiffFromDigest
// and fetches the history; loadDiffForHistory then reads and clears the flag. The return view
// makes Back lead to the digest again.
Cmd handleViewDiffFromDigestMsg(Model& m, const viewDiffFromDigestMsg& msg) {
  openFile(m, msg.FilePath);
  m.view = kDiffView;
  m.diffReturnView = kDigestView;
  clearDiff(m);
  m.pendingDiffFromDigest = true;
  return fetchFileHistoryCmd(m);
}

// Picks the pair once the history is known. Coming from the digest it spans the whole history,
// from version 1 to n; otherwise the options decide, and after them the neighbours of the base
// version.
Cmd loadDiffForHistory(Model& m) {
  const int n = static_cast<int>(m.history->size());
  if (m.pendingDiffFromDigest) {
    m.pendingDiffFromDigest = false;
    return loadDiffContent(m, 1, n);
  }
  int base = m.showVersion;
  if (m.options.BaseUseWorking) {
    base = 0;
    if (m.options.DiffVersion >= 1 && m.options.DiffVersion <= n) {
      // showVersion moves along because ToShowScreen loads that version when the user leaves the
      // diff.
      m.showVersion = m.options.DiffVersion;
    }
  }
  int target;
  if (m.options.DiffUseWorking) {
    target = 0;
  } else if (m.options.DiffVersion > 0) {
    target = m.options.DiffVersion;
  } else if (base >= 2) {
    target = base - 1;
  } else if (n > 1) {
    // With base 1 this gives version 2; with a working-copy base of 0 it gives version 1.
    target = base + 1;
  } else {
    target = base;
  }
  // The working copy is the newer side, on the right as in the unified diff.
  if (base == 0) std::swap(base, target);
  // A working-copy base with DiffVersion 3 arrives here as base 3 and target 0.
  return loadDiffContent(m, base, target);
}

// The checks come before any change of view, so a refused request leaves the show screen up. The
// older side goes on the left: version 5 opens as 4 against 5, and version 1 of several as 1
// against 2.
Cmd openDiffFromShow(Model& m) {
  if (m.currentFileIsBlob) {
    m.status = "Diff not available for binary files";
    return nullptr;
  }
  const int n = static_cast<int>(m.history->size());
  if (m.showVersion < 1 || m.showVersion > n) return nullptr;
  m.diffReturnView = kShowView;
  m.view = kDiffView;
  m.status.clear();
  clearDiff(m);
  if (m.showVersion > 1) return loadDiffContent(m, m.showVersion - 1, m.showVersion);
  if (m.showVersion < n) return loadDiffContent(m, m.showVersion, m.showVersion + 1);
  // The only version has nothing before or after it: the working copy.
  return loadDiffContent(m, m.showVersion, 0);
}

// Replays the first count patches in order, each on the result of the one before, so an index
// refers to the text at that step and not to the original. On "abc", deleting one at 1 gives "ac",
// and inserting "X" at 1 then gives "aXc". Patches with another action change nothing.
std::string applyTextPatches(std::string_view text, const std::vector<TextPatch>& patches,
                             size_t count) {
  std::u32string runes = ToRunes(text);
  count = std::min(count, patches.size());
  for (size_t k = 0; k < count; ++k) {
    const TextPatch& p = patches[k];
    if (IsDelete(p.Action)) {
      // Tested before the cast below, which would turn a negative length into a huge one.
      if (p.Length <= 0) continue;
      const size_t from = Clamp(p.Index, runes.size());
      // A delete past the end stops there: index 3 and length 10 on 5 code points remove 2.
      const size_t to = std::min(runes.size(), from + static_cast<size_t>(p.Length));
      runes.erase(from, to - from);
    } else if (IsInsert(p.Action)) {
      runes.insert(Clamp(p.Index, runes.size()), ToRunes(p.Value));
    }
  }
  return FromRunes(runes);
}

// The limit counts bytes before quoting: 41 bytes become the first 37 and three dots, 40 in all,
// and what Quote adds comes on top.
std::string summarizeLiteral(std::string_view text) {
  if (text.size() > 40) return base::Quote(std::string(text.substr(0, 37)) + "...");
  return base::Quote(text);
}

// An action of neither kind still gets a text, so the timeline has a row for it and the step
// numbers keep matching the patches.
std::string describePatchShort(const TextPatch& patch) {
  if (IsDelete(patch.Action)) return fmt::format("- {} chars", patch.Length);
  if (IsInsert(patch.Action)) return "+ " + summarizeLiteral(patch.Value);
  return ui::RecordedText(patch.Action);
}

// Measures terminal columns, not bytes, and cuts to one less than the width to leave room for the
// ellipsis: "abcdefg" at width 5 becomes "abcd…".
std::string truncateVisual(std::string_view text, int width) {
  if (width <= 0) return "";
  if (term::StringWidth(text) <= width) return std::string(text);
  if (width == 1) return "…";
  return term::CutToWidth(text, width - 1) + "…";
}

std::string truncateTimelineLine(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Trailing blanks are gone by now, so they cannot cause an ellipsis. These 32 columns with one
  // of padding and one of border make 34, within the timeline's limit of 35.
  return truncateVisual(text, 32);
}

Style styleForAction(std::string_view action) {
  if (IsDelete(action)) return Style().Foreground("160");
  if (IsInsert(action)) return Style().Foreground("34");
  return Style().Foreground("244");
}

// Row 0 is the base text and row i is patch i, so current is a step number and not an index into
// patches: three patches give steps 0 to 3.
std::string buildOperationTimeline(const std::vector<TextPatch>& patches, int current) {
  std::vector<std::string> lines;
  lines.reserve(patches.size() + 1);
  auto marker = [&](int i) { return i == current ? "> " : "  "; };
  lines.push_back(Style()
                      .Foreground("244")
                      .Bold(current == 0)
                      .Render(truncateTimelineLine(fmt::format("{}{:<2} base", marker(0), 0))));
  for (size_t k = 0; k < patches.size(); ++k) {
    const TextPatch& p = patches[k];
    const int i = static_cast<int>(k) + 1;
    std::string line = fmt::format("{}{:<2} {}", marker(i), i, describePatchShort(p));
    // Appended before the line is cut, so on a long line the provenance is what goes first.
    if (auto [info, found] = provenanceFromMarksMap(p.Marks); found) {
      line += ui::RecordedText(formatTimelineProvenance(info));
    }
    // Cut as plain text and styled afterwards, so the cut cannot fall inside an escape sequence or
    // drop the closing one.
    lines.push_back(styleForAction(p.Action).Bold(i == current).Render(truncateTimelineLine(line)));
  }
  std::string column;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) column += "\n";
    column += lines[k];
  }
  return Style()
      .PaddingRight(1)
      .Border(term::kNormalBorder, false, true, false, false)
      .MaxWidth(35)
      .Render(column);
}

// The text passed as before must be the one just ahead of this patch: the position is counted in
// it, and deleted text can only be quoted from there.
std::string buildStepSummary(int step, const TextPatch* patch, std::string_view before) {
  static const Style kStep = Style().Bold().Foreground("51");
  static const Style kText = Style().Foreground("252");
  if (step == 0 || patch == nullptr) {
    return kStep.Render("Step 0 - base") + "\n" +
           kText.Render("Document before Automerge operations.");
  }
  const std::u32string runes = ToRunes(before);
  const size_t at = Clamp(patch->Index, runes.size());
  int line = 1;
  int column = 1;
  // Lines and columns count from 1, in code points. For "ab\ncd" and index 4 the walk passes a, b,
  // the newline and c, and ends at L2 C2.
  for (size_t i = 0; i < at; ++i) {
    if (runes[i] == U'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  std::string description;
  if (IsDelete(patch->Action)) {
    std::string removed;
    if (patch->Length > 0) {
      // Clipped as in applyTextPatches, so the quoted text is what the step takes out, while the
      // count in the message is the patch's own length.
      const size_t to = std::min(runes.size(), at + static_cast<size_t>(patch->Length));
      removed = FromRunes(std::u32string_view(runes).substr(at, to - at));
    }
    description = fmt::format("Deleted {} chars at L{} C{} {}", patch->Length, line, column,
                              summarizeLiteral(removed));
  } else if (IsInsert(patch->Action)) {
    description =
        fmt::format("Inserted {} at L{} C{}", summarizeLiteral(patch->Value), line, column);
  } else {
    description = fmt::format("{} at L{} C{}", ui::RecordedText(patch->Action), line, column);
  }
  std::string out = kStep.Render(fmt::format("Step {}", step)) + "\n" + kText.Render(description);
  if (auto [info, found] = provenanceFromMarksMap(patch->Marks); found) {
    out += "\n" + Style().Foreground("244").Render(ui::RecordedText(formatProvenanceSummary(info)));
  }
  return out;
}

// Groups the patches by the exchange id in their provenance mark and counts the patches of each.
// Patches without a mark or an id are left out, so the counts can add up to less than the number
// of operations.
std::string renderProvenanceLegend(const Model& m) {
  struct exchangeInfo {
    std::string ID;
    std::string SessionID;
    int Count = 0;
  };
  std::vector<exchangeInfo> exchanges;
  std::map<std::string, size_t> index;
  for (const TextPatch& p : *m.diffPatches) {
    if (!p.Marks.is_object()) continue;
    const auto mark = p.Marks.find(kProvenanceMark);
    if (mark == p.Marks.end() || !mark->is_object()) continue;
    const std::string id = Text(*mark, "exchangeId");
    if (id.empty()) continue;
    // The map stores positions in the vector, since push_back may move the entries and leave
    // pointers dangling. The size is read before the push, so it is the position the new entry
    // will get.
    const auto [it, added] = index.try_emplace(id, exchanges.size());
    if (added) {
      // The session comes from the first patch of an exchange; later ones only raise the count.
      exchanges.push_back({id, Text(*mark, "sessionId"), 1});
    } else {
      ++exchanges[it->second].Count;
    }
  }
  if (exchanges.empty()) {
    return Style().Foreground("240").Italic().Render(
        "No provenance information available for these changes");
  }
  // Stable, so exchanges with equal counts stay in the order they first appear. The positions in
  // index no longer hold after this and are not used again.
  std::stable_sort(exchanges.begin(), exchanges.end(),
                   [](const exchangeInfo& a, const exchangeInfo& b) { return a.Count > b.Count; });
  auto shown = [](const std::string& id) { return ui::RecordedText(ui::CutText(id, 20, 17)); };
  std::string out = Style().Bold().Foreground("42").Render("Provenance") + "\n";
  out += Style().Foreground("244").Render(
             fmt::format("  {} exchange(s) contributed to these changes:\n", exchanges.size())) +
         "\n";
  for (const exchangeInfo& e : exchanges) {
    out += Style().Foreground("252").Render(fmt::format("  • {} ", shown(e.ID)));
    out += Style().Foreground("214").Render(fmt::format("[{} ops]", e.Count));
    if (!e.SessionID.empty()) {
      out += Style().Foreground("244").Render(" session: " + shown(e.SessionID));
    }
    out += "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string renderDiffContent(const Model& m) {
  // Compares the texts and not the patch count, because a pair with the working copy has no
  // patches even when it differs.
  if (*m.diff1Content == *m.diff2Content) {
    return Style().Foreground("240").Italic().Padding(2).Render("No changes between versions");
  }
  const int width = m.diffViewport.Width() > 0 ? m.diffViewport.Width() : m.width - 4;
  std::string out;
  if (m.diffProvenanceMode && !m.diffPatches->empty()) out += renderProvenanceLegend(m) + "\n\n";
  out += diffview::RenderSideBySide(*m.diff1Content, *m.diff2Content, m.diff1Version,
                                    m.diff2Version, width, true);
  return out;
}

// Step k compares the text after k-1 patches with the text after k. Both are replayed from the
// base on each render, so going back a step needs no undo; step 1 sets the untouched base against
// the first patch applied.
std::string renderStepContent(const Model& m) {
  const std::vector<TextPatch>& patches = *m.diffPatches;
  const int count = static_cast<int>(patches.size());
  // Keeps the index step - 1 below within the patches.
  const int step = std::clamp(m.diffCurrentStep, 0, count);
  const std::string timeline = buildOperationTimeline(patches, step);
  const std::string& base = *m.diffStepBase;
  std::string summary, body;
  if (count == 0 || step == 0) {
    summary = buildStepSummary(0, nullptr, base);
    body = Style().Foreground("244").Render(base.empty() ? "(document is empty)"
                                                         : SanitizeForTerminal(base));
  } else {
    const TextPatch& patch = patches[static_cast<size_t>(step - 1)];
    const std::string before = applyTextPatches(base, patches, static_cast<size_t>(step - 1));
    const std::string after = applyTextPatches(base, patches, static_cast<size_t>(step));
    summary = buildStepSummary(step, &patch, before);
    // The diff gets what the timeline leaves, less 4: a viewport of 100 beside a timeline of 34
    // gives 62. When nothing is left it takes the full viewport width, and failing that the
    // model's.
    int width = m.diffViewport.Width() - term::Width(timeline) - 4;
    if (width <= 0) width = m.diffViewport.Width();
    if (width < 1) width = m.width - 4;
    body = diffview::RenderSideBySide(before, after, fmt::format("step-{}", step - 1),
                                      fmt::format("step-{}", step), width, true);
  }
  const std::string column = term::JoinVertical(term::Align::kLeft, {summary, "", body});
  return term::JoinHorizontal(term::VAlign::kTop, {timeline, column});
}

std::string renderActiveDiff(const Model& m) {
  return m.diffStepMode ? renderStepContent(m) : renderDiffContent(m);
}

std::string viewDiff(const Model& m) {
  if (m.currentFile.empty()) return "No file selected";
  std::string title = fmt::format("Diff: {} {} ↔ {}", SanitizeForTerminal(m.currentFile),
                                  m.diff1Version, m.diff2Version);
  if (m.diffProvenanceMode) title += " [Provenance: ON]";
  std::string out =
      Style().Bold().Foreground("42").Width(m.width).Align(term::Align::kCenter).Render(title) +
      "\n\n";
  const int count = static_cast<int>(m.diffPatches->size());
  out += fmt::format("Automerge operations: {}", count);
  if (m.diffStepMode && count > 0) out += fmt::format(" (step {}/{})", m.diffCurrentStep, count);
  out += "\n\n";
  // When only one side is in, or a new pair is loading while the old texts are still held, the
  // initializing text shows instead.
  if (!m.diff1Held && !m.diff2Held) {
    out += "Loading diff...";
  } else if (m.diffReady) {
    out += m.diffViewport.View();
  } else {
    out += "Initializing diff view...";
  }
  out += "\n\n";
  out +=
      Help("Navigation:", "←/→ Versions  •  ↑/↓/j/k Scroll  •  ctrl+d/u Page  •  g/G Top/Bottom") +
      "\n";
  out += Help("Actions:", "s Show View  •  b Back  •  q Quit");
  // Without patches the step and provenance keys do nothing, so their help row is left out.
  if (count > 0) {
    out += "\n" +
           Help("Steps:", fmt::format("space Toggle  •  ] Next  •  [ Prev  •  {}",
                                      m.diffProvenanceMode ? "p Provenance (ON)" : "p Provenance"));
  }
  return out;
}

// The first matching test returns, so step keys and version moves come before scrolling. Scrolling
// sits behind the diffReady check because it needs a finished viewport; leaving the diff works
// without one.
Cmd updateDiff(Model& m, const term::KeyMsg& key) {
  const int count = static_cast<int>(m.diffPatches->size());
  const int versions = static_cast<int>(m.history->size());
  const std::string& k = key.Key;
  if (k == " " && count > 0) {
    m.diffStepMode = !m.diffStepMode;
    // Entering step mode starts at the base again, whatever step was shown last.
    if (m.diffStepMode) m.diffCurrentStep = 0;
    Rerender(m, true);
    return nullptr;
  }
  // With three patches, this key stops at step 3 and its counterpart at step 0, the base.
  if (k == "]" && m.diffStepMode && m.diffCurrentStep < count) {
    ++m.diffCurrentStep;
    Rerender(m, true);
    return nullptr;
  }
  if (k == "[" && m.diffStepMode && m.diffCurrentStep > 0) {
    --m.diffCurrentStep;
    Rerender(m, true);
    return nullptr;
  }
  // Against the working copy only the version side moves.
  if (m.diff2VersionNum == 0 && m.diff1VersionNum > 0 && term::Matches(key, keyLeft, keyRight)) {
    const int version = m.diff1VersionNum + (term::Matches(key, keyLeft) ? -1 : 1);
    // At either end the key is used up while diffReady is still set, so the present diff stays on
    // screen.
    if (version < 1 || version > versions) return nullptr;
    m.diffReady = false;
    return loadDiffContent(m, version, 0);
  }
  // Both sides move together and keep their distance: v3 and v4 become v2 and v3. Neither may drop
  // below 1, as 0 would mean the working copy.
  if (term::Matches(key, keyLeft) && m.diff1VersionNum > 1 && m.diff2VersionNum > 1) {
    m.diffReady = false;
    return loadDiffContent(m, m.diff1VersionNum - 1, m.diff2VersionNum - 1);
  }
  // With five versions, v4 against v5 is the last neighbouring pair this can reach.
  if (term::Matches(key, keyRight) && m.diff1VersionNum < versions &&
      m.diff2VersionNum < versions) {
    m.diffReady = false;
    return loadDiffContent(m, std::max(m.diff1VersionNum, 0) + 1,
                           std::max(m.diff2VersionNum, 0) + 1);
  }
  // The help line offers "b Back": lower-case b leaves as esc does.
  if (term::Matches(key, keyBack) || k == "b") {
    m.err.reset();
    clearDiff(m);
    // A return view of 0 counts as unset and leads to the show screen. That one goes through
    // ToShowScreen, as its content may still have to be loaded.
    if (m.diffReturnView != 0 && m.diffReturnView != kShowView) {
      m.view = m.diffReturnView;
      return nullptr;
    }
    return ToShowScreen(m);
  }
  // Unlike Back, this keeps the loaded diff and ignores diffReturnView.
  if (k == "s") return ToShowScreen(m);
  if (k == "p" && count > 0) {
    m.diffProvenanceMode = !m.diffProvenanceMode;
    Rerender(m, false);
    return nullptr;
  }
  if (!m.diffReady) return nullptr;
  if (term::Matches(key, keyDown, keyUp)) {
    // Update hands back a viewport, which has to be stored for the scroll to take effect.
    auto [viewport, cmd] = m.diffViewport.Update(key);
    m.diffViewport = std::move(viewport);
    return cmd;
  }
  scrollViewport(m.diffViewport, key);
  return nullptr;
}

}  // namespace quirn::tui
