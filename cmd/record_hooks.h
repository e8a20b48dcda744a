// The replaceable daemon finder and client maker of history, show and
// restore; deleted and deleted restore use the defaults.
#pragma once

#include "cmd/cmd.h"

namespace quirn::cmd {

DaemonHooks& historyHooks();
DaemonHooks& showHooks();
DaemonHooks& restoreHooks();

}  // namespace quirn::cmd
