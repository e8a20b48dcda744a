/*
 * Moves the model into the exchange view and back to the main menu, clearing m.err each way so
 * that one screen's error does not show on the next.
 */
#include "pkg/tui/exchanges.h"

#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"

namespace quirn::tui {

Cmd switchToExchanges(Model& m) {
  m.view = kExchangeView;
  m.err.reset();
  return fetchExchangesCmd(m);
}

Cmd fetchExchangesCmd(const Model&) { return placeholderCmd("fetchExchangesCmd"); }

Cmd updateExchange(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyBack)) {
    m.view = kMainMenuView;
    m.err.reset();
  }
  return nullptr;
}

std::string viewExchanges(const Model&) { return "Loading exchanges..."; }

bool exchangesHaveTextFocus(const Model&) { return false; }

}  // namespace quirn::tui
