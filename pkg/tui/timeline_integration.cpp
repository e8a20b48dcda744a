// Screen 9 in the shell: the timeline fetch, and the screen's entry, keys
// and view.
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/timeline.h"

namespace quirn::tui {

Cmd fetchTimelineCmd(const Model& m) {
  client::TimelineRequest request;
  request.Limit = 50;
  request.IncludeManual = true;
  request.ViewMode = "sessions";
  request.ExpandSessions = true;
  request.IncludeSnapshots = m.timelineModel ? m.timelineModel->ShowSnapshots() : true;
  request.IncludeDigests = true;
  if (m.timelineModel) request.FocusDigestID = m.timelineModel->FocusDigestID();
  return [client = m.client, request](const base::Context& ctx) -> Msg {
    auto timeline = client->GetDecisionTimeline(ctx, request);
    if (!timeline) return errMsg{timeline.error()};
    return timelineMsg{std::move(timeline->Entries)};
  };
}

Cmd switchToTimeline(Model& m) {
  m.view = kTimelineView;
  m.err.reset();
  return fetchTimelineCmd(m);
}

Cmd updateTimeline(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyBack)) {
    m.view = kMainMenuView;
    m.err.reset();
  }
  return nullptr;
}

std::string viewTimeline(const Model&) { return "Loading timeline..."; }

bool timelineHasTextFocus(const Model& m) {
  return m.timelineModel != nullptr && m.timelineModel->filterMode;
}

void resizeTimeline(Model& m) {
  if (m.timelineModel) m.timelineModel->SetDimensions(m.width, m.height);
}

}  // namespace quirn::tui
