// Detection, listing and fetching of Factory Droid sessions on demand.
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/droidcli/provider.h"
#include "tarnwick-cli/pkg/providers/droidcli/store.h"
#include "tarnwick-cli/pkg/providers/droidcli/watch.h"
#include "tarnwick-cli/pkg/spi/slug.h"

namespace tarnwick::droidcli {
namespace {

constexpr std::string_view kComponent = "droidcli";

// The session files of the project, newest first; all of them for an empty
// (or blank) project path.
quirn::Result<std::vector<sessionFile>> projectSessionFiles(const std::string& project_path) {
  QUIRN_ASSIGN_OR_RETURN(std::vector<sessionFile> files, listSessionFiles());
  // A blank path returns before any session file is checked for a mention of the project.
  if (quirn::base::TrimSpace(project_path).empty()) return files;
  CanonicalCache cache;
  // Erasing keeps the order of the remaining files, so the result is still newest first.
  std::erase_if(files, [&](const sessionFile& file) {
    return !sessionMentionsProject(file.Path, project_path, &cache);
  });
  return files;
}

}  // namespace

void printDetectionHelp() {
  log::UserMessage("No Factory Droid sessions found under ~/.factory/sessions yet.\n");
  log::UserMessage(
      "Run the Factory CLI inside this project to create a JSONL session, then try syncing "
      "again.\n");
}

bool Provider::DetectAgent(const std::string& project_path, bool help_output) {
  const auto files = listSessionFiles();
  // The result has no room for an error, so a failed listing counts as not detected and its cause
  // is shown only when help is wanted.
  if (!files) {
    if (help_output) log::UserWarn("Factory Droid detection failed: {}", files.error().message());
    return false;
  }
  // Without a project to match, one session file of any kind is enough. An empty store goes on to
  // the help text instead.
  if (!files->empty() && project_path.empty()) return true;
  CanonicalCache cache;
  for (const sessionFile& file : *files) {
    // The first match settles the answer, so later files are not checked.
    if (sessionMentionsProject(file.Path, project_path, &cache)) return true;
  }
  if (help_output) printDetectionHelp();
  return false;
}

namespace {

// The title as a readable name, else the first user text.
std::string sessionName(std::string_view title, std::string_view first_user_text) {
  // A title of blanks counts as no title.
  if (const std::string_view trimmed = quirn::base::TrimSpace(title); !trimmed.empty()) {
    return spi::GenerateReadableName(trimmed);
  }
  return spi::GenerateReadableName(quirn::base::TrimSpace(first_user_text));
}

}  // namespace

std::string generateDroidSessionName(const fdSession& session) {
  // Droid heads a prompt with system reminders: they name no session.
  for (const fdBlock& block : session.Blocks) {
    if (block.Role != "user") continue;
    // A block that is empty after cleaning is passed over, and the next user block may give the
    // name: a first prompt holding only a reminder, then "Fix the login bug", yields the latter.
    if (std::string text = cleanUserText(block.Text); !text.empty()) {
      return sessionName(session.Title, text);
    }
  }
  // No user block left any text, so the title alone decides the name.
  return sessionName(session.Title, "");
}

quirn::Result<std::optional<spi::SessionMetadata>> extractDroidSessionMetadata(
    const std::string& path) {
  // The listing shows no block, so the blocks are never built.
  QUIRN_ASSIGN_OR_RETURN(fdSessionMetadata session, parseFactorySessionMetadata(path));
  // A session without blocks is an empty result and not an error, which lets the caller tell it
  // from a file that failed to parse.
  if (!session.HasBlocks) return std::nullopt;
  // The name goes through the same sessionName as in generateDroidSessionName, so a session is
  // named by the same rule whether it was parsed in full or only for the listing.
  return spi::SessionMetadata{std::move(session.ID), std::move(session.CreatedAt),
                              std::move(session.Slug),
                              sessionName(session.Title, session.FirstUserText)};
}

quirn::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(
    const std::string& project_path) {
  // Failing to list the store fails the call; a single file that fails below is only logged and
  // left out.
  QUIRN_ASSIGN_OR_RETURN(const std::vector<sessionFile> files, projectSessionFiles(project_path));
  std::vector<spi::SessionMetadata> sessions;
  for (const sessionFile& file : files) {
    auto metadata = extractDroidSessionMetadata(file.Path);
    if (!metadata) {
      quirn::log::Debug(
          "Failed to extract session metadata",
          {{"component", kComponent}, {"path", file.Path}, {"error", metadata.error()}});
    } else if (!*metadata) {
      // The outer result succeeded but holds no row.
      quirn::log::Debug("Skipping empty session", {{"component", kComponent}, {"path", file.Path}});
    } else {
      sessions.push_back(std::move(**metadata));
    }
  }
  return sessions;
}

quirn::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(
    const std::string& project_path, bool debug_raw, spi::ProgressCallback progress) {
  QUIRN_ASSIGN_OR_RETURN(const std::vector<sessionFile> files, projectSessionFiles(project_path));
  std::vector<spi::AgentChatSession> sessions;
  for (size_t i = 0; i < files.size(); ++i) {
    auto session = parseFactorySession(files[i].Path);
    // One unreadable session must not cost the user the others, so the loop goes on.
    if (!session) {
      quirn::log::Debug(
          "droidcli: skipping session",
          {{"component", kComponent}, {"path", files[i].Path}, {"error", session.error()}});
    } else if (auto chat = convertToAgentSession(*session, project_path, debug_raw)) {
      sessions.push_back(std::move(*chat));
    }
    // Reported for skipped files too, so the count reaches the total: 3 files give 1/3, 2/3 and
    // 3/3 even if the second fails to parse.
    if (progress) progress(static_cast<int>(i + 1), static_cast<int>(files.size()));
  }
  return sessions;
}

quirn::Result<std::string> findSessionFileByID(const std::string& session_id) {
  QUIRN_ASSIGN_OR_RETURN(const std::vector<sessionFile> files, listSessionFiles());
  for (const sessionFile& file : files) {
    // For a file "abc.jsonl" both "abc.jsonl" and "abc" match. The files come newest first, so
    // when two folders hold the same name the newer file wins.
    if (file.FileName == session_id || fileStem(file.FileName) == session_id) return file.Path;
  }
  return std::string();
}

quirn::Result<std::optional<spi::AgentChatSession>> Provider::GetAgentChatSession(
    const std::string& project_path, const std::string& session_id, bool debug_raw) {
  QUIRN_ASSIGN_OR_RETURN(const std::string path, findSessionFileByID(session_id));
  // An unknown id is an empty result; an error is kept for a store that could not be listed.
  if (path.empty()) return std::nullopt;
  // The id is looked up across the whole store, so a session of another project is turned away
  // here, as if it did not exist. A blank project path accepts any session.
  if (!quirn::base::TrimSpace(project_path).empty() &&
      !sessionMentionsProject(path, project_path)) {
    return std::nullopt;
  }
  // The caller asked for this one session, so a parse error is returned and not skipped as in
  // GetAgentChatSessions.
  QUIRN_ASSIGN_OR_RETURN(const fdSession session, parseFactorySession(path));
  return convertToAgentSession(session, project_path, debug_raw);
}

}  // namespace tarnwick::droidcli
