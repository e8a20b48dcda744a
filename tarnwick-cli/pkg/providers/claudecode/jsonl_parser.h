// Reading Claude Code transcripts: JSON Lines files, one record a line, whose
// records point to their predecessor by parentUuid. A project parse reads
// every record once, removes duplicates, groups the records by session and
// puts each session in conversation order. Nothing here writes the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/log/problem_log.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::claudecode {

// One transcript line as decoded, with the summary and side-conversation
// fix-ups applied.
struct JSONLRecord {
  nlohmann::json Data;
  std::string File;  // the walked path, project folder included
  int64_t Line = 0;  // 1-based; empty and undecodable lines count
};

struct Session {
  std::string SessionUuid;
  std::vector<JSONLRecord> Records;  // in conversation order
};

// A transcript that cannot be opened or read (a broken link, a file removed
// since the listing, no permission). A project parse leaves such a file out.
inline const quirn::ErrorKind ErrTranscriptUnreadable{"transcript cannot be read"};

inline const quirn::ErrorKind ErrNoSessionForUUID{"no session found for UUID"};

struct LineLimits {
  // Longer lines fail their file: such a file is taken to be malformed.
  size_t max_line_bytes = 250 * 1024 * 1024;
  // Longer lines are only noted in the debug log.
  size_t large_line_bytes = 10 * 1024 * 1024;
};

// A parser is made fresh for each parse and used by one task.
class JSONLParser {
 public:
  JSONLParser() = default;
  explicit JSONLParser(LineLimits limits) : limits_(limits) {}

  // Lasting problems (unreadable files, corrupted or oversized lines) are
  // logged once per change of state through `problems`, which outlives the
  // parser (a watch keeps one over its rescans). Without it every parse logs
  // what it meets.
  void SetProblemLog(log::ProblemLog* problems) { problems_ = problems; }

  // Parses every ".jsonl" file under `project_dir` (walked recursively in
  // lexical order), or with a `target_session_id` only the files whose first
  // session id is the target. A file that cannot be opened or read is left
  // out with a warning; the others are parsed. `progress` (may be empty) is
  // called after each file with (files parsed, files selected). On success
  // Sessions() holds what was found.
  quirn::Status parseProjectSessionsInternal(const std::string& project_dir,
                                             std::string_view target_session_id,
                                             const spi::ProgressCallback& progress);

  // The records of one file in line order, summaries folded into their
  // neighbours and side-conversation roots hung under the record before them.
  // An open or read failure is ErrTranscriptUnreadable. A last line without
  // its line feed that does not decode is still being written: it is skipped
  // with a debug line only.
  quirn::Result<std::vector<JSONLRecord>> parseSessionFile(const std::string& path) const;

  // Parses only the files of `session_id` and keeps only its sessions; fails
  // with "no session found for UUID <id>" (ErrNoSessionForUUID) when none
  // is found.
  quirn::Status ParseSingleSession(const std::string& project_dir, const std::string& session_id);

  const std::vector<Session>& Sessions() const { return sessions_; }
  std::vector<Session> TakeSessions() { return std::move(sessions_); }

 private:
  // True when the problem of `subject` is new and is to be logged.
  bool Report(std::string_view subject, std::string_view problem) const;
  void Clear(std::string_view subject) const;

  LineLimits limits_;
  log::ProblemLog* problems_ = nullptr;
  std::vector<Session> sessions_;
};

// The steps of a project parse, in order.

// Keeps one record per non-empty string uuid (the earliest timestamp text;
// the first met on a tie) and drops records without one; the survivors come
// back sorted by timestamp text.
std::vector<JSONLRecord> eliminateDuplicates(std::vector<JSONLRecord> records);

// One record list per root (a record whose parentUuid is absent or null):
// the root's tree depth-first in pre-order, children by timestamp. Records
// that no root reaches are dropped. Walks with an explicit stack, so chains
// of any length are fine.
std::vector<std::vector<JSONLRecord>> buildDAGs(std::vector<JSONLRecord> records);

// Concatenates the trees whose first non-empty sessionId is the same; a tree
// without one stays on its own.
std::vector<std::vector<JSONLRecord>> mergeDagsWithSameSessionId(
    std::vector<std::vector<JSONLRecord>> dags);

// Conversation order: ascending timestamp text; on equal timestamps a parent
// before its child, otherwise ascending uuid.
void sortFlattened(std::vector<JSONLRecord>& records);

// The first session id (a UUID after a "sessionId" key) in the file, read
// line by line from the top; empty when no line has one.
quirn::Result<std::string> extractSessionIDFromFile(const std::string& path);

// Every non-folder entry ending ".jsonl" under `root`, depth-first with the
// entries of each folder in name order; symbolic links are not followed into
// folders.
quirn::Result<std::vector<std::string>> WalkJSONLFiles(const std::string& root);

}  // namespace tarnwick::claudecode
