// The episode workspace drawn: the tab row, the files pane and the preview
// pane side by side, the centred picker and the footer; the preview of one
// file (highlighted, cached, with optional line numbers), the change marks
// of the diff summary and the side-by-side diff of one file.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/episode/snapshot.h"
#include "pkg/tui/episodes.h"

namespace quirn::tui {

struct episodeLayoutSizes {
  int tabHeight = 3;
  int filesWidth = 0;
  int bodyHeight = 0;  // both panes
  int previewWidth = 0;
  int previewHeight = 0;
  bool operator==(const episodeLayoutSizes&) const = default;
};

// From the terminal size, at least 80 × 24.
episodeLayoutSizes episodeLayout(const Model& m);

std::string renderEpisodeTabs(const Model& m, int width);
std::string renderEpisodeFiles(const Model& m, int width, int height);
std::string renderEpisodePreview(const Model& m, int width, int height);
// Line breaks appended until the text has `n` lines; never cut.
std::string padLines(std::string text, int n);

// Shows the tree's selected file from the cache, or asks the daemon for it.
Cmd queueEpisodeFilePreview(Model& m);
// Puts what the preview shows into its viewport.
void refreshEpisodePreviewContent(Model& m);
// No file on show: the preview's hint instead.
void clearEpisodeFilePreview(Model& m);
// Recorded contents made safe for the terminal, highlighted, numbered.
std::string renderPreviewBody(Model& m, const std::string& path, const std::string& content);
std::string highlightWithCache(Model& m, const std::string& path, const std::string& content);
// The highlighting the preview asked for, as a command; none when nothing waits.
Cmd takeEpisodeHighlightCmd(Model& m);
// Stores a highlighted rendering and shows it when its file is on show.
void applyEpisodeHighlight(Model& m, const episodeHighlightMsg& msg);
// "%*d │ " before every line, in faint grey.
std::string applyLineNumbers(std::string_view text);
// The line-number flag into the user's settings, nothing else there changed.
Status persistShowLineNumbers(const Model& m);

// Change marks on the tree: the previewed episode (left) against the active one.
void applyDiffSummary(Model& m, const episode::EpisodeDiff* diff);
// Shows one file's side-by-side diff in the preview pane.
void enterEpisodeDiff(Model& m, const episode::EpisodeDiff& diff, const episode::FileDiff* file);

}  // namespace quirn::tui
