// The metadata screen (7) of one history entry.
//
// Until it is built: its loading text; "esc" back to the show screen.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

Cmd updateMetadata(Model& m, const term::KeyMsg& key);
std::string viewMetadata(const Model& m);
// Window sizes reach the metadata view while it is shown.
void resizeMetadata(Model& m, const term::WindowSizeMsg& size);

}  // namespace quirn::tui
