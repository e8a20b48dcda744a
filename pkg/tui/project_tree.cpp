#include "pkg/tui/project_tree.h"

#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"

namespace quirn::tui {

Cmd switchToProjectTree(Model& m) {
  m.view = kProjectTreeView;
  m.err.reset();
  m.showTimeline = true;
  return placeholderCmd("loadTimelineExchangesCmd");
}

Cmd updateProjectTree(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyBack)) {
    m.view = kMainMenuView;
    m.err.reset();
  }
  return nullptr;
}

std::string viewProjectTree(const Model&) { return "Loading project state..."; }

void resizeProjectTree(Model&) {}

}  // namespace quirn::tui
