// Detection and listing of Cursor CLI sessions on demand.
#include <sys/stat.h>

#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/cursorcli/provider.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"
#include "tarnwick-cli/pkg/spi/slug.h"

namespace tarnwick::cursorcli {
namespace {

constexpr std::string_view kComponent = "cursorcli";

// The project's hash folder when a session folder in it holds "store.db";
// `hash_dir` is left empty when the folder could not be computed.
bool findProject(const std::string& project_path, std::string& hash_dir) {
  // Each check below returns false with its own log line, so a debug log shows which step ruled
  // the project out.
  const auto chats = GetCursorChatsDir();
  if (!chats) {
    quirn::log::Debug("DetectAgent: Failed to get cursor chats directory",
                      {{"component", kComponent}, {"error", chats.error()}});
    return false;
  }
  struct stat st {};
  // Tested before the hash is computed, so a missing chats folder leaves hash_dir empty as well.
  if (::stat(chats->c_str(), &st) != 0) {
    quirn::log::Debug("DetectAgent: Cursor chats directory doesn't exist",
                      {{"component", kComponent}, {"path", *chats}});
    return false;
  }
  const auto hash = GetProjectHashDir(project_path);
  if (!hash) {
    quirn::log::Debug("DetectAgent: Failed to get project hash directory",
                      {{"component", kComponent}, {"error", hash.error()}});
    return false;
  }
  // Set before the folder is listed, because the listing fails when the project folder does not
  // exist, and that is just when DetectAgent wants to print the expected path.
  hash_dir = *hash;
  const auto dirs = GetCursorSessionDirs(hash_dir);
  if (!dirs) {
    quirn::log::Debug(
        "DetectAgent: No Cursor project found",
        {{"component", kComponent}, {"expected_path", hash_dir}, {"error", dirs.error()}});
    return false;
  }
  for (const std::string& dir : *dirs) {
    // The first store in name order is enough, and it is not opened. Detection can therefore
    // succeed for a project whose listing is empty, for instance when its only store holds no user
    // text.
    if (HasStoreDB(hash_dir, dir)) {
      quirn::log::Debug("DetectAgent: Cursor CLI project found",
                        {{"component", kComponent}, {"hashDir", hash_dir}, {"sessionID", dir}});
      return true;
    }
  }
  quirn::log::Debug("DetectAgent: No valid Cursor sessions found",
                    {{"component", kComponent}, {"hashDir", hash_dir}});
  return false;
}

}  // namespace

bool Provider::DetectAgent(const std::string& project_path, bool help_output) {
  std::string hash_dir;
  if (findProject(project_path, hash_dir)) return true;
  if (help_output) {
    log::WriteStdout("\n");
    log::UserWarn("No Cursor CLI project was found for this directory.\n");
    log::UserMessage(
        "Cursor CLI hasn't created a project folder for your current directory yet.\n");
    log::UserMessage("This happens when Cursor CLI hasn't been run in this directory.\n\n");
    log::UserMessage("To fix this:\n");
    log::UserMessage("  1. Run Cursor CLI in this directory with `cursor-agent`\n");
    log::UserMessage("  2. Then try syncing again\n\n");
    // Left out when findProject stopped before it had a path to show.
    if (!hash_dir.empty()) log::UserMessage("Expected project folder: {}\n", hash_dir);
    log::WriteStdout("\n");
  }
  return false;
}

// The listing row of one session folder; none when its store has no user text.
quirn::Result<std::optional<spi::SessionMetadata>> extractCursorSessionMetadata(
    const std::string& session_path, const std::string& session_id) {
  auto read = ReadSessionData(session_path);
  if (!read) return quirn::Fail(quirn::Wrap(read.error(), "failed to read session data"));
  // The slug in the read result is already the file-name form of this same message, but the
  // readable name has to be made from the full text, so the message is extracted again. Orphaned
  // blobs are not searched.
  const std::string first_user_message = extractFirstUserMessage(read->Records);
  // GetAgentChatSession makes no such test, so a session left out of the listing for this reason
  // can still be requested by its id.
  if (first_user_message.empty()) return std::nullopt;
  return spi::SessionMetadata{session_id, read->CreatedAt,
                              spi::GenerateFilenameFromUserMessage(first_user_message),
                              spi::GenerateReadableName(first_user_message)};
}

// Fails only when the hash folder cannot be computed. Each store is opened and read in full to
// build its row, so the cost grows with the size of the sessions and not just with their number.
quirn::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(
    const std::string& project_path) {
  const auto hash_dir = GetProjectHashDir(project_path);
  if (!hash_dir) {
    return quirn::Fail(quirn::Wrap(hash_dir.error(), "failed to get project hash directory"));
  }
  std::vector<spi::SessionMetadata> sessions;
  const auto dirs = GetCursorSessionDirs(*hash_dir);
  // A project folder that cannot be listed gives an empty list, as in GetAgentChatSessions.
  if (!dirs) return sessions;
  for (const std::string& session_id : *dirs) {
    if (!HasStoreDB(*hash_dir, session_id)) {
      quirn::log::Debug("Skipping session without store.db",
                        {{"component", kComponent}, {"sessionID", session_id}});
      continue;
    }
    const std::string path = quirn::base::path::Join(*hash_dir, session_id);
    auto metadata = extractCursorSessionMetadata(path, session_id);
    // The outer result tells a store that could not be read, which deserves a warning, from an
    // empty session, which is ordinary and logged at debug level only. Neither stops the loop, so
    // one bad store does not hide the others.
    if (!metadata) {
      quirn::log::Warn("Failed to extract session metadata", {{"component", kComponent},
                                                              {"sessionID", session_id},
                                                              {"path", path},
                                                              {"error", metadata.error()}});
    } else if (!*metadata) {
      quirn::log::Debug("Skipping empty session",
                        {{"component", kComponent}, {"sessionID", session_id}});
    } else {
      // Rows keep the sorted folder-name order of GetCursorSessionDirs; they are not ordered by
      // creation time.
      sessions.push_back(std::move(**metadata));
    }
  }
  return sessions;
}

}  // namespace tarnwick::cursorcli
