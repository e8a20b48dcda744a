// The digest screen (13).
//
// Until it is built: its loading text.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

struct DigestModel {};

Cmd updateDigest(Model& m, const term::KeyMsg& key);
std::string viewDigest(const Model& m);
bool digestHasTextFocus(const Model& m);

}  // namespace quirn::tui
