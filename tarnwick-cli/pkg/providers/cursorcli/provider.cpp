/*
 * Implements reading sessions on demand and watching them for Cursor CLI, on top of the store
 * reader and the poller. One session goes from its project's hash folder through ReadSessionData
 * to GenerateAgentSession, and comes back with its records also encoded as raw JSON. The bulk read
 * runs that same path once per folder that has a store and skips those that fail. WatchAgent uses
 * it too, but only to set a baseline of blob counts, which it must hand to the watcher before
 * starting it. It then blocks until the context ends and stops the watcher before returning.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/provider.h"

#include <utility>

#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/cursorcli/convert.h"
#include "tarnwick-cli/pkg/providers/cursorcli/debug_output.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"

namespace tarnwick::cursorcli {
namespace {

constexpr std::string_view kComponent = "cursorcli";

// Opens its own connection, separate from the one ReadSessionData uses, so the count and the later
// read are two views of a store that may grow in between. No schema check is made here: a store
// without a blobs table gives an error, which WatchAgent treats as a session not known yet.
quirn::Result<int64_t> CountStoreBlobs(const std::string& session_path) {
  QUIRN_ASSIGN_OR_RETURN(StoreDB db,
                         StoreDB::OpenReadOnly(quirn::base::path::Join(session_path, "store.db")));
  return CountBlobs(db);
}

}  // namespace

std::shared_ptr<spi::Provider> NewProvider(WatchOptions options) {
  return std::make_shared<Provider>(options);
}

// Has three outcomes: an error when the store cannot be read or converted, an empty optional when
// there is no store, and otherwise the session. Callers must test both the result and the optional
// inside it.
quirn::Result<std::optional<spi::AgentChatSession>> Provider::GetAgentChatSession(
    const std::string& project_path, const std::string& session_id, bool debug_raw) {
  quirn::Result<std::string> hash_dir = GetProjectHashDir(project_path);
  if (!hash_dir) {
    return quirn::Fail(quirn::Wrap(hash_dir.error(), "failed to get project hash directory"));
  }
  // An id that is not one folder name cannot name a session of this project
  // (and must not lead the read outside the project's folder).
  if (!HasStoreDB(*hash_dir, session_id)) return std::optional<spi::AgentChatSession>();
  const std::string session_path = quirn::base::path::Join(*hash_dir, session_id);
  quirn::log::Debug(
      "Reading Cursor CLI session",
      {{"component", kComponent}, {"sessionID", session_id}, {"sessionPath", session_path}});
  quirn::Result<SessionRead> read = ReadSessionData(session_path);
  if (!read) return quirn::Fail(quirn::Wrap(read.error(), "failed to read session data"));
  quirn::Result<std::shared_ptr<schema::SessionData>> data = GenerateAgentSession(
      read->Records, project_path, session_id, read->CreatedAt, read->Slug, nullptr);
  if (!data) return quirn::Fail(quirn::Wrap(data.error(), "failed to generate SessionData"));
  // Only the connected records are encoded; orphans go to the debug output alone and never reach
  // the returned session.
  std::string raw_data = EncodeBlobRecords(read->Records);
  if (debug_raw) {
    // Debug output is a side product, so a failed write is logged and the session is still
    // returned. It has to run before raw_data is moved into the result below.
    if (quirn::Status written = writeDebugOutput(project_path, session_id, raw_data, read->Orphans);
        !written) {
      quirn::log::Debug(
          "Failed to write debug output",
          {{"component", kComponent}, {"sessionID", session_id}, {"error", written.error()}});
    }
  }
  return std::optional<spi::AgentChatSession>(spi::AgentChatSession{
      session_id, read->CreatedAt, read->Slug, std::move(*data), std::move(raw_data)});
}

quirn::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(
    const std::string& project_path, bool debug_raw, spi::ProgressCallback progress) {
  quirn::Result<std::string> hash_dir = GetProjectHashDir(project_path);
  if (!hash_dir) {
    return quirn::Fail(quirn::Wrap(hash_dir.error(), "failed to get project hash directory"));
  }
  std::vector<spi::AgentChatSession> sessions;
  quirn::Result<std::vector<std::string>> dirs = GetCursorSessionDirs(*hash_dir);
  // A folder that cannot be listed, as when the project has no chats yet, counts as no sessions
  // rather than as an error.
  if (!dirs) return sessions;
  std::vector<std::string> with_store;
  for (const std::string& dir : *dirs) {
    if (HasStoreDB(*hash_dir, dir)) with_store.push_back(dir);
  }
  // The total is fixed before reading and counts only folders with a store. With 5 folders, 4
  // stores and 1 of them unreadable, progress runs from (1, 4) to (4, 4) while 3 sessions are
  // returned.
  const int total = static_cast<int>(with_store.size());
  int handled = 0;
  for (const std::string& session_id : with_store) {
    quirn::Result<std::optional<spi::AgentChatSession>> session =
        GetAgentChatSession(project_path, session_id, debug_raw);
    if (!session) {
      quirn::log::Debug(
          "Failed to get session",
          {{"component", kComponent}, {"sessionID", session_id}, {"error", session.error()}});
    } else if (*session) {
      sessions.push_back(std::move(**session));
    }
    // Counted for failed reads as well, so that progress always reaches the total.
    ++handled;
    if (progress) progress(handled, total);
  }
  return sessions;
}

quirn::Status Provider::WatchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                                   bool debug_raw, spi::SessionCallback callback) {
  quirn::log::Info(
      "WatchAgent: Starting Cursor CLI activity monitoring",
      {{"component", kComponent}, {"projectPath", project_path}, {"debugRaw", debug_raw}});
  // The wrapper takes over the callback, leaving the parameter moved from, so only the wrapper may
  // be used from here on. An empty callback is accepted: sessions are then logged and dropped.
  spi::SessionCallback wrapped = [callback =
                                      std::move(callback)](const spi::AgentChatSession& session) {
    quirn::log::Debug("WatchAgent: Received AgentChatSession",
                      {{"component", kComponent},
                       {"sessionID", session.SessionID},
                       {"hasSessionData", session.SessionData != nullptr}});
    if (callback) callback(session);
  };
  quirn::Result<std::unique_ptr<CursorWatcher>> watcher =
      NewCursorWatcher(project_path, debug_raw, std::move(wrapped), options_);
  if (!watcher) {
    quirn::log::Error("WatchAgent: Failed to create Cursor watcher",
                      {{"component", kComponent}, {"error", watcher.error()}});
    return quirn::Fail(quirn::Wrap(watcher.error(), "failed to create watcher"));
  }

  // The sessions present now are read once; each one read is known from its
  // blob count, taken before the read so that growth during it is not missed,
  // and is delivered once it grows past that count. A session that cannot be
  // read yet stays unknown and is delivered at its first check with content.
  std::map<std::string, int64_t> known_counts;
  const std::string& hash_dir = (*watcher)->hashDir();
  if (quirn::Result<std::vector<std::string>> dirs = GetCursorSessionDirs(hash_dir)) {
    for (const std::string& session_id : *dirs) {
      if (!HasStoreDB(hash_dir, session_id)) continue;
      // If 40 blobs are counted and 3 more arrive while the read below runs, the baseline stays at
      // 40 and those 3 still show as growth.
      quirn::Result<int64_t> count = CountStoreBlobs(quirn::base::path::Join(hash_dir, session_id));
      if (!count) continue;
      // The session itself is not delivered here; the read only decides whether the count is
      // recorded. With debug_raw it also writes the debug output of sessions that already exist.
      quirn::Result<std::optional<spi::AgentChatSession>> session =
          GetAgentChatSession(project_path, session_id, debug_raw);
      if (!session) {
        quirn::log::Debug(
            "Failed to get session",
            {{"component", kComponent}, {"sessionID", session_id}, {"error", session.error()}});
        continue;
      }
      if (*session) known_counts[session_id] = *count;
    }
  }
  (*watcher)->SetInitialState(std::move(known_counts), "");
  (void)(*watcher)->Start();
  quirn::log::Info("WatchAgent: Watcher started, blocking until context cancelled",
                   {{"component", kComponent}});
  ctx.Wait();
  quirn::log::Info("WatchAgent: Context cancelled, stopping watcher", {{"component", kComponent}});
  (*watcher)->Stop();
  // The context's own status is returned instead of a fixed Ok, so the caller learns why watching
  // ended.
  return ctx.Err();
}

}  // namespace tarnwick::cursorcli
