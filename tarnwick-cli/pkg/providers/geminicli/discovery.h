// A project's Gemini CLI sessions as a clean list: the project's folder under
// ~/.gemini/tmp (by its .project_root, else by the hash of its path), its
// chat files grouped by short session id and merged, sub-agent chats as
// sessions of their own, log entries attached, messages in time order with
// the warm-up commands at the start trimmed, latest session first.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/providers/geminicli/session.h"

namespace tarnwick::geminicli {

// Gemini CLI has not run on this machine ("tmp_missing") or in this project
// ("project_missing"); the error's text is Message.
inline const quirn::ErrorKind ErrGeminiPathMissing{"gemini folder missing"};

struct GeminiPathError {
  std::string Kind;  // "tmp_missing" or "project_missing"
  std::string Path;
  std::string ProjectHash;               // project_missing only
  std::vector<std::string> KnownHashes;  // project_missing only
  std::string Message;
};

// The project's Gemini folder. A missing folder fails with an error of kind
// ErrGeminiPathMissing carrying its GeminiPathError (error.Find<GeminiPathError>(),
// also through the errors that wrap it).
quirn::Result<std::string> ResolveGeminiProjectDir(std::string_view project_path);
// The names of the folders of ~/.gemini/tmp, sorted.
quirn::Result<std::vector<std::string>> ListGeminiProjectHashes();

// One session's files in a chats folder.
struct SessionFileGroup {
  std::string ShortID;             // empty for a sub-agent chat
  std::vector<std::string> Files;  // full paths, in name order
  bool SubAgent = false;
};

// Whether a chats-folder name is a chat file (".json" or ".jsonl"; not a
// temporary ".tmp-<digits>" copy nor an ".unreadable-" one).
bool isChatFileName(std::string_view name);
// The chat files of `chats_dir` grouped by short id (both forms together),
// then each sub-agent chat (chats/<parent id>/<id>.jsonl) alone. Names
// without a short id are counted in `skipped`.
quirn::Result<std::vector<SessionFileGroup>> groupSessionFiles(const std::string& chats_dir,
                                                               int* skipped = nullptr);
// The sessions of one group: the merge, and every file the merge left out as
// a session of its own.
quirn::Result<std::vector<GeminiSession>> loadSessionGroup(const SessionFileGroup& group);

quirn::Result<std::vector<GeminiSession>> FindSessions(const std::string& project_dir);
std::map<std::string, std::vector<GeminiLogEntry>> readGeminiLogs(const std::string& project_dir);
void normalizeGeminiSession(GeminiSession& session);
std::vector<GeminiMessage> trimWarmupMessages(std::vector<GeminiMessage> messages);

}  // namespace tarnwick::geminicli
