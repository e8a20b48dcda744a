// The restore screen (5): the confirmation before the daemon writes one
// stored version of the current file back to disk; the history re-poll
// after a restore, until the restore's own entry is recorded; and the
// summary of an exchange restore.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/client/records.h"
#include "pkg/term/msg.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// A restore succeeded: the path written and the daemon's restore version.
struct restoreSuccessMsg {
  std::string filePath;
  int version = 0;
  std::string backupPath;  // empty when nothing was backed up
};

// A restore failed; shown as every failure is, and confirmations are
// taken again.
struct restoreFailedMsg {
  Error err;
};

// The re-poll's 200 ms timer.
struct historyRefreshTick {};

// A re-poll fetch of `file` failed; it counts as one try.
struct pendingHistoryFailedMsg {
  Error err;
  std::string file;
};

// An exchange restore's result (sent by the exchange browser).
struct exchangeRestoreMsg {
  std::shared_ptr<const client::RestoreExchangeResponse> response;
};

std::string viewRestore(const Model& m);
Cmd updateRestore(Model& m, const term::KeyMsg& key);
// RestoreFile of version showVersion of currentFile: restoreSuccessMsg or
// restoreFailedMsg.
Cmd performRestore(const Model& m);

// Continues the re-poll after a history arrived; `cmd` is what the history
// handler queued.
Cmd handlePendingHistory(Model& m, Cmd cmd);
// Ends the re-poll, which then arms nothing more.
void endPendingHistory(Model& m);

Cmd handleRestoreSuccessMsg(Model& m, const restoreSuccessMsg& msg);
Cmd handleRestoreFailedMsg(Model& m, const restoreFailedMsg& msg);
Cmd handleHistoryRefreshTick(Model& m, const historyRefreshTick& msg);
Cmd handlePendingHistoryFailedMsg(Model& m, const pendingHistoryFailedMsg& msg);
Cmd handleExchangeRestoreMsg(Model& m, const exchangeRestoreMsg& msg);

}  // namespace quirn::tui
