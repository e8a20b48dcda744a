/*
 * Turns a view's text into the escape bytes that update a terminal, by comparing its lines with
 * the ones kept from the previous call. Frame splits and crops the view, walks the rows with a
 * tracked cursor position and hands each changed line to AppendLine. Its result has to be written
 * before the next frame, since lines_ and cursor_row_ describe the screen as if it had been.
 * Resize only marks the next frame for a full redraw, and Finish reads the same state.
 */
#include "pkg/term/renderer.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/term/layout.h"
#include "pkg/term/width.h"

namespace quirn::term {
namespace {

void AppendLine(std::string_view raw, int width, std::string& out) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string expanded;
  if (raw.find('\t') != std::string_view::npos) {
    expanded.reserve(raw.size() + 12);
    for (char c : raw) {
      if (c == '\t') {
        expanded += "    ";
      } else {
        expanded += c;
      }
    }
    // From here raw views expanded, which therefore has to live until the function returns.
    raw = expanded;
  }
  int w = StringWidth(raw);
  if (w > width) {
    std::string cut = CutToWidth(raw, width);
    w = StringWidth(cut);
    out += cut;
  } else {
    out.append(raw);
  }
  // The reset goes before the clear-to-end, which on many terminals fills with the current
  // background.
  if (raw.find('\x1b') != std::string_view::npos) out += "\x1b[0m";
  // A line that fills the row leaves the cursor on its last cell, which a
  // clear-to-end would erase.
  if (w < width) out += "\x1b[K";
}

}  // namespace

Renderer::Renderer(bool alt_screen, TerminalSize size) : alt_screen_(alt_screen), size_(size) {}

void Renderer::Resize(TerminalSize size) {
  size_ = size;
  repaint_ = true;
}

std::string Renderer::Frame(std::string_view view) {
  std::vector<std::string_view> next = SplitLines(view);
  const size_t height = static_cast<size_t>(std::max(size_.Height, 1));
  if (next.size() > height) next.resize(height);

  // Zero on a repaint, so no line counts as unchanged and no tail is cleared twice.
  const size_t prev = repaint_ ? 0 : lines_.size();
  if (!repaint_ && next.size() == lines_.size() &&
      std::equal(next.begin(), next.end(), lines_.begin())) {
    return "";
  }

  std::string out;
  out.reserve(view.size() / 4 + 64);
  if (alt_screen_) {
    out += repaint_ ? "\x1b[H\x1b[2J" : "\x1b[H";
  } else {
    if (cursor_row_ > 0) out += fmt::format("\x1b[{}A", cursor_row_);
    out += '\r';
    if (repaint_) out += "\x1b[J";
  }
  // Rows the cursor can move down into without scrolling.
  const int existing = alt_screen_ ? static_cast<int>(height)
                                   : std::max(static_cast<int>(lines_.size()), cursor_row_ + 1);
  int cur = 0;
  bool at_column_zero = true;
  auto move_to = [&](int row) {
    if (!at_column_zero) out += '\r';
    at_column_zero = true;
    // With two existing rows and the cursor on row 0, going to row 2 moves down one, then a
    // newline creates the last row.
    const int within = std::min(row, existing - 1) - cur;
    if (within > 0) {
      out += within == 1 ? std::string("\x1b[B") : fmt::format("\x1b[{}B", within);
      cur += within;
    }
    for (; cur < row; ++cur) out += '\n';
  };

  const int width = std::max(size_.Width, 1);
  for (size_t i = 0; i < next.size(); ++i) {
    if (i < prev && lines_[i] == next[i]) continue;
    move_to(static_cast<int>(i));
    AppendLine(next[i], width, out);
    at_column_zero = false;
  }
  if (next.size() < prev) {
    move_to(static_cast<int>(next.size()));
    out += "\x1b[J";
  }
  cursor_row_ = cur;

  // Copied, because next only views the caller's text.
  lines_.assign(next.begin(), next.end());
  repaint_ = false;
  return out;
}

std::string Renderer::Finish() const {
  if (alt_screen_) return "";
  std::string out = "\r";
  for (int row = cursor_row_; row < static_cast<int>(lines_.size()); ++row) out += '\n';
  return out;
}

}  // namespace quirn::term
