// The show screen (3): one version of the current file.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

Cmd updateShow(Model& m, const term::KeyMsg& key);
std::string viewShow(const Model& m);
// The shell's marks key on this screen.
void toggleShowMarks(Model& m);

}  // namespace quirn::tui
