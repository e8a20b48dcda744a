/*
 * Draws the episode workspace and keeps its preview and tree marks up to date. viewEpisodes places
 * the tabs, files and preview, or the picker, above a footer; drawing also resizes the widgets,
 * which the workspace holds by pointer. A selected file goes through queueEpisodeFilePreview,
 * which takes it from the cache or returns a fetch, and refreshEpisodePreviewContent fills the
 * viewport. Highlighting runs apart: plain text is shown at once, takeEpisodeHighlightCmd hands
 * out the pending request, and applyEpisodeHighlight stores the result and redraws. Comparisons
 * either mark the tree or replace the preview with a side-by-side view.
 */
#include "pkg/tui/episodes_view.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "pkg/base/hash.h"
#include "pkg/base/strings.h"
#include "pkg/diffview/diffview.h"
#include "pkg/service/global_config.h"
#include "pkg/term/layout.h"
#include "pkg/term/style.h"
#include "pkg/tui/highlight.h"
#include "pkg/tui/styles.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

// Checked before an insert, so the map may reach 513 entries; the next result then empties it and
// starts again with one.
constexpr size_t kHighlightCacheLimit = 512;
// The tree's change marks.
constexpr episode::ChangeType kUnchanged = 1;
constexpr episode::ChangeType kAdded = 2;
constexpr episode::ChangeType kModified = 3;
constexpr const char* kHelpLine =
    "tab focus • ←/→ tabs • enter load snapshot • ctrl+p pin • d diff • s switch • i integrate "
    "• esc back";
constexpr const char* kPickerHelpLine = "enter choose episode • esc cancel picker";

// The viewport's size for the layout.
std::pair<int, int> viewportSize(const episodeLayoutSizes& layout) {
  // Takes off the frame and, in height, the title row: an 80 by 24 window has a preview of 54 by
  // 15 and so a viewport of 52 by 12.
  return {std::max(layout.previewWidth - 2, 20),
          std::max(std::max(layout.bodyHeight - 2, 1) - 1, 1)};
}

// A rendering is reused only for the same file with the same bytes.
std::string highlightKey(const std::string& path, const std::string& content) {
  // The path counts because the highlighter is given it too, so the same bytes under two names are
  // kept apart. The hash is taken from the raw content, before any escaping.
  return path + ":" + base::Sha256Hex(content);
}

void ensureViewport(Model& m) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  // Builds the viewport once. Later size changes go through applyEpisodeLayout, which keeps its
  // content.
  if (ws.episodeFileReady) return;
  const auto [w, h] = viewportSize(episodeLayout(m));
  ws.episodeFileViewport = term::Viewport(w, std::max(h, 8));
  ws.episodeFileReady = true;
}

std::string renderPicker(const Model& m, const EpisodeWorkspace& ws, int room) {
  // Half the window but at least 40 columns, unless the window is narrower: 80 columns give 40,
  // while 30 give 26. The height follows the same pattern within `room`.
  const int width = std::min(m.width - 4, std::max(m.width / 2, 40));
  const int height = std::min(room - 2, std::max(room / 2, 10));
  // Sized again on each draw, so the picker follows the window without a resize step of its own.
  ws.episodePicker->SetSize(width - 4, height - 4);
  static const term::Style kBox =
      term::Style().Border(term::kRoundedBorder).BorderForeground("63").Padding(1, 2);
  const std::string box = kBox.Width(width).Height(height).Render(ws.episodePicker->View());
  return term::Place(m.width, room, term::Align::kCenter, term::VAlign::kCenter, box, "236");
}

}  // namespace

// Windows below 80 by 24 are laid out as if they had that size, so the body has at least 15 lines.
// At 80 columns the files get 24 and the preview 54; at 200 the files stop at 50 and the preview
// gets 148.
episodeLayoutSizes episodeLayout(const Model& m) {
  episodeLayoutSizes out;
  const int w = std::max(m.width, 80);
  out.filesWidth = std::clamp(w * 30 / 100, 20, 50);
  out.bodyHeight = std::max(m.height, 24) - 9;
  out.previewWidth = std::max(w - out.filesWidth - 2, 30);
  out.previewHeight = out.bodyHeight;
  return out;
}

