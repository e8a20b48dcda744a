// The service status screen (6).
//
// Until it is built: the screen shows its loading text and its fetch
// answers a placeholder.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

Cmd fetchServiceStatusCmd(const Model& m);
Cmd updateServiceStatus(Model& m, const term::KeyMsg& key);
std::string viewServiceStatus(const Model& m);

}  // namespace quirn::tui
