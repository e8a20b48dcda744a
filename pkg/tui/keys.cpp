/*
 * Defines the shared key bindings, each pairing the key names it matches with a label and short
 * description, and computes where paging and end keys move a list's selection.
 */
#include "pkg/tui/keys.h"

#include <algorithm>

namespace quirn::tui {

const term::Binding keyUp{{"up", "k"}, {"↑/k", "up"}};
const term::Binding keyDown{{"down", "j"}, {"↓/j", "down"}};
const term::Binding keyLeft{{"left", "h"}, {"←/h", "previous"}};
const term::Binding keyRight{{"right", "l"}, {"→/l", "next"}};
const term::Binding keyEnter{{"enter"}, {"enter", "select"}};
const term::Binding keyBack{{"esc"}, {"esc", "back"}};
const term::Binding keyQuit{{"q", "ctrl+c"}, {"q", "quit"}};
const term::Binding keyDiff{{"d"}, {"d", "diff"}};
const term::Binding keyHistory{{"h"}, {"h", "history"}};
const term::Binding keyRestore{{"r"}, {"r", "restore"}};
const term::Binding keyBrowse{{"B"}, {"B", "browse files"}};
const term::Binding keyMetadata{{"m"}, {"m", "show metadata"}};
const term::Binding keyExchanges{{"E"}, {"E", "browse exchanges"}};
const term::Binding keyMarks{{"M"}, {"M", "toggle marks"}};

std::optional<int> listJump(const std::string& key, int selected, int count, int page,
                            bool letters) {
  int to;
  if (key == "pgup") {
    // A page of zero or less still moves one row.
    to = selected - std::max(page, 1);
  } else if (key == "pgdown") {
    to = selected + std::max(page, 1);
  } else if (key == "home" || (letters && key == "g")) {
    to = 0;
  } else if (key == "end" || (letters && key == "G")) {
    to = count - 1;
  } else {
    return std::nullopt;
  }
  // With 5 rows, pgdown from 3 by 10 gives 13, cut to 4. The inner max keeps the upper bound at 0
  // for an empty list, since std::clamp needs low <= high; the result is then 0, though no row
  // exists.
  return std::clamp(to, 0, std::max(count - 1, 0));
}

}  // namespace quirn::tui
