// Read-only access to Codex CLI's session store: one JSON Lines file per
// session under ~/.codex/sessions/<YYYY>/<MM>/<DD>/, whose first record (the
// session header) names the session and the folder it ran in.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/log/problem_log.h"

namespace tarnwick::codexcli {

// The user's home folder; a variable so that it can be replaced.
extern std::function<quirn::Result<std::string>()> userHomeDir;

// Longer lines of a session file make the whole read fail; the header line
// (which carries the agent's whole instructions) is read up to this too.
inline constexpr size_t kMaxLineBytes = 250ull * 1024 * 1024;

// A header whose line has no end yet and does not decode: Codex CLI is still
// writing it, and the next change reads it whole.
inline const quirn::ErrorKind ErrHeaderIncomplete{"codex session meta is incomplete"};

struct codexSessionMetaPayload {
  std::string ID;
  std::string Timestamp;
  std::string CWD;
};

// The decoded header record.
struct codexSessionMeta {
  std::string Type;
  std::string Timestamp;  // the record's own time
  codexSessionMetaPayload Payload;
};

// One session file of the project.
struct codexSessionInfo {
  std::string SessionID;  // the header's id, trimmed
  std::string SessionPath;
  std::shared_ptr<codexSessionMeta> Meta;
};

// A folder entry; `is_dir` does not follow symbolic links.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// TODO(base): listing a folder belongs in base/files.h.
// The entries of `dir` (without "." and ".."), in ascending byte order of name.
quirn::Result<std::vector<DirEntry>> readDir(const std::string& dir);

// The entries of `dir` in descending byte order of name: with Codex CLI's
// date-named folders and time-stamped files, newest first.
quirn::Result<std::vector<DirEntry>> readDirSortedDesc(const std::string& dir);

// The form in which working directories are compared: cleaned, absolute and
// with symbolic links resolved where possible. Empty for a blank path.
std::string normalizeCodexPath(std::string_view path);

// True when the session's working directory (normalised) is the project or
// lies inside it, compared by whole path components (a session started in
// <project>/src belongs to the project; one in <project>-old does not).
// `normalized_project` is normalizeCodexPath of `project_path`; when that is
// empty the path is compared as given. The comparison is exact: on Linux
// /home/u/Proj and /home/u/proj are different projects.
bool sessionMatchesProject(std::string_view session_cwd, std::string_view normalized_project,
                           std::string_view project_path);

// Reads and checks the first line of a session file, read whole up to
// `max_line_bytes`. A header that is refused (too long) or broken hides the
// session, so it is warned about: once per change of state through
// `problems` when given, else each time. A header still being written
// (ErrHeaderIncomplete) is only a debug line.
quirn::Result<codexSessionMeta> loadCodexSessionMeta(const std::string& path,
                                                     log::ProblemLog* problems = nullptr,
                                                     size_t max_line_bytes = kMaxLineBytes);

struct SessionRawData {
  std::vector<nlohmann::json> records;  // the lines that decode as objects, in order
  std::string raw;                      // every non-blank line, trimmed, each with "\n"
};

// Reads a whole session file. Undecodable lines are logged and skipped: a
// corrupted line with a warning (once per line through `problems` when
// given), a last line still being written (no line end) with a debug line.
quirn::Result<SessionRawData> readSessionRawData(const std::string& path,
                                                 log::ProblemLog* problems = nullptr);

// The session files of the project, newest first. With `target_session_id`
// only that session (the walk stops there); without it, `stop_at_first`
// returns after the first match.
quirn::Result<std::vector<codexSessionInfo>> findCodexSessions(const std::string& project_path,
                                                               const std::string& target_session_id,
                                                               bool stop_at_first);

// The sessions root under `home`.
std::string sessionsRoot(std::string_view home);

// Text with white space removed from both ends.
std::string_view trimSpace(std::string_view text);

}  // namespace tarnwick::codexcli
