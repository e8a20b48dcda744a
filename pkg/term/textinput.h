// The one-line text input.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/term/msg.h"
#include "pkg/term/style.h"

namespace quirn::term {

// A value, as the screens hold it: Update returns the next input. Only a
// focused input takes keys; a blurred one ignores them. Characters are code
// points: the limit counts them and no edit splits one.
//
// Keys: typed characters and pastes are inserted at the cursor (a paste's
// line breaks and tabs become blanks, and it is cut at the room the limit
// leaves); "backspace" and "delete" remove the character before and under
// the cursor; "left", "right"; "home" and "ctrl+a" to the start, "end" and
// "ctrl+e" to the end; "ctrl+k" removes to the end, "ctrl+u" to the start,
// "ctrl+w" the word before the cursor.
class TextInput {
 public:
  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  std::string Value() const;
  // The value, cut to the limit; the cursor goes to its end.
  void SetValue(std::string_view value);
  // Empties the value.
  void Reset();
  // The cursor's position in characters from the start.
  int Position() const { return pos_; }
  void SetCursor(int position);
  void CursorStart() { SetCursor(0); }
  void CursorEnd() { SetCursor(static_cast<int>(value_.size())); }

  // Whether the last Update changed the value (typing does, moving does not).
  bool Changed() const { return changed_; }

  std::pair<TextInput, Cmd> Update(const Msg& msg) const;

  // The prompt, then the text (or the placeholder, dim, while empty); while
  // focused the cell under the cursor is drawn reversed in CursorStyle. With a Width the text
  // scrolls sideways to keep the cursor in view.
  std::string View() const;

  std::string Prompt = "> ";
  std::string Placeholder;
  // Most characters the value may hold; 0: no limit.
  int CharLimit = 0;
  // Cells for the text (the prompt not counted); 0: no limit.
  int Width = 0;
  Style PromptStyle;
  Style TextStyle;
  Style PlaceholderStyle = Style().Faint();
  Style CursorStyle;

 private:
  void Insert(std::u32string_view text);
  // The first character to show so that the cursor stays inside the
  // window of Width cells, starting from the last one shown.
  int FitOffset(int offset) const;
  int Cells(size_t from, size_t to) const;

  std::u32string value_;
  int pos_ = 0;
  int offset_ = 0;  // the first character shown
  bool focused_ = false;
  bool changed_ = false;
};

}  // namespace quirn::term
