// The episode workspaces (12).
//
// Until they are built: their loading text.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

Cmd switchToEpisodes(Model& m);
Cmd updateEpisodes(Model& m, const Msg& msg);
// Resizes the panes to the window.
void applyEpisodeLayout(Model& m);
std::string viewEpisodes(const Model& m);

}  // namespace quirn::tui
