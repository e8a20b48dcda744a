// The restore screen (5) and the history re-poll after a restore.
//
// Until it is built: the screen names no version and the re-poll is idle.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

Cmd updateRestore(Model& m, const term::KeyMsg& key);
std::string viewRestore(const Model& m);
// Continues the re-poll after a history arrived; `cmd` is what the history
// handler queued.
Cmd handlePendingHistory(Model& m, Cmd cmd);

}  // namespace quirn::tui