// Passes the current layout to widgets that exist already. Drawing narrows some of these sizes
// again to fit inside the boxes.
void applyEpisodeLayout(Model& m) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  const episodeLayoutSizes layout = episodeLayout(m);
  if (ws.episodeFileTree) {
    ws.episodeFileTree->SetSize(std::max(layout.filesWidth - 2, 20),
                                std::max(layout.bodyHeight - 2, 1));
  }
  if (ws.episodeFileReady) {
    const auto [w, h] = viewportSize(layout);
    ws.episodeFileViewport.SetSize(w, h);
  } else {
    ensureViewport(m);
  }
  if (ws.episodeTabBar && m.width > 0) ws.episodeTabBar->SetWidth(m.width);
}

std::string viewEpisodes(const Model& m) {
  if (!m.episodes) return "Loading episodes...";
  const EpisodeWorkspace& ws = *m.episodes;
  const episodeLayoutSizes layout = episodeLayout(m);
  std::string screen;
  std::string footer;
  // The status may quote file names and daemon errors, so it goes through RecordedCell before it
  // reaches the screen.
  if (!ws.episodeStatus.empty()) footer = ui::RecordedCell(ws.episodeStatus) + "\n";
  footer += ws.episodePickerActive ? kPickerHelpLine : kHelpLine;
  static const term::Style kFooter = term::Style().Foreground("244").MarginTop(1);
  // Wrapped to the window: a longer help line would wrap on its own and
  // push the screen up.
  footer = kFooter.Width(std::max(m.width, 20)).Render(footer);
  // The footer is rendered first because its height decides the picker's room: with 24 lines and a
  // footer of 3 the picker gets 20. It gets at least 6, however small the window.
  if (ws.episodePickerActive && ws.episodePicker) {
    // The picker takes the lines above the footer, which stays in view.
    screen = renderPicker(m, ws, std::max(m.height - term::Height(footer) - 1, 6));
  } else {
    const std::string tabs = renderEpisodeTabs(m, m.width);
    const std::string files = renderEpisodeFiles(m, layout.filesWidth, layout.bodyHeight);
    const std::string preview = renderEpisodePreview(m, layout.previewWidth, layout.bodyHeight);
    screen = term::JoinVertical(term::Align::kLeft,
                                {tabs, term::JoinHorizontal(term::VAlign::kTop, {files, preview})});
  }
  return screen + "\n" + footer;
}

std::string renderEpisodeTabs(const Model& m, int width) {
  const EpisodeWorkspace& ws = *m.episodes;
  if (!ws.episodeTabBar) {
    return term::Style().Width(std::max(width, 20)).Padding(0, 1).Render("Loading episodes…");
  }
  if (width < 1) width = std::max(m.width, 20);
  // The box's width holds its border and padding: the tabs get what is
  // left inside, so the row never wraps.
  if (width - 4 > 0) {
    // The width is set first, since the scroll position has to suit the room just given: 76
    // columns in a window of 80.
    ws.episodeTabBar->SetWidth(width - 4);
    ws.episodeTabBar->ensureScroll();
  }
  std::string tabs = ws.episodeTabBar->View();
  if (base::TrimSpace(tabs).empty()) tabs = "No episodes available";
  const bool focused = ws.episodeFocus == kEpisodeTabsPane;
  return term::Style()
      .Border(term::kNormalBorder)
      .BorderForeground(focused ? "63" : "240")
      .Padding(0, 1)
      .MarginTop(1)
      .Width(width)
      .Render(tabs);
}

std::string renderEpisodeFiles(const Model& m, int width, int height) {
  const EpisodeWorkspace& ws = *m.episodes;
  const term::Style box = (ws.episodeFocus == kEpisodeFilesPane ? paneFocusedStyle : paneStyle)
                              .Width(width)
                              .Height(height);
  // The rows left inside the frame, at least one. The text is padded to this number so the pane
  // keeps its height when the tree is short.
  const int inner = std::max(height - 2, 1);
  int tree_height = inner;
  std::vector<std::string> lines;
  if (ws.fileSearch) {
    std::string search = ws.fileSearch->View(width - 4);
    if (!search.empty()) {
      lines.push_back(std::move(search));
      // The search line takes one row from the tree: a pane of 15 has 13 rows inside, which leaves
      // 12.
      tree_height = height - 2 > 1 ? height - 3 : 0;
    }
  }
  if (ws.episodeFileTree && tree_height > 0) {
    // The box's width holds its border and padding: the tree gets what is inside.
    ws.episodeFileTree->SetSize(width - 4, tree_height);
    std::string tree = ws.episodeFileTree->View();
    if (!tree.empty()) lines.push_back(std::move(tree));
  } else {
    lines.emplace_back(ws.episodeSnapshot ? "No files tracked in this episode."
                                          : "Select an episode and press Enter to load its files.");
  }
  return box.Render(padLines(fmt::format("{}", fmt::join(lines, "\n")), inner));
}

