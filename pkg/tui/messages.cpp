/*
 * Applies incoming messages to the model and runs the shell's two timer chains. applyCatalogue
 * offers a message to a table of rows; the row that takes it runs its handler, which changes the
 * model and gives the next command. The 3 s refresh and the 500 ms pulse are counted in
 * pendingTicks and pendingPulses, raised when a timer is armed and lowered when it arrives. Which
 * screen gets a tick, a pulse or an error depends on the view shown on arrival, not on the one
 * that asked for it.
 */
#include "pkg/tui/messages.h"

#include <chrono>

#include "pkg/tui/ask.h"
#include "pkg/tui/change_text.h"
#include "pkg/tui/diff.h"
#include "pkg/tui/digest.h"
#include "pkg/tui/episodes.h"
#include "pkg/tui/exchange.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/global_history.h"
#include "pkg/tui/project_tree.h"
#include "pkg/tui/reconnect.h"
#include "pkg/tui/restore.h"
#include "pkg/tui/show.h"
#include "pkg/tui/snapshot.h"
#include "pkg/tui/status.h"
#include "pkg/tui/timeline.h"

namespace quirn::tui {

using namespace std::chrono_literals;

// A timer started here directly is not counted, yet its arrival lowers pendingTicks; going through
// armTick keeps the two in step.
Cmd tickCmd() {
  return term::Tick(3s, [](base::Time t) { return Msg(tickMsg{t}); });
}

Cmd animTickCmd() {
  return term::Tick(500ms, [](base::Time t) { return Msg(animTickMsg{t}); });
}

// The count goes up before the timer runs, so the returned command has to be run. If it were
// dropped, the count would stay above zero and armTickOnce would keep refusing to arm.
Cmd armTick(Model& m) {
  ++m.pendingTicks;
  return tickCmd();
}

Cmd armPulse(Model& m) {
  ++m.pendingPulses;
  return animTickCmd();
}

// With the count at 0 this arms a timer and leaves 1; a second call before that timer arrives
// gives no command and still leaves 1.
Cmd armTickOnce(Model& m) { return m.pendingTicks == 0 ? armTick(m) : nullptr; }

Cmd armPulseOnce(Model& m) { return m.pendingPulses == 0 ? armPulse(m) : nullptr; }

namespace {

// The 3 s refresh of the screen shown; each screen that refreshes itself
// adds its case.
Cmd handleTick(Model& m, const tickMsg&) {
  // Lowered before the screen's own handler runs: a handler that arms through armTickOnce must
  // find 0 here, or it would get no command and the chain would stop. The guard keeps an uncounted
  // tick from taking the count below zero.
  if (m.pendingTicks > 0) --m.pendingTicks;
  switch (m.view) {
    case kGlobalHistoryView:
      return globalHistoryTick(m);
    case kServiceStatusView:
      return serviceStatusTick(m);
    case kExchangeView:
      return exchangesTick(m);
    case kTimelineView:
      return timelineTick(m);
    // No new timer is armed for the other screens, so the chain ends here. A screen that refreshes
    // itself has to arm again when it is opened, as the status screen does from the menu.
    default:
      return nullptr;
  }
}

// Whether the pulse keeps going on the screen shown.
bool pulseContinues(const Model& m) {
  switch (m.view) {
    case kGlobalHistoryView:
      return globalHistoryPulses(m);
    case kServiceStatusView:
      // The status screen pulses as long as auto refresh is on, also between two fetches.
      return m.autoRefresh;
    case kExchangeView:
      return exchangesPulse(m);
    case kTimelineView:
      return timelinePulses(m);
    // The pulse stops by itself at the first one that arrives after askLoading is false.
    case kAskView:
      return m.askLoading;
    default:
      return false;
  }
}

Cmd handleAnimTick(Model& m, const animTickMsg&) {
  ++m.pulseFrame;
  // With two pulses pending, the first to arrive leaves 1 and arms nothing, and the second leaves
  // 0 and arms one, so doubled chains shrink to a single one.
  if (m.pendingPulses > 0) --m.pendingPulses;
  // Another pulse on its way carries the chain on.
  return pulseContinues(m) && m.pendingPulses == 0 ? armPulse(m) : nullptr;
}

}  // namespace

// A lost connection takes a path of its own and ends in handleConnectionLost, whose command is
// returned. Any other error becomes the error line and gives no command, so nothing is tried again
// from here.
Cmd handleErrMsg(Model& m, const errMsg& msg) {
  if (isConnectionLost(msg.err)) {
    // Not an error to read but a state that passes: the refresh the screen
    // was running ends, and the screen waits for the daemon.
    m.err.reset();
    if (m.view == kServiceStatusView && m.refreshing) {
      m.refreshError = msg.err;
      m.refreshing = false;
    }
    if (m.view == kGlobalHistoryView) globalHistoryError(m, msg.err);
    return handleConnectionLost(m);
  }
  // Set before the switch, so the shown screen's own error function runs with the error already in
  // the model.
  m.err = msg.err;
  // The refresh the shown screen was running ends with the error.
  switch (m.view) {
    case kServiceStatusView:
      // With no refresh running, the error goes to m.err alone and refreshError keeps what it
      // held.
      if (m.refreshing) {
        m.refreshError = msg.err;
        m.refreshing = false;
      }
      break;
    case kGlobalHistoryView:
      globalHistoryError(m, msg.err);
      break;
    case kExchangeView:
      exchangesError(m, msg.err);
      break;
    case kTimelineView:
      timelineError(m, msg.err);
      break;
    default:
      break;
  }
  return nullptr;
}

namespace {

// One row per message type: the handler applies it to the model.
using Row = bool (*)(Model&, const Msg&, Cmd&);

// Turns a typed handler into a row. The type and the handler are template arguments, so each pair
// becomes a plain function that fits Row and the table carries no state. A handler with another
// signature does not compile here.
template <typename T, Cmd (*Handle)(Model&, const T&)>
bool Apply(Model& m, const Msg& msg, Cmd& cmd) {
  const T* value = msg.As<T>();
  // A row that does not know the type leaves the model and cmd untouched, so the next row can try.
  if (value == nullptr) return false;
  cmd = Handle(m, *value);
  return true;
}

// A new message type needs a row here, or applyCatalogue answers false for it. Each Apply row
// takes one type, so their order among themselves does not matter. applyAskMessage and
// applyEpisodeMessage get the whole message and decide for themselves, after the rows above them
// have passed it on.
constexpr Row kCatalogue[] = {
    &Apply<tickMsg, handleTick>,
    &Apply<animTickMsg, handleAnimTick>,
    &Apply<historyRefreshTick, handleHistoryRefreshTick>,
    &Apply<errMsg, handleErrMsg>,
    &Apply<reconnectTick, handleReconnectTick>,
    &Apply<reconnectedMsg, handleReconnectedMsg>,
    &Apply<reconnectFailedMsg, handleReconnectFailedMsg>,
    &Apply<serviceStatusMsg, handleServiceStatusMsg>,
    &Apply<llmNoticeMsg, handleLLMNoticeMsg>,
    // Restores.
    &Apply<restoreSuccessMsg, handleRestoreSuccessMsg>,
    &Apply<restoreFailedMsg, handleRestoreFailedMsg>,
    &Apply<pendingHistoryFailedMsg, handlePendingHistoryFailedMsg>,
    &Apply<exchangeRestoreMsg, handleExchangeRestoreMsg>,
    // Show data.
    &Apply<contentMsg, handleContentMsg>,
    &Apply<exchangeTextMsg, handleExchangeTextMsg>,
    // Diff data.
    &Apply<diffContentPairMsg, handleDiffContentPairMsg>,
    &Apply<diff1ContentMsg, handleDiff1ContentMsg>,
    &Apply<diff2ContentMsg, handleDiff2ContentMsg>,
    &Apply<viewDiffFromDigestMsg, handleViewDiffFromDigestMsg>,
    // File histories.
    &Apply<globalHistoryMsg, handleGlobalHistoryMsg>,
    &Apply<fileHistoryMsg, handleFileHistoryMsg>,
    &Apply<LoadFileVersionsMsg, handleLoadFileVersionsMsg>,
    &Apply<GlobalHistoryQueryMsg, handleGlobalHistoryQueryMsg>,
    &Apply<FileVersionsLoadedMsg, handleFileVersionsLoadedMsg>,
    &Apply<FileViewRequestMsg, handleFileViewRequestMsg>,
    // The exchange browser.
    &Apply<exchangeListMsg, handleExchangeListMsg>,
    &Apply<exchangeFilesMsg, handleExchangeFilesMsg>,
    &Apply<exchangeDetailMsg, handleExchangeDetailMsg>,
    &Apply<exchangeRestorePreviewMsg, handleExchangeRestorePreviewMsg>,
    &Apply<exchangeStartMsg, handleExchangeStartMsg>,
    &Apply<exchangeRestoreFailedMsg, handleExchangeRestoreFailedMsg>,
    &Apply<fetchExchangesForFileMsg, handleFetchExchangesForFileMsg>,
    // The decision timeline and its snapshots.
    &Apply<timelineMsg, handleTimelineMsg>,
    &Apply<timelineRefetchMsg, handleTimelineRefetchMsg>,
    &Apply<snapshotLoadedMsg, handleSnapshotLoadedMsg>,
    // Project time travel.
    &Apply<timelineExchangesLoadedMsg, handleTimelineExchangesLoadedMsg>,
    &Apply<TimelinePositionChangedMsg, handleTimelinePositionChangedMsg>,
    &Apply<ProjectStateLoadedMsg, handleProjectStateLoadedMsg>,
    &Apply<ProjectStateErrorMsg, handleProjectStateErrorMsg>,
    // The ask screen.
    &applyAskMessage,
    // The digest screen.
    &Apply<sessionsLoadedWithPreselectionMsg, handleSessionsLoadedWithPreselectionMsg>,
    &Apply<digestCreateReadyMsg, handleDigestCreateReadyMsg>,
    &Apply<digestCreatedMsg, handleDigestCreatedMsg>,
    &Apply<digestErrorMsg, handleDigestErrorMsg>,
    &Apply<digestDetailLoadedMsg, handleDigestDetailLoadedMsg>,
    &Apply<digestStatusUpdateMsg, handleDigestStatusUpdateMsg>,
    &Apply<digestStatusUpdatedMsg, handleDigestStatusUpdatedMsg>,
    &Apply<digestFinalizeRequestMsg, handleDigestFinalizeRequestMsg>,
    &Apply<fileExchangesLoadedMsg, handleFileExchangesLoadedMsg>,
    &Apply<viewExchangeFromDigestMsg, handleViewExchangeFromDigestMsg>,
    &Apply<sessionsLoadedMsg, handleSessionsLoadedMsg>,
    &Apply<digestsLoadedMsg, handleDigestsLoadedMsg>,
    &Apply<digestStartRecordingMsg, handleDigestStartRecordingMsg>,
    &Apply<digestRecordingStatusMsg, handleDigestRecordingStatusMsg>,
    &Apply<digestRecordingCompleteMsg, handleDigestRecordingCompleteMsg>,
    &Apply<digestRecordingErrorMsg, handleDigestRecordingErrorMsg>,
    &Apply<digestCancelRecordingMsg, handleDigestCancelRecordingMsg>,
    &Apply<digestPlayVideoMsg, handleDigestPlayVideoMsg>,
    &Apply<digestVideoURLMsg, handleDigestVideoURLMsg>,
    &Apply<digestVideoPlayedMsg, handleDigestVideoPlayedMsg>,
    // The episode workspaces take theirs whatever screen is shown.
    &applyEpisodeMessage,
};

}  // namespace

// The result tells whether a row took the message, not whether there is something to run: a
// handler may give a null command and the answer is still true.
bool applyCatalogue(Model& m, const Msg& msg, Cmd& cmd) {
  // Stops at the first row that takes the message, so no message is applied twice.
  for (Row row : kCatalogue) {
    if (row(m, msg, cmd)) return true;
  }
  return false;
}

}  // namespace quirn::tui
