#include "pkg/tui/restore.h"

#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"

namespace quirn::tui {

Cmd updateRestore(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyBack)) {
    m.view = kShowView;
    m.err.reset();
  }
  return nullptr;
}

std::string viewRestore(const Model&) { return "No version selected"; }

Cmd handlePendingHistory(Model&, Cmd cmd) { return cmd; }

}  // namespace quirn::tui