std::string renderEpisodePreview(const Model& m, int width, int height) {
  EpisodeWorkspace& ws = *m.episodes;  // held by reference: drawing may resize
  const term::Style box = (ws.episodeFocus == kEpisodePreviewPane ? paneFocusedStyle : paneStyle)
                              .MarginRight(0)
                              .Width(width)
                              .Height(height);
  std::string title = "Preview";
  if (ws.episodeDiffMode && ws.episodeSplitDiff) {
    title = "Diff • " + ui::RecordedCell(ws.episodeSplitDiff->File);
  }
  // Only narrows: the layout's 52 columns become 50 here for a pane of 54.
  std::string body = title;
  // Lines as wide as the inside of the box, so none wraps.
  if (ws.episodeFileViewport.Width() > width - 4) ws.episodeFileViewport.SetWidth(width - 4);
  // One title row and height - 3 rows of text fill the inside: 1 + 12 = 13 for a height of 15.
  // With 3 rows or fewer the title stands alone.
  if (height - 2 > 1) body += "\n" + padLines(ws.episodeFileViewport.View(), height - 3);
  return box.Render(padLines(std::move(body), height - 2 > 1 ? height - 2 : 1));
}

// Adds line breaks until the text has n lines; longer text is returned uncut. Empty text counts as
// one line, so "" with n = 3 becomes two line breaks.
std::string padLines(std::string text, int n) {
  if (n <= 0) return text;
  int count = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  if (text.empty() || text.back() != '\n') ++count;
  while (count < n) {
    text += '\n';
    ++count;
  }
  return text;
}

// Shows the selected file from the cache or returns the command that fetches it. Null means there
// is nothing to fetch, which includes an open diff, since that keeps the pane.
Cmd queueEpisodeFilePreview(Model& m) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  if (ws.episodeDiffMode || !ws.episodeFileTree) return nullptr;
  const FileTreeNode* node = ws.episodeFileTree->CurrentNode();
  // Directories and placeholders have no content to ask for, so the pane goes back to its hint.
  if (node == nullptr || node->IsDir || node->Virtual) {
    clearEpisodeFilePreview(m);
    return nullptr;
  }
  if (ws.episodeFileCache) {
    if (auto it = ws.episodeFileCache->find(node->Path); it != ws.episodeFileCache->end()) {
      ws.episodeFilePath = node->Path;
      ws.episodeFileContent = it->second;
      refreshEpisodePreviewContent(m);
      return nullptr;
    }
  }
  if (ws.episodePreview.empty()) return nullptr;
  // The outcome of an action, such as a switch, stays on the status line through the fetches it
  // causes.
  if (!ws.episodeStatusFromAction) ws.episodeStatus = fmt::format("Loading {}...", node->Path);
  // episodeFilePath is left alone here, so the pane keeps its earlier text until the reply
  // arrives.
  return fetchEpisodeFileContentCmd(m, ws.episodePreview, node->Path);
}

void clearEpisodeFilePreview(Model& m) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  ws.episodeFilePath.clear();
  ws.episodeFileContent.clear();
  refreshEpisodePreviewContent(m);
}

