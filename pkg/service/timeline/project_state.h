// The project as it stood at one agent exchange: for every file of an
// episode, the version it had then, with that version's hash, size and
// provenance, and statistics over all files. Computed from the file
// documents; also what an episode started from an exchange is seeded with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/crdt/history.h"

namespace quirn::service {

struct FileState {
  std::string Path;
  int64_t Version = 0;  // 1 for the oldest version, counting up
  std::string Hash;     // SHA-256 of the content text; empty when not text
  int64_t Size = 0;     // its bytes; 0 when not text
  base::Time ModTime = base::kZeroTime;
  mode_t Mode = 0644;
  std::string ChangeType;
  std::string ExchangeID;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string SessionID;
  std::string UserPrompt;
  std::string AgentReply;
};

struct StateStats {
  int64_t TotalFiles = 0;
  int64_t TotalSize = 0;
  std::map<std::string, int64_t> FileTypes;  // extension, or "no extension"
  int64_t Directories = 0;                   // distinct parent folders
  int64_t NewFiles = 0;                      // "create"
  int64_t ModifiedFiles = 0;                 // "modify"
  int64_t DeletedFiles = 0;                  // "delete"
  int64_t UnchangedFiles = 0;                // every other change type
};

struct ProjectState {
  std::string ExchangeID;
  base::Time Timestamp = base::kZeroTime;  // the exchange's time as inferred
  std::vector<FileState> Files;            // in no fixed order
  StateStats Stats;
};

// The computation shared by the service manager's two entry points.
Result<ProjectState> getProjectStateAtExchange(const base::Context& ctx, crdt::Manager& crdt,
                                               const std::string& episode,
                                               const std::string& exchange_id);
// Every file at its newest version at or before `at`: the project as it
// stood at that moment, whichever exchange or hand edit made each version.
Result<ProjectState> getProjectStateAtTime(const base::Context& ctx, crdt::Manager& crdt,
                                           const std::string& episode, base::Time at);
// The latest time of the exchange's own versions in the first file whose
// history names it (among the first 100), else the exchange's own end or
// start time, else now.
Result<base::Time> inferExchangeTimestamp(const base::Context& ctx, crdt::Manager& crdt,
                                          const std::string& episode,
                                          const std::string& exchange_id);
// The version of the file that belongs to the exchange, else its newest at
// or before `exchange_time`; none when the file had no version by then.
Result<std::optional<FileState>> getFileStateAtExchange(
    const base::Context& ctx, crdt::Manager& crdt, const std::string& episode,
    const std::string& path, const std::string& exchange_id, base::Time exchange_time);
StateStats calculateStats(const std::vector<FileState>& files);

// The position (newest first) of the version current at the exchange: the
// first naming it, else the first dated at or before `exchange_time`; -1
// when there is none.
int64_t determineHistoryCutoff(const std::vector<crdt::History>& history,
                               const std::string& exchange_id, base::Time exchange_time);
// Saves into `target`'s document for `path` one change per version of the
// source's document, oldest first, up to `version` (the state's version
// number) or, when that is out of range, the cut-off at the exchange.
Status replayFileHistoryToEpisode(const base::Context& ctx, crdt::Manager& crdt,
                                  const std::string& source, const std::string& target,
                                  const std::string& path, int64_t version,
                                  const std::string& exchange_id, base::Time exchange_time);

}  // namespace quirn::service
