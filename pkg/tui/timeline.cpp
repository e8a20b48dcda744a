#include "pkg/tui/timeline.h"

#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"

namespace quirn::tui {

Cmd switchToTimeline(Model& m) {
  m.view = kTimelineView;
  m.err.reset();
  return fetchTimelineCmd(m, true, "");
}

Cmd fetchTimelineCmd(const Model&, bool, const std::string&) {
  return placeholderCmd("fetchTimelineCmd");
}

Cmd updateTimeline(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyBack)) {
    m.view = kMainMenuView;
    m.err.reset();
  }
  return nullptr;
}

std::string viewTimeline(const Model&) { return "Loading timeline..."; }

bool timelineHasTextFocus(const Model&) { return false; }

void resizeTimeline(Model&) {}

}  // namespace quirn::tui
