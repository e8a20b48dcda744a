/*
 * Carries the UI over a lost daemon connection with a loop of messages: a loss arms a timer, its
 * tick asks the daemon for its status, and the answer either arms the next timer or ends the wait
 * and reloads the shown screen. The reconnecting flag on the model gates the loop: ticks and
 * answers that arrive while it is off are dropped.
 */
#include "pkg/tui/reconnect.h"

#include <chrono>

#include "pkg/client/rpc_client.h"
#include "pkg/term/msg.h"
#include "pkg/tui/episodes.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/global_history.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/status.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;

Cmd ProbeTimer() {
  return term::Tick(1s, [](base::Time) { return Msg(reconnectTick{}); });
}

// The data of the shown screen, fetched again.
Cmd RefreshScreen(Model& m) {
  switch (m.view) {
    case kGlobalHistoryView: {
      if (!m.browseModel) return fetchGlobalHistoryCmd(m, true);
      m.browseModel->refreshing = true;
      m.browseModel->refreshError.reset();
      Cmd fetch = fetchGlobalHistoryCmd(m, false);
      if (!m.browseModel->autoRefresh) return fetch;
      // The refresh cycle may have ended on the failures.
      return term::Batch(std::move(fetch), armTickOnce(m), armPulseOnce(m));
    }
    case kShowView:
    case kDiffView:
    case kRestoreView:
      // Without an open file there is no history to ask for, so no command is returned.
      return m.currentFile.empty() ? nullptr : fetchFileHistoryCmd(m);
    case kServiceStatusView:
      m.refreshing = true;
      m.refreshError.reset();
      return fetchServiceStatusCmd(m);
    case kEpisodesView:
      return fetchEpisodeListCmd(m);
    default:
      return nullptr;
  }
}

}  // namespace

bool isConnectionLost(const Error& err) { return err.Is(client::ErrConnectionClosed); }

Cmd handleConnectionLost(Model& m) {
  // Set before the check below, so a further loss puts the text back if another status replaced
  // it, yet arms no second timer.
  m.status = kReconnectingStatus;
  if (m.reconnecting) return nullptr;
  m.reconnecting = true;
  return ProbeTimer();
}

Cmd handleReconnectTick(Model& m, const reconnectTick&) {
  if (!m.reconnecting) return nullptr;
  // The command takes its own copy of the client and never touches the model; the result gets
  // there only as a message.
  return [client = m.client](const base::Context& ctx) -> Msg {
    auto status = client->GetStatus(ctx);
    if (!status) return reconnectFailedMsg{status.error()};
    return reconnectedMsg{};
  };
}

Cmd handleReconnectedMsg(Model& m, const reconnectedMsg&) {
  if (!m.reconnecting) return nullptr;
  // Cleared before the reload: if that fetch loses the connection again, handleConnectionLost must
  // see a new loss and arm a probe, which it skips while the flag is set.
  m.reconnecting = false;
  // A status set by something else during the wait is kept.
  if (m.status == kReconnectingStatus) m.status.clear();
  m.err.reset();
  return RefreshScreen(m);
}

Cmd handleReconnectFailedMsg(Model& m, const reconnectFailedMsg& msg) {
  if (!m.reconnecting) return nullptr;
  // Not the daemon's connection: a daemon that answers with an error is
  // there again.
  if (!isConnectionLost(msg.err)) return handleReconnectedMsg(m, reconnectedMsg{});
  return ProbeTimer();
}

}  // namespace quirn::tui
