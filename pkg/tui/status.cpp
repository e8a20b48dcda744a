#include "pkg/tui/status.h"

#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"

namespace quirn::tui {

Cmd fetchServiceStatusCmd(const Model&) { return placeholderCmd("fetchServiceStatusCmd"); }

Cmd updateServiceStatus(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyBack, keyLeft)) {
    m.view = kMainMenuView;
    m.err.reset();
  }
  return nullptr;
}

std::string viewServiceStatus(const Model&) { return "Loading service status..."; }

}  // namespace quirn::tui
