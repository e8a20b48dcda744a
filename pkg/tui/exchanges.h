// The exchange browser (8).
//
// Until it is built: "E" and the menu show its loading text, and its fetch
// answers a placeholder.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

struct ExchangeModel {};

Cmd switchToExchanges(Model& m);
Cmd fetchExchangesCmd(const Model& m);
Cmd updateExchange(Model& m, const term::KeyMsg& key);
std::string viewExchanges(const Model& m);
bool exchangesHaveTextFocus(const Model& m);

}  // namespace quirn::tui
