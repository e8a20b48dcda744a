// Screen 9 in the shell: the timeline fetch, the screen's entry, keys and
// view, and its share of the shell's messages and timers.
#include <algorithm>

#include "pkg/tui/digest.h"
#include "pkg/tui/exchange.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/snapshot.h"
#include "pkg/tui/status.h"
#include "pkg/tui/timeline.h"

namespace quirn::tui {
namespace {

// The exchange detail's record of a timeline exchange: what the entry
// carries, its time as the start and its changes counted.
client::Exchange ExchangeOfEntry(const client::TimelineEntry& entry) {
  client::Exchange e;
  e.ExchangeID = entry.ExchangeID;
  e.SessionID = entry.SessionID;
  e.AgentType = entry.AgentType;
  e.UserPrompt = entry.UserPrompt;
  e.AgentReply = entry.AgentReply;
  e.StartTime = entry.Timestamp;
  e.FileCount = static_cast<int64_t>(entry.FileChanges.size());
  return e;
}

Cmd openSelected(Model& m) {
  auto [selected, ok] = m.timelineModel->SelectedItem();
  if (!ok) return nullptr;
  // A selected nested row leaves its session as the selected item, which
  // opens nothing.
  if (selected.Type == "exchange" && !selected.ExchangeID.empty()) {
    return loadExchangeDetail(m, ExchangeOfEntry(selected));
  }
  if (selected.Type == "snapshot" && !selected.SnapshotID.empty()) {
    return switchToSnapshot(m, selected.SnapshotID);
  }
  if (selected.Type == "digest" && !selected.DigestID.empty()) {
    return switchToDigestDetail(m, selected.DigestID);
  }
  return nullptr;
}

}  // namespace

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
  Cmd fetch = term::Batch(fetchTimelineCmd(m), fetchLLMNoticeCmd(m));
  if (m.timelineModel && m.timelineModel->autoRefresh) {
    return term::Batch(std::move(fetch), armTickOnce(m), armPulseOnce(m));
  }
  return fetch;
}

Cmd updateTimeline(Model& m, const term::KeyMsg& key) {
  const bool back = term::Matches(key, keyBack, keyLeft) || key.Key == "b";
  if (!m.timelineModel) {
    // A failed first fetch leaves no model; the way back still works.
    if (back) m.view = kMainMenuView;
    return nullptr;
  }
  TimelineModel& t = *m.timelineModel;
  if (!t.filterMode) {
    // "b" is named as a way back in the key hints.
    if (back) {
      m.view = kMainMenuView;
      return nullptr;
    }
    if (key.Key == "e") return openSelected(m);
    // A new digest from the picked snapshot range, else from the picked
    // sessions; the digest screen ends the picking.
    if (key.Key == "D") {
      if (!t.InSelectionMode()) return nullptr;
      if (t.HasSnapshotRangeSelected()) {
        return switchToDigestWithSnapshotRange(m, t.SelectedBaselineSnapshotID(),
                                               t.SelectedCurrentSnapshotID());
      }
      if (!t.selectedSessionIDs.empty()) {
        return switchToDigestWithSessions(m, t.SelectedSessionIDs());
      }
      return nullptr;
    }
    if (key.Key == "R") {
      if (t.refreshing) return nullptr;
      t.refreshing = true;
      t.refreshError.reset();
      return fetchTimelineCmd(m);
    }
  }
  Cmd cmd = t.Update(key);
  // Turning auto-refresh back on ("r") restarts the refresh here; a tick
  // still on its way carries the chain on by itself.
  if (!cmd && t.autoRefresh) return armTickOnce(m);
  return cmd;
}

std::string viewTimeline(const Model& m) {
  if (!m.timelineModel) return "Loading timeline...";
  return m.timelineModel->ViewWithPulse(m.pulseFrame);
}

bool timelineHasTextFocus(const Model& m) {
  return m.timelineModel != nullptr && m.timelineModel->filterMode;
}

void resizeTimeline(Model& m) {
  if (m.timelineModel) m.timelineModel->SetDimensions(m.width, m.height);
}

Cmd handleTimelineMsg(Model& m, const timelineMsg& msg) {
  if (!m.timelineModel) {
    TimelineModel t = NewTimelineModel(msg.entries, m.width, m.height);
    t.clock = m.clock;
    t.llmNotice = m.llmNotice;
    m.timelineModel = std::make_shared<TimelineModel>(std::move(t));
    // Auto-refresh shows as on: it runs from the first result.
    if (m.view == kTimelineView) return term::Batch(armTickOnce(m), armPulseOnce(m));
    return nullptr;
  }
  TimelineModel& t = *m.timelineModel;
  t.entries = msg.entries;
  // The list keeps the order the counts line names.
  if (t.sortAscending) std::reverse(t.entries.begin(), t.entries.end());
  t.refreshing = false;
  t.lastRefresh = m.clock->Now();
  t.refreshError.reset();
  return nullptr;
}

Cmd handleTimelineRefetchMsg(Model& m, const timelineRefetchMsg&) {
  if (m.timelineModel) {
    m.timelineModel->refreshing = true;
    m.timelineModel->refreshError.reset();
  }
  return fetchTimelineCmd(m);
}

Cmd timelineTick(Model& m) {
  if (!timelinePulses(m)) return nullptr;
  TimelineModel& t = *m.timelineModel;
  Cmd next = armTickOnce(m);
  // A refresh slower than the tick keeps the chain going.
  if (t.refreshing) return next;
  t.refreshing = true;
  t.refreshError.reset();
  return term::Batch(fetchTimelineCmd(m), std::move(next));
}

bool timelinePulses(const Model& m) {
  return m.timelineModel != nullptr && m.timelineModel->autoRefresh;
}

void timelineError(Model& m, const Error& err) {
  if (!m.timelineModel || !m.timelineModel->refreshing) return;
  m.timelineModel->refreshError = err;
  m.timelineModel->refreshing = false;
}

}  // namespace quirn::tui
