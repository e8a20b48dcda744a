// The global history screen (2) and the file history screen (1).
//
// Until the history browser is built: "B" and the menu show screen 2 with its
// loading text, and its fetch answers a placeholder.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// The browser's state; its filter is a text entry with focus while open.
struct BrowseModel {
  term::TextInput filterInput;
  bool filterMode = false;
};

Cmd switchToGlobalHistory(Model& m);
Cmd fetchGlobalHistoryCmd(const Model& m);
Cmd updateGlobalHistory(Model& m, const term::KeyMsg& key);
Cmd updateFileHistory(Model& m, const term::KeyMsg& key);
std::string viewGlobalHistory(const Model& m);
std::string viewFileHistory(const Model& m);
bool globalHistoryHasTextFocus(const Model& m);
// The browser's size follows the window.
void resizeGlobalHistory(Model& m);

}  // namespace quirn::tui
