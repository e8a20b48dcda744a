// The terminal UI's entry point: the full-screen browser of a project's
// history, run on a connected daemon client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/client/rpc_client.h"

namespace quirn::tui {

// The screens, by number; the start option View and Model::view hold them.
using ViewType = int;
inline constexpr ViewType kMainMenuView = 0;
inline constexpr ViewType kFileHistoryView = 1;
inline constexpr ViewType kGlobalHistoryView = 2;
inline constexpr ViewType kShowView = 3;
inline constexpr ViewType kDiffView = 4;
inline constexpr ViewType kRestoreView = 5;
inline constexpr ViewType kServiceStatusView = 6;
inline constexpr ViewType kMetadataView = 7;
inline constexpr ViewType kExchangeView = 8;
inline constexpr ViewType kTimelineView = 9;
inline constexpr ViewType kAskView = 10;
inline constexpr ViewType kProjectTreeView = 11;
inline constexpr ViewType kEpisodesView = 12;
inline constexpr ViewType kDigestView = 13;
inline constexpr ViewType kSnapshotView = 14;

// The start screen and what it opens on; all empty: the main menu.
struct Options {
  ViewType View = kMainMenuView;
  std::string FilePath{};  // relative to the project root
  int Version = 0;         // 1-based; 0 or out of range: the newest
  int DiffVersion = 0;
  bool BaseUseWorking = false;
  bool DiffUseWorking = false;
  std::string ExchangeID{};
  std::string AskPrompt{};
  std::string AskSessionID{};
  int AskLimit = 0;
  // The root of the project whose daemon the client reaches: working copies
  // are read there, whatever folder the UI was started from.
  std::string ProjectRoot{};
  // The global history already fetched by the caller (the history command
  // asked for it to see whether there is anything to show): the screen opens
  // on it without asking the daemon a second time. Null: the UI fetches.
  std::shared_ptr<const std::vector<client::GlobalHistoryEntry>> GlobalHistory{};
  // How many files that answer was cut from (0: as many as it holds).
  int64_t GlobalHistoryFileCount = 0;
};

// Runs the UI on a connected client until the user quits: the alternate
// screen, mouse reports while a button is held. The run's error, or the
// refusal when standard input and output are not a usable terminal.
Status StartWithOptions(const base::Context& ctx, client::RPCClient& client,
                        const Options& options);

}  // namespace quirn::tui