// Rebuilds the viewport's text from the workspace's state. An open diff wins over the selected
// file and is shown as it was rendered when it was entered.
void refreshEpisodePreviewContent(Model& m) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  if (ws.episodeDiffMode) {
    if (ws.episodeSplitDiff) {
      ws.episodeFileViewport.SetContent(ws.episodeSplitDiff->Content);
      ws.episodeFileViewport.GotoTop();
    }
    return;
  }
  ensureViewport(m);
  if (ws.episodeFilePath.empty()) {
    ws.episodeFileViewport.SetContent(ws.episodeSnapshot
                                          ? "Select a file to preview."
                                          : "Press Enter on an episode to load its files.");
    return;
  }
  // A file the episode deleted says so above whatever text it last had.
  const FileTreeNode* node = nullptr;
  if (ws.episodeFileTree) {
    // The path may be missing from the tree; the file is then shown without the note.
    auto it = ws.episodeFileTree->pathIndex.find(ws.episodeFilePath);
    if (it != ws.episodeFileTree->pathIndex.end()) node = it->second;
  }
  const std::string deleted = node != nullptr && node->Deleted
                                  ? treeVirtualStyle.Render("Deleted in this episode.") + "\n\n"
                                  : "";
  ws.episodeFileViewport.SetContent(
      fmt::format("{}\n\n", ui::RecordedCell(ws.episodeFilePath)) + deleted +
      renderPreviewBody(m, ws.episodeFilePath, ws.episodeFileContent));
  // A newly shown file starts at its top. applyEpisodeHighlight, which redraws the same file, puts
  // the reader's position back afterwards.
  ws.episodeFileViewport.GotoTop();
}

std::string renderPreviewBody(Model& m, const std::string& path, const std::string& content) {
  if (content.empty()) return content;
  std::string out = highlightWithCache(m, path, content);
  // Numbers are added after the cache lookup and the cache holds text without them, so switching
  // them on or off needs no new highlighting.
  if (episodeWorkspace(m).showLineNumbers) out = applyLineNumbers(out);
  return out;
}

// Returns the coloured text if it is ready; otherwise it leaves a request and returns the plain
// text, so drawing does not wait for the highlighter.
std::string highlightWithCache(Model& m, const std::string& path, const std::string& content) {
  if (content.empty()) return content;
  EpisodeWorkspace& ws = episodeWorkspace(m);
  if (!ws.syntaxHighlightCache) ws.syntaxHighlightCache = std::make_shared<episodeTextMap>();
  std::string key = highlightKey(path, content);
  if (auto it = ws.syntaxHighlightCache->find(key); it != ws.syntaxHighlightCache->end()) {
    return it->second;
  }
  // Recorded contents may hold escape sequences: shown escaped, so a file
  // cannot drive the terminal; tabs and line breaks stay for the lexer.
  std::string safe = ui::RecordedLines(content);
  // insert reports true just the first time, so drawing the same file again while its result is
  // pending does not ask twice.
  if (ws.highlightsInFlight.insert(key).second) {
    ws.highlightNext = EpisodeWorkspace::highlightRequest{std::move(key), path, safe};
  }
  return safe;
}

// Moves the pending request out, so a second call returns null until another one is left. It has
// to be called after a refresh for the colours to arrive.
Cmd takeEpisodeHighlightCmd(Model& m) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  if (!ws.highlightNext) return nullptr;
  auto request = std::move(*ws.highlightNext);
  ws.highlightNext.reset();
  // The command owns its request and does not touch the model, so the workspace may change while
  // it runs; the key ties the result to its text.
  return [request = std::move(request)](const base::Context&) -> Msg {
    auto highlighted = highlightContent(request.text, request.path);
    // A failure keeps the text as it is, so it is not asked for again.
    return episodeHighlightMsg{request.key, highlighted ? std::move(*highlighted) : request.text};
  };
}

void applyEpisodeHighlight(Model& m, const episodeHighlightMsg& msg) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  ws.highlightsInFlight.erase(msg.key);
  if (!ws.syntaxHighlightCache) ws.syntaxHighlightCache = std::make_shared<episodeTextMap>();
  // Emptied before the new entry is stored, so the result just received survives for the redraw
  // below.
  if (ws.syntaxHighlightCache->size() > kHighlightCacheLimit) ws.syntaxHighlightCache->clear();
  (*ws.syntaxHighlightCache)[msg.key] = msg.text;
  if (ws.episodeDiffMode || ws.episodeFilePath.empty()) return;
  // The key is worked out again from the file on show. If the reader has moved on, the result
  // stays in the cache and the screen is left alone.
  if (msg.key != highlightKey(ws.episodeFilePath, ws.episodeFileContent)) return;
  // The colours replace the plain text where the reader is.
  const int offset = ws.episodeFileViewport.YOffset();
  refreshEpisodePreviewContent(m);
  ws.episodeFileViewport.SetYOffset(offset);
}

