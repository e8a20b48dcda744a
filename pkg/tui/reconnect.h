// A UI that outlives its daemon's connection: when a call finds the
// connection closed (the daemon stopped or restarted, an episode switch
// restarted its socket), the screen says "Reconnecting…" instead of an
// error, and a probe every second asks the daemon again; the client dials
// anew on that call. Once it answers, the shown screen fetches its data
// again.
#pragma once

#include "pkg/base/error.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

inline constexpr const char* kReconnectingStatus = "Reconnecting…";

// The probe's timer, and its two answers.
struct reconnectTick {};
struct reconnectedMsg {};
struct reconnectFailedMsg {
  Error err;
};

// Whether an error means that the daemon's connection is gone.
bool isConnectionLost(const Error& err);

// The first lost connection of a run of them: the status says so and the
// probe is armed (once, however many calls fail).
Cmd handleConnectionLost(Model& m);
Cmd handleReconnectTick(Model& m, const reconnectTick& msg);
Cmd handleReconnectedMsg(Model& m, const reconnectedMsg& msg);
Cmd handleReconnectFailedMsg(Model& m, const reconnectFailedMsg& msg);

}  // namespace quirn::tui
