#include "pkg/tui/digest.h"

#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"

namespace quirn::tui {

Cmd updateDigest(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyBack)) {
    m.view = kMainMenuView;
    m.err.reset();
  }
  return nullptr;
}

std::string viewDigest(const Model&) { return "Loading digest view..."; }

bool digestHasTextFocus(const Model&) { return false; }

}  // namespace quirn::tui
