// The snapshot screen (14).
//
// Until it is built: its loading text.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

Cmd updateSnapshot(Model& m, const Msg& msg);
std::string viewSnapshot(const Model& m);

}  // namespace quirn::tui
