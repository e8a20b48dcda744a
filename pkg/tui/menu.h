// The main menu (screen 0): the banner, the title and the entries.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

std::string viewMainMenu(const Model& m);
Cmd updateMainMenu(Model& m, const term::KeyMsg& key);

}  // namespace quirn::tui
