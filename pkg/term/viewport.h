// The viewport: a scrolling window onto lines of text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/term/binding.h"
#include "pkg/term/msg.h"
#include "pkg/term/style.h"

namespace quirn::term {

// The viewport's own keys, all of them on by default.
struct ViewportKeyMap {
  Binding PageDown{{"pgdown", " ", "f"}, {"f/pgdn", "page down"}};
  Binding PageUp{{"pgup", "b"}, {"b/pgup", "page up"}};
  Binding HalfPageDown{{"d", "ctrl+d"}, {"d", "½ page down"}};
  Binding HalfPageUp{{"u", "ctrl+u"}, {"u", "½ page up"}};
  Binding Down{{"down", "j"}, {"↓/j", "down"}};
  Binding Up{{"up", "k"}, {"↑/k", "up"}};
  Binding Left{{"left", "h"}, {"←/h", "scroll left"}};
  Binding Right{{"right", "l"}, {"→/l", "scroll right"}};
};

// A value: copies are cheap (the content is shared and never changed in
// place) and Update returns the next viewport. The offsets always stay in
// range: from the top line to the last page (YOffset), and from the left
// edge to where the longest line's end shows (XOffset).
class Viewport {
 public:
  Viewport() = default;
  Viewport(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetWidth(int width);
  void SetHeight(int height);
  // A new size. A viewport at the bottom stays at the bottom, so the last
  // page stays in view; otherwise the offset is only kept in range.
  void SetSize(int width, int height);

  // The content, split once at "\n". A content handed over is kept as it
  // is, without a copy.
  void SetContent(std::string_view content);
  void SetContent(std::string&& content);
  void SetContent(const char* content) { SetContent(std::string_view(content)); }
  // The content as pieces of whole lines, one after another, as if joined
  // with "\n"; a long content is kept as it was built, without joining it.
  void SetContent(std::vector<std::string>&& pieces);

  int YOffset() const { return y_offset_; }
  void SetYOffset(int offset);
  int XOffset() const { return x_offset_; }
  void SetXOffset(int offset);

  int TotalLineCount() const { return static_cast<int>(lines_->lines.size()); }
  // The largest YOffset: the line count, plus the frame's rows, less the height; at least 0.
  int MaxYOffset() const;
  bool AtTop() const { return y_offset_ <= 0; }
  bool AtBottom() const { return y_offset_ >= MaxYOffset(); }
  // 0 at the top, 1 at the bottom; 1 when everything fits.
  double ScrollPercent() const;

  void GotoTop() { SetYOffset(0); }
  void GotoBottom() { SetYOffset(MaxYOffset()); }
  void LineDown(int n) { SetYOffset(y_offset_ + n); }
  void LineUp(int n) { SetYOffset(y_offset_ - n); }
  void HalfViewDown() { LineDown(InnerHeight() / 2); }
  void HalfViewUp() { LineUp(InnerHeight() / 2); }
  void ViewDown() { LineDown(InnerHeight()); }
  void ViewUp() { LineUp(InnerHeight()); }
  void ScrollRight(int n) { SetXOffset(x_offset_ + n); }
  void ScrollLeft(int n) { SetXOffset(x_offset_ - n); }

  // The rows that padding and border of FrameStyle take.
  int VerticalFrameSize() const { return FrameStyle.VerticalFrameSize(); }

  // Keys of KeyMap in this order: page down, page up, half page down, half
  // page up, down, up, left, right; the mouse wheel (when on) moves
  // MouseWheelDelta lines a notch. Returns no command.
  std::pair<Viewport, Cmd> Update(const Msg& msg) const;

  // The visible lines, cut to the width and padded to the width and the
  // height, inside FrameStyle; the cost follows the height, not the content.
  std::string View() const;

  ViewportKeyMap KeyMap;
  bool MouseWheelEnabled = true;
  int MouseWheelDelta = 3;
  // Cells a left or right key scrolls.
  int HorizontalStep = 6;
  // Padding and border around the visible lines (none by default).
  Style FrameStyle;

 private:
  int InnerHeight() const { return std::max(height_ - VerticalFrameSize(), 0); }
  int InnerWidth() const { return std::max(width_ - FrameStyle.HorizontalFrameSize(), 0); }
  int MaxXOffset() const { return std::max(longest_ - InnerWidth(), 0); }

  int width_ = 0;
  int height_ = 0;
  int y_offset_ = 0;
  int x_offset_ = 0;
  int longest_ = 0;
  // The content and its lines as views into it, so a long content costs no
  // string a line.
  struct Lines {
    std::string text;
    std::vector<std::string> pieces;
    std::vector<std::string_view> lines;
  };
  void SetLines(std::shared_ptr<Lines> lines);
  std::shared_ptr<const Lines> lines_ = std::make_shared<const Lines>();
};

}  // namespace quirn::term
