// Where Factory Droid keeps its sessions: one JSON-lines file per session
// below ~/.factory/sessions (in a folder per working directory, or directly
// in sessions/ for older ones), with <stem>.settings.json beside each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace tarnwick::droidcli {

struct sessionFile {
  std::string Path;
  int64_t ModTime = 0;  // Unix nanoseconds
  std::string FileName;
};

// The session's token counters as its settings file records them.
struct fdTokenUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t ThinkingTokens = 0;
};

// <home>/.factory/sessions; "droidcli: cannot resolve home dir: %w" when the
// home folder is unknown.
quirn::Result<std::string> resolveSessionsDir();

// Every *.jsonl file below the sessions folder, newest first; a missing
// folder gives an empty list, unreadable parts are passed over.
quirn::Result<std::vector<sessionFile>> listSessionFiles();

// <folder>/<base name before its last ".">.settings.json
std::string settingsPathFromSession(const std::string& session_path);

// The token usage of the session's settings file, or none (missing or
// malformed file: logged, never an error).
std::shared_ptr<fdTokenUsage> readSessionSettings(const std::string& session_path);

// The base name without its extension (from the last ".").
std::string fileStem(const std::string& path);

}  // namespace tarnwick::droidcli
