// Termination signals: SIGINT and SIGTERM are blocked in every thread and
// taken by one waiting thread through a signalfd, never by async handlers.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::base {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards) and ignores SIGPIPE, so that writes to closed pipes and
// sockets fail with EPIPE instead of ending the process. Call it in main
// before any thread starts.
Status BlockTerminationSignals();

// Waits until SIGINT or SIGTERM arrives and returns its number, or returns
// the context's error when it ends first. The signals must be blocked (see
// BlockTerminationSignals).
Result<int> WaitForTerminationSignal(const Context& ctx);

}  // namespace quirn::base