// Line breaks at the end are taken off before numbering and one is put back: "a\nb\n\n" gives two
// numbered lines and a single final break.
std::string applyLineNumbers(std::string_view text) {
  std::string_view body = text;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.empty() && text.empty()) return std::string(text);
  const auto lines = term::SplitLines(body);
  // Numbers are right-aligned to the widest one, so with 12 lines the first is drawn as " 1 │ "
  // and the text stays in one column.
  const int digits = static_cast<int>(std::to_string(lines.size()).size());
  static const term::Style kNumber = term::Style().Foreground("240").Faint();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += kNumber.Render(fmt::format("{:>{}} │ ", i + 1, digits));
    out += lines[i];
  }
  if (!text.empty() && text.back() == '\n') out += '\n';
  return out;
}

// Without a workspace the preference is saved as off.
Status persistShowLineNumbers(const Model& m) {
  service::EpisodeBrowserPrefs change;
  change.ShowLineNumbers = m.episodes && m.episodes->showLineNumbers;
  return service::UpdateEpisodeBrowserPrefs(change);
}

// Puts the comparison's marks on the file tree. A null diff just clears them, leaving the
// snapshot's own Deleted flags as they are.
void applyDiffSummary(Model& m, const episode::EpisodeDiff* diff) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  EpisodeFileTree* tree = ws.episodeFileTree.get();
  if (tree == nullptr) return;
  // Old marks go first, because the diff names only the files that differ; the rest must read as
  // unchanged. Directories are left to recompute.
  for (auto& [path, node] : tree->pathIndex) {
    if (node->IsDir) continue;
    node->Change = kUnchanged;
    node->Virtual = false;
  }
  if (diff == nullptr) {
    tree->recompute(tree->root.get());
    tree->rebuildFlat();
    return;
  }
  // Paths the tree lacks, and directories, are passed over without an error.
  auto mark = [&](const std::string& path, episode::ChangeType change) {
    if (auto it = tree->pathIndex.find(path); it != tree->pathIndex.end() && !it->second->IsDir) {
      it->second->Change = change;
    }
  };
  for (const std::string& path : diff->OnlyLeft) mark(path, kAdded);
  for (const episode::FileDiff& file : diff->Files) mark(file.Path, kModified);
  // These files exist on the right side alone, so the tree needs placeholder nodes to show them.
  for (const std::string& path : diff->OnlyRight) tree->ensureDeletedPlaceholder(path);
  // The order matters: placeholders are sorted in, then totals are recomputed, and the visible
  // rows are rebuilt last, through the filter if one is set.
  tree->sortChildrenRecursive(tree->root.get());
  tree->recompute(tree->root.get());
  if (!tree->filter.empty()) {
    tree->SetFilter(tree->filter);
  } else {
    tree->rebuildFlat();
  }
}

// Opens the side-by-side view for one file. A null file changes nothing, neither the mode nor the
// status.
void enterEpisodeDiff(Model& m, const episode::EpisodeDiff& diff, const episode::FileDiff* file) {
  if (file == nullptr) return;
  EpisodeWorkspace& ws = episodeWorkspace(m);
  // For src/b.txt on both sides the labels read "feature (source)" and "main (target)". A side
  // without the file is marked absent and compared as empty text.
  const std::string left_label =
      fmt::format("{} ({})", diff.Left, file->LeftExists ? "source" : "<absent>");
  const std::string right_label =
      fmt::format("{} ({})", diff.Right, file->RightExists ? "target" : "<absent>");
  const std::string left = file->LeftExists ? ui::RecordedLines(file->LeftContent) : "";
  const std::string right = file->RightExists ? ui::RecordedLines(file->RightContent) : "";
  // The inside of the preview pane, 50 columns in a window of 80 and at least 40. The text is
  // rendered once at this width and kept in episodeSplitDiff.
  const int width = std::max(episodeLayout(m).previewWidth - 4, 40);
  std::string content = diffview::RenderSideBySide(left, right, ui::RecordedCell(left_label),
                                                   ui::RecordedCell(right_label), width, true);
  ws.episodeFilePath = file->Path;
  ws.episodeDiffMode = true;
  ws.episodeSplitDiff = EpisodeDiffView{file->Path, left_label, right_label, std::move(content)};
  ws.episodeFileViewport.SetContent(ws.episodeSplitDiff->Content);
  ws.episodeFileViewport.GotoTop();
  ws.episodeStatus = fmt::format("Diff • {}", file->Path);
}

}  // namespace quirn::tui
