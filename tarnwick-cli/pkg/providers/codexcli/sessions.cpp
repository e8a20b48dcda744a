// Detection, listing and fetching of Codex CLI sessions on demand.
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/codexcli/provider.h"
#include "tarnwick-cli/pkg/providers/codexcli/store.h"
#include "tarnwick-cli/pkg/spi/jsonl_scan.h"
#include "tarnwick-cli/pkg/spi/slug.h"

namespace tarnwick::codexcli {
namespace {

constexpr std::string_view kComponent = "codexcli";

// Errors are classified by a case-sensitive search of their message, so the wording used by the
// session search is part of the contract: rewording it there changes which branch is taken here.
bool contains(const quirn::Error& error, std::string_view text) {
  return error.message().find(text) != std::string::npos;
}

// Every failure the session search reports means "no store": an empty result.
bool isMissingStore(const quirn::Error& error) {
  // DetectAgent looks for the same three texts, but separately, because it explains each case
  // differently. Keep the two in step.
  return contains(error, "sessions directory not accessible") ||
         contains(error, "sessions root") || contains(error, "home directory");
}

// The project's sessions; a missing store gives none.
quirn::Result<std::vector<codexSessionInfo>> findSessions(const std::string& project_path,
                                                          const std::string& session_id,
                                                          bool stop_at_first) {
  // With `stop_at_first` the search may end at one match; an empty `session_id` asks for sessions
  // of the project whatever their id.
  auto sessions = findCodexSessions(project_path, session_id, stop_at_first);
  if (sessions) return sessions;
  if (isMissingStore(sessions.error())) return std::vector<codexSessionInfo>{};
  return quirn::Fail(quirn::Wrap(sessions.error(), "failed to find codex sessions"));
}

// Builds the path for user messages only. When the home directory is unknown it still returns a
// path, made from an empty home, instead of failing.
std::string sessionsFolder() {
  const auto home = userHomeDir();
  return sessionsRoot(home ? *home : "");
}

// Returns null when the key is absent or its value is not a string, so callers need no type check
// of their own. The pointer refers into `object` and is valid only while that object lives
// unchanged.
const std::string* textMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool Provider::DetectAgent(const std::string& project_path, bool help_output) {
  // One match is enough for a yes or no. The search is called directly, not through findSessions,
  // because that would turn a missing store into an empty list and lose the distinction made
  // below.
  auto sessions = findCodexSessions(project_path, "", true);
  if (sessions && !sessions->empty()) {
    quirn::log::Debug("DetectAgent: Codex CLI activity detected",
                      {{"component", kComponent},
                       {"sessionID", sessions->front().SessionID},
                       {"sessionPath", sessions->front().SessionPath}});
    return true;
  }
  // The search worked but matched nothing: the store exists, yet none of its sessions belongs to
  // this project.
  if (sessions) {
    if (help_output) {
      log::WriteStdout("\n");
      log::UserWarn("No Codex CLI sessions were found for this directory.\n");
      log::UserMessage("Codex CLI hasn't saved a session with this working directory yet.\n");
      log::UserMessage(
          "Codex stores sessions in ~/.codex/sessions/YYYY/MM/DD/ as JSONL files.\n\n");
      log::UserMessage("To fix this:\n");
      log::UserMessage("  1. Run Codex CLI in this project with `codex`\n");
      log::UserMessage("  2. Then try syncing again\n\n");
      log::UserMessage("Checked sessions directory: {}\n", sessionsFolder());
      log::WriteStdout("\n");
    }
    return false;
  }
  const quirn::Error& error = sessions.error();
  // Tested first, so an error that mentions both the home directory and the sessions root is
  // explained as a home directory problem.
  if (contains(error, "home directory")) {
    quirn::log::Debug("DetectAgent: Failed to resolve user home directory",
                      {{"component", kComponent}, {"error", error}});
    if (help_output) {
      log::WriteStdout("\n");
      log::UserWarn("Could not scan Codex CLI sessions for this directory.\n");
      log::UserMessage("Reason: failed to determine your home directory.\n");
      log::WriteStdout("\n");
    }
  } else if (contains(error, "sessions directory not accessible") ||
             contains(error, "sessions root")) {
    quirn::log::Debug("DetectAgent: Codex sessions directory not accessible",
                      {{"component", kComponent}, {"error", error}});
    if (help_output) {
      log::WriteStdout("\n");
      log::UserWarn("No Codex CLI sessions were found for this directory.\n");
      log::UserMessage(
          "Codex CLI stores activity under ~/.codex/sessions/YYYY/MM/DD/. We couldn't find that "
          "directory.\n\n");
      log::UserMessage("To fix this:\n");
      log::UserMessage("  1. Run Codex CLI in this project with `codex`\n");
      log::UserMessage("  2. Then try syncing again\n\n");
      log::UserMessage("Expected sessions directory: {}\n", sessionsFolder());
      log::WriteStdout("\n");
    }
  } else {
    // Any other failure also counts as not detected, and goes to the debug log alone even when
    // `help_output` is set.
    quirn::log::Debug("DetectAgent: Error finding sessions",
                      {{"component", kComponent}, {"error", error}});
  }
  return false;
}

// The listing row of one session: read up to its first user message; none
// when it has none.
quirn::Result<std::optional<spi::SessionMetadata>> extractCodexSessionMetadata(
    const codexSessionInfo& session) {
  std::string first_user_message;
  // The callback returns true to read on and false to stop, so a long session is read only as far
  // as its first usable message. A line such as
  // {"type":"event_msg","payload":{"type":"user_message","message":"write the parser"}} ends the
  // scan; other lines are passed over.
  QUIRN_RETURN_IF_ERROR(
      spi::ScanJSONLObjects(session.SessionPath, kComponent, [&](const nlohmann::json& line) {
        const std::string* type = textMember(line, "type");
        auto payload = line.find("payload");
        if (type == nullptr || *type != "event_msg" || payload == line.end() ||
            !payload->is_object()) {
          return true;
        }
        const std::string* payload_type = textMember(*payload, "type");
        const std::string* message = textMember(*payload, "message");
        // Empty messages are skipped too, which is what lets an empty `first_user_message` mean
        // "none found" after the scan.
        if (payload_type == nullptr || *payload_type != "user_message" || message == nullptr ||
            message->empty()) {
          return true;
        }
        // Copied because `message` points into `line`, which belongs to the scan and need not
        // outlive this call.
        first_user_message = *message;
        return false;
      }));
  if (first_user_message.empty()) return std::nullopt;
  // The timestamp comes from the session's metadata and is left empty when there is none. The file
  // name slug and the readable name both derive from the same message.
  return spi::SessionMetadata{session.SessionID, session.Meta ? session.Meta->Timestamp : "",
                              spi::GenerateFilenameFromUserMessage(first_user_message),
                              spi::GenerateReadableName(first_user_message)};
}

quirn::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(
    const std::string& project_path) {
  QUIRN_ASSIGN_OR_RETURN(const std::vector<codexSessionInfo> found,
                         findSessions(project_path, "", false));
  std::vector<spi::SessionMetadata> sessions;
  for (const codexSessionInfo& session : found) {
    auto metadata = extractCodexSessionMetadata(session);
    // Two levels of outcome: a failed Result means the file could not be scanned, an empty
    // optional means it has no user message. Either one costs only this row, and the listing goes
    // on.
    if (!metadata) {
      quirn::log::Warn("Failed to extract session metadata", {{"component", kComponent},
                                                              {"sessionID", session.SessionID},
                                                              {"path", session.SessionPath},
                                                              {"error", metadata.error()}});
    } else if (!*metadata) {
      quirn::log::Debug("Skipping empty session",
                        {{"component", kComponent}, {"sessionID", session.SessionID}});
    } else {
      // The first dereference opens the Result, the second the optional; both were checked above.
      sessions.push_back(std::move(**metadata));
    }
  }
  return sessions;
}

quirn::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(
    const std::string& project_path, bool debug_raw, spi::ProgressCallback progress) {
  // Only a failed search ends the call early. A missing store arrives as an empty list, so the
  // result is then empty and `progress` is never called.
  QUIRN_ASSIGN_OR_RETURN(const std::vector<codexSessionInfo> found,
                         findSessions(project_path, "", false));
  std::vector<spi::AgentChatSession> sessions;
  for (size_t i = 0; i < found.size(); ++i) {
    auto chat = processSessionToAgentChat(found[i], project_path, debug_raw);
    // A session that cannot be processed is logged and left out, so one bad file does not hide the
    // others.
    if (!chat) {
      quirn::log::Debug(
          "GetAgentChatSessions: Failed to process session",
          {{"component", kComponent}, {"sessionID", found[i].SessionID}, {"error", chat.error()}});
    } else if (!*chat) {
      quirn::log::Debug("GetAgentChatSessions: Skipping empty session",
                        {{"component", kComponent}, {"sessionID", found[i].SessionID}});
    } else {
      sessions.push_back(std::move(**chat));
    }
    // Reported for failed and skipped sessions as well, so the count always reaches the total:
    // with three found and one empty, the calls are 1 of 3, 2 of 3 and 3 of 3, while two sessions
    // are returned.
    if (progress) progress(static_cast<int>(i + 1), static_cast<int>(found.size()));
  }
  return sessions;
}

quirn::Result<std::optional<spi::AgentChatSession>> Provider::GetAgentChatSession(
    const std::string& project_path, const std::string& session_id, bool debug_raw) {
  QUIRN_ASSIGN_OR_RETURN(const std::vector<codexSessionInfo> found,
                         findSessions(project_path, session_id, true));
  // An unknown id and a missing store both end here, as an empty optional and not as an error.
  if (found.empty()) return std::nullopt;
  // Unlike in GetAgentChatSessions, a processing failure goes back to the caller, who asked for
  // this one session.
  return processSessionToAgentChat(found.front(), project_path, debug_raw);
}

}  // namespace tarnwick::codexcli
