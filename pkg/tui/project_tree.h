// Project time travel (11).
//
// Until it is built: its loading text.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

struct ProjectTreeModel {};
struct TimelineSlider {};

Cmd switchToProjectTree(Model& m);
Cmd updateProjectTree(Model& m, const term::KeyMsg& key);
std::string viewProjectTree(const Model& m);
// The tree's size and the slider's width follow the window.
void resizeProjectTree(Model& m);

}  // namespace quirn::tui
