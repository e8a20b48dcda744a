// The one-line search field above the episode workspace's file tree; its
// query filters the tree.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"

namespace quirn::tui {

// What a message did to the search field.
struct FileSearchUpdate {
  bool QueryChanged = false;
  bool Closed = false;
  term::Cmd Cmd;
};

class FileSearch {
 public:
  // Focused, the cursor at the end of the text.
  void Activate();
  // Unfocused; `clear` also empties the text and the query and zeroes the count.
  void Deactivate(bool clear);
  bool Active() const { return active_; }
  const std::string& Query() const { return query_; }
  void SetMatches(int n) { matches_ = n; }
  int Matches() const { return matches_; }

  // "esc" closes and clears, "ctrl+c" closes and keeps the query; anything
  // else goes to the input. Nothing while inactive.
  FileSearchUpdate Update(const term::Msg& msg);
  // The input and its match count, cut to `width` cells when that is above
  // 0; empty while inactive with no query.
  std::string View(int width) const;

  term::TextInput input;

 private:
  bool active_ = false;
  std::string query_;
  int matches_ = 0;
};

FileSearch NewFileSearch();

}  // namespace quirn::tui
