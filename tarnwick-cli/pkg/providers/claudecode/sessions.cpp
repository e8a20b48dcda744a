// Detection, listing and fetching of Claude Code sessions on demand.
#include <sys/stat.h>

#include <cctype>

#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/claudecode/conversion.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"
#include "tarnwick-cli/pkg/providers/claudecode/record_fields.h"
#include "tarnwick-cli/pkg/spi/jsonl_scan.h"
#include "tarnwick-cli/pkg/spi/slug.h"

namespace tarnwick::claudecode {
namespace {

constexpr std::string_view kComponent = "claudecode";

// stat follows symbolic links, so a link to a folder counts. A failed stat, for whatever cause,
// reads as no folder.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Matches the word anywhere and in any letter case, so "Warmup run" counts. The cast to unsigned
// char matters because std::tolower is undefined for negative char values.
bool containsWarmup(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("warmup") != std::string::npos;
}

}  // namespace

// The help text belongs to one case only: the expected path is known but no folder is there. When
// the path itself can't be worked out, the result is false and just a debug entry is written, even
// with help_output set.
bool Provider::DetectAgent(const std::string& project_path, bool help_output) {
  const auto dir = GetClaudeCodeProjectDir(project_path);
  if (!dir) {
    quirn::log::Debug("DetectAgent: Failed to get Claude Code project directory",
                      {{"component", kComponent}, {"error", dir.error()}});
    return false;
  }
  if (isDirectory(*dir)) {
    quirn::log::Debug("DetectAgent: Claude Code project found",
                      {{"component", kComponent}, {"path", *dir}});
    return true;
  }
  quirn::log::Debug("DetectAgent: No Claude Code project found",
                    {{"component", kComponent}, {"expected_path", *dir}});
  if (help_output) {
    log::WriteStdout("\n");
    log::UserWarn("No Claude Code project found for this directory.\n");
    log::UserMessage(
        "Claude Code hasn't created a project folder for your current directory yet.\n");
    log::UserMessage("This happens when Claude Code hasn't been run in this directory.\n\n");
    log::UserMessage("To fix this:\n");
    log::UserMessage("  1. Run Claude Code in this directory with `claude`\n");
    log::UserMessage("  2. Then try syncing again\n\n");
    log::UserMessage("Expected project folder: {}\n", *dir);
    log::WriteStdout("\n");
  }
  return false;
}

// Collects ID, creation time and first user text in one pass over the file, and the scan goes on
// only while one of the three is still empty. The outer result carries a read error; the inner
// optional is empty when no record counted.
quirn::Result<std::optional<spi::SessionMetadata>> extractSessionMetadata(const std::string& path) {
  std::string session_id, created_at, first_user_message;
  bool counted = false;
  QUIRN_RETURN_IF_ERROR(spi::ScanJSONLObjects(path, kComponent, [&](const nlohmann::json& line) {
    // The ID may come from a record that doesn't count below, such as a sidechain; the first
    // non-empty one wins.
    if (session_id.empty()) session_id = fields::TextOr(line, "sessionId");
    const std::string_view type = fields::TextOr(line, "type");
    const bool counts = !fields::IsTrue(line, "isSidechain") && type != "file-history-snapshot" &&
                        type != "file-change";
    if (counts) {
      // Only the first counted record may set the creation time. If it has no timestamp the field
      // stays empty, and the scan then runs to the end of the file.
      if (!counted) created_at = fields::TextOr(line, "timestamp");
      counted = true;
      // Meta records count towards the session but never supply its name.
      if (first_user_message.empty() && type == "user" && !fields::IsTrue(line, "isMeta")) {
        if (const nlohmann::json* message = fields::Object(line, "message")) {
          // Content given as a list of blocks reads as "" here, so such a message is passed over
          // and a later plain-text one can name the session.
          const std::string_view content = fields::TextOr(*message, "content");
          // With the user texts "Warmup" and then "Fix the login", the second one becomes the
          // source of both names.
          if (!content.empty() && !containsWarmup(content)) first_user_message = content;
        }
      }
    }
    return session_id.empty() || created_at.empty() || first_user_message.empty();
  }));
  // This rests on counted records, not on user text: a file with a counted record but no usable
  // text still gets metadata, with both names made from an empty text.
  if (!counted) return std::nullopt;
  return spi::SessionMetadata{session_id, created_at,
                              spi::GenerateFilenameFromUserMessage(first_user_message),
                              spi::GenerateReadableName(first_user_message)};
}

// A folder that doesn't exist gives an empty list, and a failed folder walk fails the call. A
// single file that can't be read costs only its own entry.
quirn::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(
    const std::string& project_path) {
  QUIRN_ASSIGN_OR_RETURN(const std::string dir, GetClaudeCodeProjectDir(project_path));
  std::vector<spi::SessionMetadata> sessions;
  if (!quirn::base::FileExists(dir)) return sessions;
  auto files = WalkJSONLFiles(dir);
  if (!files) return quirn::Fail(quirn::Wrap(files.error(), "failed to scan project directory"));
  for (const std::string& file : *files) {
    auto metadata = extractSessionMetadata(file);
    if (!metadata) {
      quirn::log::Warn("Failed to extract session metadata",
                       {{"component", kComponent}, {"file", file}, {"error", metadata.error()}});
    } else if (!*metadata) {
      quirn::log::Debug("Skipping warmup-only session",
                        {{"component", kComponent}, {"file", file}});
    } else {
      // The first star opens the result and the second the optional; both were checked in the
      // branches above.
      sessions.push_back(std::move(**metadata));
    }
  }
  return sessions;
}

std::optional<spi::AgentChatSession> processSession(const std::string& session_id,
                                                    std::vector<JSONLRecord> records,
                                                    const std::string& workspace_root,
                                                    bool debug_raw) {
  return convertToAgentChatSession(session_id, std::move(records), workspace_root, debug_raw);
}

quirn::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(
    const std::string& project_path, bool debug_raw, spi::ProgressCallback progress) {
  QUIRN_ASSIGN_OR_RETURN(const std::string dir, GetClaudeCodeProjectDir(project_path));
  std::vector<spi::AgentChatSession> sessions;
  if (!quirn::base::FileExists(dir)) return sessions;
  JSONLParser parser;
  QUIRN_RETURN_IF_ERROR(parser.parseProjectSessionsInternal(dir, "", progress));
  for (Session& session : parser.TakeSessions()) {
    // Sessions without records are left out, as are those for which the conversion returns
    // nothing, so the list can be shorter than what the parser found.
    if (session.Records.empty()) continue;
    if (auto chat = processSession(session.SessionUuid, std::move(session.Records), project_path,
                                   debug_raw)) {
      sessions.push_back(std::move(*chat));
    }
  }
  return sessions;
}

// Three outcomes are kept apart: an error, no such session (an empty optional), and the session
// itself.
quirn::Result<std::optional<spi::AgentChatSession>> Provider::GetAgentChatSession(
    const std::string& project_path, const std::string& session_id, bool debug_raw) {
  QUIRN_ASSIGN_OR_RETURN(const std::string dir, GetClaudeCodeProjectDir(project_path));
  if (!quirn::base::FileExists(dir)) return std::nullopt;
  JSONLParser parser;
  if (quirn::Status parsed = parser.ParseSingleSession(dir, session_id); !parsed) {
    // Absence is recognised by error identity or by the words "not found" in the message. Errors
    // worded that way turn into an empty result, so a change of wording changes what callers see.
    if (parsed.error().Is(ErrNoSessionForUUID) ||
        parsed.error().message().find("not found") != std::string::npos) {
      return std::nullopt;
    }
    return quirn::Fail(parsed.error());
  }
  for (Session& session : parser.TakeSessions()) {
    // The ID is compared again, so only the session asked for can be returned, whatever else the
    // parser holds.
    if (session.SessionUuid != session_id || session.Records.empty()) continue;
    return processSession(session_id, std::move(session.Records), project_path, debug_raw);
  }
  return std::nullopt;
}

}  // namespace tarnwick::claudecode
