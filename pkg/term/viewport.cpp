/*
 * Holds a block of lines with a scroll position and draws the part that shows. Each content setter
 * builds a fresh block and passes it to SetLines, which measures it and swaps it in, so copies
 * made earlier go on showing the old block. Changing the size or content clamps both offsets
 * again. Update scrolls a copy and returns it, leaving its own viewport as it was.
 */
#include "pkg/term/viewport.h"

#include <algorithm>

#include "pkg/term/layout.h"
#include "pkg/term/width.h"

namespace quirn::term {

Viewport::Viewport(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)) {}

void Viewport::SetWidth(int width) {
  width_ = std::max(width, 0);
  SetXOffset(x_offset_);
}

void Viewport::SetHeight(int height) {
  height_ = std::max(height, 0);
  SetYOffset(y_offset_);
}

void Viewport::SetSize(int width, int height) {
  // Asked before the height changes, because the height moves MaxYOffset. Offset 0 is left out: 3
  // lines in 10 rows are at top and bottom at once, and shrinking to 2 rows should keep the top.
  const bool at_bottom = AtBottom() && y_offset_ > 0;
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  SetXOffset(x_offset_);
  if (at_bottom) {
    GotoBottom();
  } else {
    SetYOffset(y_offset_);
  }
}

void Viewport::SetContent(std::string_view content) { SetContent(std::string(content)); }

void Viewport::SetContent(std::string&& content) {
  auto lines = std::make_shared<Lines>();
  lines->text = std::move(content);
  // Split only once the text is in its final place: a short string keeps its characters inside
  // itself, so moving it later would leave the views dangling.
  lines->lines = SplitLines(lines->text);
  SetLines(std::move(lines));
}

void Viewport::SetContent(std::vector<std::string>&& pieces) {
  auto lines = std::make_shared<Lines>();
  lines->pieces = std::move(pieces);
  // No pieces is an empty content, one empty line.
  if (lines->pieces.empty()) lines->lines.emplace_back();
  for (const std::string& piece : lines->pieces) {
    for (std::string_view line : SplitLines(piece)) lines->lines.push_back(line);
  }
  SetLines(std::move(lines));
}

// Both members must be set before the offsets are clamped: MaxYOffset reads lines_ and MaxXOffset
// reads longest_.
void Viewport::SetLines(std::shared_ptr<Lines> lines) {
  int longest = 0;
  for (std::string_view line : lines->lines) longest = std::max(longest, StringWidth(line));
  lines_ = std::move(lines);
  longest_ = longest;
  SetYOffset(y_offset_);
  SetXOffset(x_offset_);
}

void Viewport::SetYOffset(int offset) { y_offset_ = std::clamp(offset, 0, MaxYOffset()); }

void Viewport::SetXOffset(int offset) { x_offset_ = std::clamp(offset, 0, MaxXOffset()); }

int Viewport::MaxYOffset() const {
  return std::max(TotalLineCount() - height_ + VerticalFrameSize(), 0);
}

double Viewport::ScrollPercent() const {
  const int max = MaxYOffset();
  // Also keeps the division below from dividing by zero.
  if (max <= 0) return 1.0;
  return std::clamp(static_cast<double>(y_offset_) / max, 0.0, 1.0);
}

std::pair<Viewport, Cmd> Viewport::Update(const Msg& msg) const {
  Viewport next = *this;
  if (const auto* key = msg.As<KeyMsg>()) {
    if (Matches(*key, KeyMap.PageDown)) {
      next.ViewDown();
    } else if (Matches(*key, KeyMap.PageUp)) {
      next.ViewUp();
    } else if (Matches(*key, KeyMap.HalfPageDown)) {
      next.HalfViewDown();
    } else if (Matches(*key, KeyMap.HalfPageUp)) {
      next.HalfViewUp();
    } else if (Matches(*key, KeyMap.Down)) {
      next.LineDown(1);
    } else if (Matches(*key, KeyMap.Up)) {
      next.LineUp(1);
    } else if (Matches(*key, KeyMap.Left)) {
      next.ScrollLeft(HorizontalStep);
    } else if (Matches(*key, KeyMap.Right)) {
      next.ScrollRight(HorizontalStep);
    }
  } else if (const auto* mouse = msg.As<MouseMsg>()) {
    if (MouseWheelEnabled && mouse->Action == MouseAction::kPress) {
      if (mouse->Button == MouseButton::kWheelDown) next.LineDown(MouseWheelDelta);
      if (mouse->Button == MouseButton::kWheelUp) next.LineUp(MouseWheelDelta);
    }
  }
  return {std::move(next), nullptr};
}

std::string Viewport::View() const {
  const int rows = InnerHeight();
  const int cols = InnerWidth();
  std::string body;
  const auto& lines = lines_->lines;
  // A frame taller than the height pushes MaxYOffset past the line count (10 lines, height 1,
  // frame 2: 11), hence the cap.
  const int first = std::min(y_offset_, TotalLineCount());
  const int last = std::min(first + rows, TotalLineCount());
  for (int i = first; i < last; ++i) {
    if (i > first) body += '\n';
    std::string_view line = lines[static_cast<size_t>(i)];
    // Declared outside the if because line becomes a view into it.
    std::string shifted;
    if (x_offset_ > 0) {
      shifted = SkipWidth(line, x_offset_);
      line = shifted;
    }
    if (StringWidth(line) > cols) {
      body += CutToWidth(line, cols);
    } else {
      body.append(line);
    }
  }
  return FrameStyle.Width(width_).Height(height_).MaxWidth(width_).Render(body);
}

}  // namespace quirn::term
