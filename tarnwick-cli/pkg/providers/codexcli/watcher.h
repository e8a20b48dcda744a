// The live side of the Codex CLI provider: a watch over the dated folder tree
// ~/.codex/sessions/<YYYY>/<MM>/<DD> that re-reads each changed session file
// of the project, converts it and hands it to a callback.
//
// A watch delivers every session of the project at start, then each session
// again whenever its file changes. The callback runs in a short task of its
// own per delivery, so calls may overlap and arrive out of order; stopping a
// watch waits for the callbacks it started, so none runs after the stop
// returns (a callback must therefore never stop its own watch).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/log/problem_log.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::codexcli {

// Package slots read by the next WatchForCodexSessions.
void SetWatcherCallback(spi::SessionCallback callback);
void ClearWatcherCallback();
void SetWatcherDebugRaw(bool debug_raw);
spi::SessionCallback getWatcherCallback();
bool getWatcherDebugRaw();

// Starts a watch with the package slots; with `resume_session_id`, the folder
// of that session is scanned at start instead of today's. Returns once the
// watch task runs.
quirn::Status WatchForCodexSessions(const std::string& project_path,
                                    const std::string& resume_session_id);
// Stops every running watch and waits for them.
void StopWatcher();

class Watch;

// A running watch, for its starter.
class WatchHandle {
 public:
  explicit WatchHandle(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
  // Signals the watch to stop; does not wait.
  void Stop() const;
  // Waits until the watch task and its callback tasks have ended.
  void Join() const;

 private:
  std::shared_ptr<Watch> watch_;
};

// Creates the file-change watcher and starts the watch task; the watch stops
// when `parent` ends or on Stop. A missing sessions root is waited for.
quirn::Result<WatchHandle> startCodexSessionWatcher(const quirn::base::Context& parent,
                                                    const std::string& project_path,
                                                    const std::string& sessions_root,
                                                    const std::string& initial_day_dir,
                                                    spi::SessionCallback callback, bool debug_raw);

// "year", "month" or "day" for a folder of the tree by the lengths of its
// names below `sessions_root` (4, 4/2, 4/2/2 characters); empty otherwise.
std::string dirType(std::string_view path, std::string_view sessions_root);

// Today's day folder under `sessions_root`, in local time.
std::string todayDayDir(const std::string& sessions_root);

// Delivers one session; for the watch, it starts the callback task.
using DeliverFunc = std::function<void(spi::AgentChatSession)>;

// Reads one session file and delivers it when it belongs to the project (its
// working directory is the project or a folder inside it) and has a user
// prompt, whatever the prompt's script (a prompt of no Latin letters gives an
// empty slug but is delivered). `normalized_project` is
// normalizeCodexPath(project_path). `problems` (may be null) keeps lasting
// warnings about the file to one per change.
quirn::Status processCodexSessionFile(const std::string& file, const std::string& project_path,
                                      const std::string& normalized_project,
                                      const DeliverFunc& deliver, bool debug_raw,
                                      log::ProblemLog* problems = nullptr);

// One scan: the changed file alone, or every session file of `dir`.
void ScanCodexSessions(const std::string& project_path, const std::string& dir,
                       const std::optional<std::string>& changed_file, const DeliverFunc& deliver,
                       bool debug_raw, log::ProblemLog* problems = nullptr);

// The provider's watch: blocks until `ctx` ends and returns its error.
quirn::Status watchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                         bool debug_raw, spi::SessionCallback callback);

}  // namespace tarnwick::codexcli
