// The snapshot detail screen (14): one stored snapshot of the project, its
// identity, time, trigger, session, commit and actor and the files it
// holds, in a scrollable pane. Opened from the decision timeline, to which
// it returns.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/client/records.h"
#include "pkg/term/msg.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// A snapshot fetch answered: the snapshot, or the failure. It names the
// snapshot asked for, so an answer for one no longer shown is dropped.
struct snapshotLoadedMsg {
  std::string SnapshotID;
  std::shared_ptr<const client::SnapshotDetail> Snapshot;
  std::optional<Error> Err;
};

Cmd switchToSnapshot(Model& m, const std::string& id);
// snapshot.get: snapshotLoadedMsg with the snapshot, the call's error, or
// "snapshot not found".
Cmd fetchSnapshotCmd(const Model& m, const std::string& id);
Cmd handleSnapshotLoadedMsg(Model& m, const snapshotLoadedMsg& msg);
// Keys and sizes while screen 14 is shown.
Cmd updateSnapshot(Model& m, const Msg& msg);
// The pane follows the window once it is made.
void resizeSnapshot(Model& m);
std::string viewSnapshot(const Model& m);
// The pane's text: the field lines and the list of files.
std::string renderSnapshotContent(const Model& m);

}  // namespace quirn::tui
