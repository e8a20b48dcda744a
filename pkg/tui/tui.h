// The terminal UI's entry point. This build has no terminal UI: starting it
// answers ErrNotAvailable.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/client/rpc_client.h"

namespace quirn::tui {

inline const ErrorKind ErrNotAvailable{"the terminal UI is not available in this build"};

// The start screen and what it opens on; all empty: the main menu.
struct Options {
  int View = 0;  // 0 main menu, 2 history, 3 show, 4 diff, 5 restore, 8 exchanges
  std::string FilePath{};
  int Version = 0;
  int DiffVersion = 0;
  bool BaseUseWorking = false;
  bool DiffUseWorking = false;
  std::string ExchangeID{};
  std::string AskPrompt{};
  std::string AskSessionID{};
  int AskLimit = 0;
};

// Runs the UI on a connected client until the user quits.
Status StartWithOptions(const base::Context& ctx, client::RPCClient& client,
                        const Options& options);

}  // namespace quirn::tui
