// The ask screen (10).
//
// Until it is built: its loading text; a focused input takes the keys.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// Prepares the screen from the start options; its first command.
Cmd initAskView(Model& m);
Cmd updateAsk(Model& m, const Msg& msg);
std::string viewAsk(const Model& m);
bool askHasTextFocus(const Model& m);
// With the input unfocused, the screen's own scrolling keys come before the
// shell's global keys.
bool askTakesKeyFirst(const Model& m, const term::KeyMsg& key);

}  // namespace quirn::tui
