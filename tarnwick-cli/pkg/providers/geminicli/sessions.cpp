// Detection, listing and fetching of Gemini CLI sessions on demand.
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/geminicli/discovery.h"
#include "tarnwick-cli/pkg/providers/geminicli/provider.h"
#include "tarnwick-cli/pkg/providers/geminicli/watch.h"
#include "tarnwick-cli/pkg/spi/slug.h"

namespace tarnwick::geminicli {

namespace path = quirn::base::path;

// Picks the help by the Kind of the path error, and falls through to the bare failure message for
// a kind not handled here.
void printGeminiDetectionHelp(const quirn::Error& failure) {
  const GeminiPathError* found = failure.Find<GeminiPathError>();
  // With default details in place of a missing GeminiPathError, the checks on Kind below need no
  // null test.
  const GeminiPathError details = found != nullptr ? *found : GeminiPathError{};
  if (details.Kind == "tmp_missing") {
    log::UserWarn("Gemini tmp directory missing ({}).", details.Path);
    log::UserMessage(
        "Run the Gemini CLI once (e.g., `gemini`) so ~/.gemini/tmp is created, then rerun this "
        "command.\n");
    return;
  }
  if (details.Kind == "project_missing") {
    log::UserWarn("No Gemini data found for this project (expected hash {} at {}).",
                  details.ProjectHash, details.Path);
    // The known hashes let the user see whether data exists under another project path than the
    // expected one.
    if (!details.KnownHashes.empty()) {
      log::UserMessage("Known Gemini project hashes: {}\n", fmt::join(details.KnownHashes, ", "));
    } else {
      log::UserMessage("No Gemini projects detected yet under ~/.gemini/tmp.\n");
    }
    log::UserMessage("Start a Gemini CLI session from your repo so the provider can pick it up.\n");
    return;
  }
  log::UserWarn("Gemini detection failed: {}", failure.message());
}

// An agent counts as detected once the project directory resolves and an entry named chats exists
// in it; no session is read for this. Without `help_output` a negative answer stays silent, so
// callers can probe several providers.
bool Provider::DetectAgent(const std::string& project_path, bool help_output) {
  const auto dir = ResolveGeminiProjectDir(project_path);
  if (!dir) {
    if (help_output) printGeminiDetectionHelp(dir.error());
    return false;
  }
  const std::string chats = path::Join(*dir, "chats");
  struct stat st {};
  if (::stat(chats.c_str(), &st) == 0) return true;
  if (help_output) {
    log::WriteStdout(
        fmt::format("Gemini data found at {} but no chats/*.json files exist yet.\n", *dir));
    log::WriteStdout(
        fmt::format("Start a Gemini CLI session in this project so {} is created.\n", chats));
    log::WriteStdout(fmt::format("You can inspect {} for command history.\n",
                                 path::Join(*dir, "logs.json")));
  }
  return false;
}

// The first user message with any text supplies both the slug and the readable name. No such
// message means no metadata, which the listing takes as an empty session.
std::optional<spi::SessionMetadata> extractGeminiSessionMetadata(const GeminiSession& session) {
  for (const GeminiMessage& message : session.Messages) {
    if (message.Type != "user") continue;
    const std::string text = contentText(message);
    if (text.empty()) continue;
    std::string slug = spi::GenerateFilenameFromUserMessage(text);
    // The generator can return nothing for a text, and this fixed name keeps the slug from being
    // empty.
    if (slug.empty()) slug = "gemini-session";
    return spi::SessionMetadata{session.ID, session.StartTime, std::move(slug),
                                spi::GenerateReadableName(text)};
  }
  return std::nullopt;
}

namespace {

// The project's merged sessions, latest update first.
quirn::Result<std::vector<GeminiSession>> projectSessions(const std::string& project_path) {
  // A failed directory lookup leaves here as an error and not as an empty list, so the callers
  // below can pass it on unchanged.
  QUIRN_ASSIGN_OR_RETURN(const std::string dir, ResolveGeminiProjectDir(project_path));
  return FindSessions(dir);
}

}  // namespace

quirn::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(
    const std::string& project_path) {
  QUIRN_ASSIGN_OR_RETURN(const std::vector<GeminiSession> found, projectSessions(project_path));
  std::vector<spi::SessionMetadata> sessions;
  for (const GeminiSession& session : found) {
    // Sessions without a user text are left out, so the list can be shorter than what was found.
    // The order of the rest stays that of projectSessions.
    if (auto metadata = extractGeminiSessionMetadata(session)) {
      sessions.push_back(std::move(*metadata));
    } else {
      quirn::log::Debug("Skipping empty session",
                        {{"component", "geminicli"}, {"sessionID", session.ID}});
    }
  }
  return sessions;
}

quirn::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(
    const std::string& project_path, bool debug_raw, spi::ProgressCallback progress) {
  QUIRN_ASSIGN_OR_RETURN(const std::vector<GeminiSession> found, projectSessions(project_path));
  std::vector<spi::AgentChatSession> sessions;
  for (size_t i = 0; i < found.size(); ++i) {
    if (auto chat = convertToAgentChatSession(found[i], project_path, debug_raw)) {
      sessions.push_back(std::move(*chat));
    }
    // Progress counts the sessions handled, not those kept, and therefore also runs for one that
    // gave no chat. With three found and one dropped, the calls are (1, 3), (2, 3) and (3, 3),
    // while two chats are returned.
    if (progress) progress(static_cast<int>(i + 1), static_cast<int>(found.size()));
  }
  return sessions;
}

// Searches the merged sessions, so a chat split over several files is returned whole. The id must
// match in full, not just in its short form. An error means the sessions could not be looked up;
// an empty optional means that no session has this id or that its conversion gave no chat.
quirn::Result<std::optional<spi::AgentChatSession>> Provider::GetAgentChatSession(
    const std::string& project_path, const std::string& session_id, bool debug_raw) {
  QUIRN_ASSIGN_OR_RETURN(const std::vector<GeminiSession> found, projectSessions(project_path));
  for (const GeminiSession& session : found) {
    if (session.ID == session_id) return convertToAgentChatSession(session, project_path, debug_raw);
  }
  return std::nullopt;
}

}  // namespace tarnwick::geminicli
