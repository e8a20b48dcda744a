#include "pkg/tui/metadata.h"

#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"

namespace quirn::tui {

Cmd updateMetadata(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyBack)) m.view = kShowView;
  return nullptr;
}

std::string viewMetadata(const Model&) { return "\n  Initializing metadata view..."; }

void resizeMetadata(Model&, const term::WindowSizeMsg&) {}

}  // namespace quirn::tui
