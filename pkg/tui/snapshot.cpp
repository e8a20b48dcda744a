/*
 * Draws a fixed loading line and, on the back key alone, returns to the timeline and clears the
 * shown error.
 */
#include "pkg/tui/snapshot.h"

#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"

namespace quirn::tui {

Cmd updateSnapshot(Model& m, const Msg& msg) {
  const auto* key = msg.As<term::KeyMsg>();
  if (key != nullptr && term::Matches(*key, keyBack)) {
    m.view = kTimelineView;
    m.err.reset();
  }
  return nullptr;
}

std::string viewSnapshot(const Model&) { return "Loading snapshot..."; }

}  // namespace quirn::tui
