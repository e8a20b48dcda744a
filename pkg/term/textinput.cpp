/*
 * Edits and draws a single line of text held as code points. Update copies the input, applies one
 * paste or key to the copy and returns it, so the original stays as it was. The cursor pos_ lies
 * between 0 and the length of the value, and offset_ is the first character shown. FitOffset ties
 * the two together: it runs after edits and cursor moves, and once more in View, so the window
 * follows the cursor even when Width changes in between.
 */
#include "pkg/term/textinput.h"

#include <algorithm>

#include "pkg/term/utf8.h"
#include "pkg/term/width.h"

namespace quirn::term {
namespace {

bool IsBlank(char32_t c) { return c == U' ' || c == U'\t'; }

}  // namespace

std::string TextInput::Value() const { return ToUtf8(value_); }

// Does not touch changed_, which reports only on the last Update.
void TextInput::SetValue(std::string_view value) {
  value_ = FromUtf8(value);
  if (CharLimit > 0 && value_.size() > static_cast<size_t>(CharLimit)) {
    value_.resize(static_cast<size_t>(CharLimit));
  }
  pos_ = static_cast<int>(value_.size());
  offset_ = FitOffset(offset_);
}

void TextInput::Reset() {
  value_.clear();
  pos_ = 0;
  offset_ = 0;
}

void TextInput::SetCursor(int position) {
  pos_ = std::clamp(position, 0, static_cast<int>(value_.size()));
  offset_ = FitOffset(offset_);
}

void TextInput::Insert(std::u32string_view text) {
  if (CharLimit > 0) {
    // A value already over a limit lowered later gets room 0; the plain subtraction would wrap
    // around to a huge number. With limit 5 and 4 characters held, a paste of three inserts only
    // its first.
    const size_t room =
        value_.size() >= static_cast<size_t>(CharLimit) ? 0 : CharLimit - value_.size();
    text = text.substr(0, room);
  }
  if (text.empty()) return;
  value_.insert(static_cast<size_t>(pos_), text);
  pos_ += static_cast<int>(text.size());
  // Reached only when something was inserted, so typing into a full input does not count as a
  // change. The window is not refitted here; Update does that.
  changed_ = true;
}

// Counts cells, not characters, as a wide character takes two. A range past the end is cut off.
int TextInput::Cells(size_t from, size_t to) const {
  int cells = 0;
  for (size_t i = from; i < to && i < value_.size(); ++i) cells += RuneWidth(value_[i]);
  return cells;
}

// With Width 5 and the cursor after "abcdefgh", the first loop moves the offset from 0 to 4: four
// characters and the cursor's cell fill the window. When the text shrinks to "abcdef", the second
// loop goes back to 2, so "cdef" and the cursor fill it again.
int TextInput::FitOffset(int offset) const {
  if (Width <= 0) return 0;
  offset = std::clamp(offset, 0, pos_);
  // The text before the cursor and the cursor's own cell fit.
  while (offset < pos_ &&
         Cells(static_cast<size_t>(offset), static_cast<size_t>(pos_)) + 1 > Width) {
    ++offset;
  }
  // Nothing left blank at the right while text is hidden at the left.
  const int cursor_cell = pos_ == static_cast<int>(value_.size()) ? 1 : 0;
  while (offset > 0 &&
         Cells(static_cast<size_t>(offset - 1), value_.size()) + cursor_cell <= Width) {
    --offset;
  }
  return offset;
}

std::pair<TextInput, Cmd> TextInput::Update(const Msg& msg) const {
  TextInput next = *this;
  // Cleared before the focus check, so an ignored message also reports no change.
  next.changed_ = false;
  if (!focused_) return {std::move(next), nullptr};

  if (const auto* paste = msg.As<PasteMsg>()) {
    std::u32string text = FromUtf8(paste->Text);
    // One line: line breaks and tabs become blanks.
    for (char32_t& c : text) {
      if (c == U'\n' || c == U'\r' || c == U'\t') c = U' ';
    }
    next.Insert(text);
    next.offset_ = next.FitOffset(next.offset_);
    return {std::move(next), nullptr};
  }
  const auto* key = msg.As<KeyMsg>();
  if (key == nullptr) return {std::move(next), nullptr};

  const std::string& k = key->Key;
  auto& value = next.value_;
  auto& pos = next.pos_;
  // An empty range does nothing, so backspace, ctrl+u and ctrl+w at the start of the text leave
  // changed_ false. Otherwise the cursor ends where the removed range began.
  auto erase = [&](int from, int to) {
    if (from >= to) return;
    value.erase(static_cast<size_t>(from), static_cast<size_t>(to - from));
    pos = from;
    next.changed_ = true;
  };
  // A key that carries text is inserted whatever its name; the names below matter only for keys
  // without text.
  if (!key->Text.empty()) {
    next.Insert(FromUtf8(key->Text));
  } else if (k == "backspace") {
    erase(pos - 1 < 0 ? 0 : pos - 1, pos);
  } else if (k == "delete") {
    if (pos < static_cast<int>(value.size())) {
      value.erase(static_cast<size_t>(pos), 1);
      next.changed_ = true;
    }
  } else if (k == "left") {
    pos = std::max(pos - 1, 0);
  } else if (k == "right") {
    pos = std::min(pos + 1, static_cast<int>(value.size()));
  } else if (k == "home" || k == "ctrl+a") {
    pos = 0;
  } else if (k == "end" || k == "ctrl+e") {
    pos = static_cast<int>(value.size());
  } else if (k == "ctrl+k") {
    if (pos < static_cast<int>(value.size())) {
      value.erase(static_cast<size_t>(pos));
      next.changed_ = true;
    }
  } else if (k == "ctrl+u") {
    erase(0, pos);
  } else if (k == "ctrl+w") {
    // Blanks before the cursor go first, then the word. With the cursor at the end of "foo bar  ",
    // from moves from 9 to 7 and then to 4, leaving "foo ".
    int from = pos;
    while (from > 0 && IsBlank(value[static_cast<size_t>(from - 1)])) --from;
    while (from > 0 && !IsBlank(value[static_cast<size_t>(from - 1)])) --from;
    erase(from, pos);
  }
  next.offset_ = next.FitOffset(next.offset_);
  return {std::move(next), nullptr};
}

std::string TextInput::View() const {
  const Style cursor_style = CursorStyle.Reverse();
  std::string out = PromptStyle.Render(Prompt);
  if (value_.empty()) {
    if (Placeholder.empty()) {
      if (focused_) out += cursor_style.Render(" ");
      return out;
    }
    // The cursor sits on the placeholder's first character.
    std::u32string placeholder = FromUtf8(Placeholder);
    if (focused_) {
      std::string first;
      AppendUtf8(first, placeholder.front());
      out += cursor_style.Render(first);
      placeholder.erase(0, 1);
    }
    std::string rest = ToUtf8(placeholder);
    // The cursor has already used one cell of the width when focused.
    if (Width > 0) rest = CutToWidth(rest, Width - (focused_ ? 1 : 0));
    if (!rest.empty()) out += PlaceholderStyle.Render(rest);
    return out;
  }

  // The characters in the window.
  // Width may have changed since the last edit.
  size_t first = static_cast<size_t>(FitOffset(offset_));
  size_t end = value_.size();
  // The window grows from first until the next character would not fit. A wide character is not
  // split: with 4 of 5 cells used, one of width 2 is left out and a cell stays free.
  if (Width > 0) {
    int cells = 0;
    end = first;
    while (end < value_.size()) {
      const int w = RuneWidth(value_[end]);
      // Room for the cursor's cell after the text when it sits at the end.
      const int reserve =
          (end + 1 == value_.size() && pos_ == static_cast<int>(value_.size())) ? 1 : 0;
      if (cells + w + reserve > Width) break;
      cells += w;
      ++end;
    }
  }
  const auto cursor = static_cast<size_t>(pos_);
  const std::u32string_view text(value_);
  // A blurred input draws its text in one piece, without a cursor.
  if (!focused_) return out + TextStyle.Render(ToUtf8(text.substr(first, end - first)));
  if (cursor > first) out += TextStyle.Render(ToUtf8(text.substr(first, cursor - first)));
  if (cursor < value_.size()) {
    out += cursor_style.Render(ToUtf8(text.substr(cursor, 1)));
    if (end > cursor + 1)
      out += TextStyle.Render(ToUtf8(text.substr(cursor + 1, end - cursor - 1)));
  } else {
    // Past the last character there is nothing to reverse, so a blank stands in for the cursor;
    // its cell was kept free by the reserve above.
    out += cursor_style.Render(" ");
  }
  return out;
}

}  // namespace quirn::term
