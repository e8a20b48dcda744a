/*
 * Feeds messages to a one-line text input and reports when its trimmed text changes or the field
 * closes. Activate has to come first, since an inactive field ignores messages. The match count
 * shown is the number last handed in through SetMatches.
 */
#include "pkg/tui/file_search.h"

#include <fmt/format.h>

#include "pkg/base/strings.h"
#include "pkg/term/width.h"
#include "pkg/tui/styles.h"

namespace quirn::tui {

FileSearch NewFileSearch() {
  FileSearch search;
  search.input.Prompt = "/ ";
  search.input.Placeholder = "search files";
  search.input.CharLimit = 256;
  search.input.CursorStyle = dimStyle;
  search.input.Blur();
  return search;
}

void FileSearch::Activate() {
  active_ = true;
  input.CursorEnd();
  input.Focus();
}

void FileSearch::Deactivate(bool clear) {
  active_ = false;
  input.Blur();
  if (clear) {
    input.Reset();
    query_.clear();
    matches_ = 0;
  }
}

FileSearchUpdate FileSearch::Update(const term::Msg& msg) {
  if (!active_) return {};
  if (const auto* key = msg.As<term::KeyMsg>()) {
    if (key->Key == "esc") {
      Deactivate(true);
      // Reported as a changed query even when the query was already empty.
      return {true, true, nullptr};
    }
    if (key->Key == "ctrl+c") {
      Deactivate(false);
      return {false, true, nullptr};
    }
  }
  auto [next, cmd] = input.Update(msg);
  input = std::move(next);
  // Trimmed, so a blank typed after "abc" edits the text but leaves the query as it was.
  std::string query(base::TrimSpace(input.Value()));
  if (query == query_) return {false, false, std::move(cmd)};
  query_ = std::move(query);
  return {true, false, std::move(cmd)};
}

std::string FileSearch::View(int width) const {
  if (!active_ && query_.empty()) return "";
  std::string text = input.View() + " ";
  if (!query_.empty()) text += fmt::format("({} matches)", matches_);
  text = std::string(base::TrimSpace(text));
  if (width > 0 && term::StringWidth(text) > width) text = term::CutToWidth(text, width);
  return text;
}

}  // namespace quirn::tui
