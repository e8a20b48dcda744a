#include "pkg/tui/ask.h"

#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"

namespace quirn::tui {

Cmd initAskView(Model&) { return placeholderCmd("initAskView"); }

Cmd updateAsk(Model& m, const Msg& msg) {
  const auto* key = msg.As<term::KeyMsg>();
  if (key == nullptr) return nullptr;
  if (m.askInput.Focused()) {
    auto [input, cmd] = m.askInput.Update(msg);
    m.askInput = std::move(input);
    return cmd;
  }
  if (term::Matches(*key, keyBack)) {
    m.view = kMainMenuView;
    m.err.reset();
  }
  return nullptr;
}

std::string viewAsk(const Model& m) {
  return m.askInput.Focused() ? m.askInput.View() : "Loading ask...";
}

bool askHasTextFocus(const Model& m) { return m.askInput.Focused(); }

bool askTakesKeyFirst(const Model&, const term::KeyMsg&) { return false; }

}  // namespace quirn::tui
