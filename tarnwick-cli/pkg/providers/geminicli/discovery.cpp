/*
 * Finds the Gemini CLI sessions kept on disk for a project and loads them ready for conversion.
 * ResolveGeminiProjectDir turns a project path into its data folder, and FindSessions takes such a
 * folder, groups the files below "chats" by session, parses and merges each group, attaches the
 * entries of logs.json, then sorts and trims the messages. A missing project folder is an error
 * with details for the user, whereas a missing chats folder means no sessions. Unreadable logs or
 * a group that fails to parse are logged and passed over, so that the other sessions still load.
 */
#include "tarnwick-cli/pkg/providers/geminicli/discovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/json_record.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/geminicli/paths.h"

namespace tarnwick::geminicli {
namespace {

namespace path = quirn::base::path;
constexpr std::string_view kComponent = "geminicli";

struct Entry {
  std::string name;
  bool is_dir;
};

// Entries come back sorted by name, because readdir promises no order and the grouping of files,
// and so the merge input, should not vary between runs.
quirn::Result<std::vector<Entry>> listDir(const std::string& dir) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return quirn::Fail(quirn::base::PathError("open", dir, errno));
  std::vector<Entry> entries;
  while (const dirent* e = readdir(folder)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // stat follows symbolic links, so a link to a folder counts as a folder. An entry that can't
    // be examined, such as a dangling link, stays in the list as a non-folder.
    const bool is_dir = ::stat(path::Join(dir, name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    entries.push_back({std::string(name), is_dir});
  }
  closedir(folder);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// The error number is written only on failure. Callers need it to tell a path that is not there
// (ENOENT) from one that can't be examined, for instance for lack of permission.
bool exists(const std::string& p, int* error) {
  struct stat info {};
  if (::stat(p.c_str(), &info) == 0) return true;
  *error = errno;
  return false;
}

// A prompt counts as warm-up when it has no text, is a slash command or starts with "git " in any
// letter case.
bool isWarmup(const GeminiMessage& message) {
  const std::string text = userPromptText(message);
  if (text.empty() || text.starts_with('/')) return true;
  // Four characters are enough for the comparison: "Git status" gives "git " and matches, while
  // "github issue" gives "gith" and does not. A shorter prompt yields what there is and can't
  // match.
  std::string lower = text.substr(0, 4);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "git ";
}

}  // namespace

// The ".unreadable-" test comes first and looks at the whole name, so a file with that mark is
// refused even if it ends in .json or .jsonl.
bool isChatFileName(std::string_view name) {
  if (name.find(".unreadable-") != std::string_view::npos) return false;
  return name.ends_with(".json") || name.ends_with(".jsonl");
}

// The tmp folder is checked before the project folder, so the user learns whether Gemini data is
// absent altogether or just for this project. Either case fails with ErrGeminiPathMissing and an
// attached GeminiPathError, while other stat errors are wrapped and returned as they are.
quirn::Result<std::string> ResolveGeminiProjectDir(std::string_view project_path) {
  QUIRN_ASSIGN_OR_RETURN(const std::string hash_dir, GetGeminiProjectDir(project_path));
  QUIRN_ASSIGN_OR_RETURN(const std::string tmp, GetGeminiTmpDir());
  quirn::log::Debug("ResolveGeminiProjectDir: Checking for Gemini directories",
                    {{"component", kComponent}, {"tmpDir", tmp}, {"projectDir", hash_dir}});
  // The message is read from the detail before the detail is moved into the error, and that order
  // must stay.
  auto fail = [&](GeminiPathError detail) -> quirn::Result<std::string> {
    quirn::Error error(ErrGeminiPathMissing, detail.Message);
    error.Attach(std::move(detail));
    return quirn::Fail(std::move(error));
  };
  int err = 0;
  if (!exists(tmp, &err)) {
    if (err != ENOENT) {
      return quirn::Fail(quirn::Wrapf(quirn::base::PathError("stat", tmp, err),
                                      "failed to read Gemini tmp directory {}",
                                      quirn::base::Quote(tmp)));
    }
    quirn::log::Warn("ResolveGeminiProjectDir: Gemini tmp directory not found",
                     {{"component", kComponent}, {"tmpDir", tmp}});
    return fail({"tmp_missing",
                 tmp,
                 "",
                 {},
                 fmt::format("Gemini tmp directory {} not found. Run the Gemini CLI at least once "
                             "or verify ~/.gemini exists.",
                             quirn::base::Quote(tmp))});
  }
  // Newer Gemini CLI versions name the folder and record the project in it.
  std::string dir =
      findNamedProjectDir(tmp, canonicalProjectPath(project_path.empty() ? "." : project_path));
  // Without a folder that records this project, the name derived from the project path's hash is
  // used. An empty project path was looked up as the current folder.
  if (dir.empty()) dir = hash_dir;
  if (exists(dir, &err)) {
    quirn::log::Info("ResolveGeminiProjectDir: Successfully resolved Gemini project directory",
                     {{"component", kComponent}, {"projectDir", dir}});
    return dir;
  }
  if (err != ENOENT) {
    return quirn::Fail(quirn::Wrapf(quirn::base::PathError("stat", dir, err),
                                    "failed to read Gemini project directory {}",
                                    quirn::base::Quote(dir)));
  }
  // This list only enriches the error text, so a failure to read it counts as an empty list and
  // does not hide the real problem.
  std::vector<std::string> known = ListGeminiProjectHashes().value_or(std::vector<std::string>{});
  std::string list;
  for (const std::string& name : known) list += (list.empty() ? "" : ", ") + name;
  if (list.empty()) list = "(none discovered)";
  quirn::log::Warn("ResolveGeminiProjectDir: Gemini project directory not found",
                   {{"component", kComponent}, {"projectDir", hash_dir}, {"knownHashes", list}});
  // Takes the last path component. Without a slash rfind gives npos, and npos + 1 wraps to 0, so
  // the whole string is kept.
  const std::string hash = hash_dir.substr(hash_dir.rfind('/') + 1);
  return fail({"project_missing", hash_dir, hash, known,
               fmt::format("No Gemini data found for this project (expected {}). Known project "
                           "hashes: {}. Start a Gemini CLI session in your repo to create it.",
                           quirn::base::Quote(hash_dir), list)});
}

// Returns the names of all folders directly below the tmp folder, in sorted order. The names are
// not checked for the form of a hash, so folders named in the newer way are listed too.
quirn::Result<std::vector<std::string>> ListGeminiProjectHashes() {
  QUIRN_ASSIGN_OR_RETURN(const std::string tmp, GetGeminiTmpDir());
  auto entries = listDir(tmp);
  if (!entries) {
    return quirn::Fail(quirn::Wrapf(entries.error(), "failed to read Gemini tmp directory {}",
                                    quirn::base::Quote(tmp)));
  }
  std::vector<std::string> names;
  for (const Entry& e : *entries) {
    if (e.is_dir) names.push_back(e.name);
  }
  return names;
}

// Files with the same short ID form one group, in file name order. Sub-agent files each get a
// group of their own, with an empty ShortID, placed after the main sessions. The counter `skipped`
// may be null and is only added to, so the caller must set it to zero first.
quirn::Result<std::vector<SessionFileGroup>> groupSessionFiles(const std::string& chats_dir,
                                                               int* skipped) {
  QUIRN_ASSIGN_OR_RETURN(const std::vector<Entry> entries, listDir(chats_dir));
  std::vector<SessionFileGroup> groups;
  // Maps a short ID to an index in `groups`. A pointer or reference would not do, since push_back
  // can move the groups.
  std::map<std::string, size_t> by_id;
  std::vector<SessionFileGroup> sub_agents;
  for (const Entry& entry : entries) {
    const std::string full = path::Join(chats_dir, entry.name);
    if (entry.is_dir) {
      // chats/<parent session id>/<session id>.jsonl: sub-agent chats.
      for (const Entry& inner : listDir(full).value_or(std::vector<Entry>{})) {
        // A subfolder that can't be read counts as empty. Unlike the main sessions, these files
        // need no "session-" prefix, but only .jsonl is accepted.
        if (!inner.is_dir && inner.name.ends_with(".jsonl") && isChatFileName(inner.name)) {
          sub_agents.push_back({"", {path::Join(full, inner.name)}, true});
        }
      }
      continue;
    }
    if (!entry.name.starts_with("session-") || !isChatFileName(entry.name)) continue;
    const std::string short_id = extractSessionIDFromFilename(entry.name);
    if (short_id.empty()) {
      quirn::log::Warn("FindSessions: Could not extract session ID from filename, skipping",
                       {{"component", kComponent}, {"file", entry.name}});
      if (skipped != nullptr) ++*skipped;
      continue;
    }
    // The current size is the index the new group will get. For two files of one ID, the first
    // emplace stores 0 and adds a group; the second inserts nothing, returns the stored 0, and its
    // file joins group 0.
    auto [it, added] = by_id.emplace(short_id, groups.size());
    if (added) groups.push_back({short_id, {}, false});
    groups[it->second].Files.push_back(full);
  }
  groups.insert(groups.end(), sub_agents.begin(), sub_agents.end());
  return groups;
}

// One group can yield several sessions: the merged one and those the merge left out, each returned
// as a session of its own. A sub-agent group has exactly one file and is parsed without merging.
quirn::Result<std::vector<GeminiSession>> loadSessionGroup(const SessionFileGroup& group) {
  std::vector<GeminiSession> sessions;
  if (group.SubAgent) {
    QUIRN_ASSIGN_OR_RETURN(GeminiSession session, ParseSessionFile(group.Files.front()));
    sessions.push_back(std::move(session));
    return sessions;
  }
  std::vector<GeminiSession> left_out;
  auto merged = parseAndMergeSessionFiles(group.ShortID, group.Files, &left_out);
  if (merged) sessions.push_back(std::move(*merged));
  for (GeminiSession& other : left_out) sessions.push_back(std::move(other));
  // The list can only be empty here if the merge failed, so merged.error() is valid. If the merge
  // failed but left sessions over, those are returned and the error is dropped.
  if (sessions.empty()) return quirn::Fail(merged.error());
  return sessions;
}

// Logs are an extra, so a missing or malformed logs.json gives an empty map and no error. One bad
// entry discards the whole file.
std::map<std::string, std::vector<GeminiLogEntry>> readGeminiLogs(const std::string& project_dir) {
  std::map<std::string, std::vector<GeminiLogEntry>> logs;
  const std::string file = path::Join(project_dir, "logs.json");
  quirn::log::Debug("readGeminiLogs: Attempting to read logs file",
                    {{"component", kComponent}, {"logFile", file}});
  auto text = quirn::base::ReadFile(file);
  if (!text) {
    quirn::log::Debug("readGeminiLogs: Could not read logs file",
                      {{"component", kComponent}, {"logFile", file}, {"error", text.error()}});
    return logs;
  }
  // The assign-or-return macro leaves the enclosing function on failure. Inside this lambda it
  // ends only the decoding, and the caller below can log the error and go on.
  auto decode = [&]() -> quirn::Result<std::vector<GeminiLogEntry>> {
    QUIRN_ASSIGN_OR_RETURN(const quirn::base::json::Json doc, quirn::base::json::Parse(*text));
    if (!doc.is_array()) return quirn::Failf("logs: not a list");
    std::vector<GeminiLogEntry> entries;
    for (const auto& item : doc) {
      GeminiLogEntry entry;
      // A null item is kept as an entry with default fields, whereas an item of another non-object
      // type fails the decoding.
      if (!item.is_null()) {
        if (!item.is_object()) return quirn::Failf("logs: not an object");
        quirn::base::json::RecordReader r(item);
        r.Text("sessionId", entry.SessionID);
        r.Int("messageId", entry.MessageID);
        r.Text("type", entry.Type);
        r.Text("message", entry.Message);
        r.Text("timestamp", entry.Timestamp);
        if (r.error()) return quirn::Fail(*r.error());
      }
      entries.push_back(std::move(entry));
    }
    return entries;
  };
  auto entries = decode();
  if (!entries) {
    quirn::log::Warn("readGeminiLogs: Failed to parse logs JSON",
                     {{"component", kComponent}, {"logFile", file}, {"error", entries.error()}});
    return logs;
  }
  // Sorting by session and then message number lets the loop below append each session's entries
  // in message order. The stable sort keeps file order among equal numbers.
  std::stable_sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) {
    return a.SessionID != b.SessionID ? a.SessionID < b.SessionID : a.MessageID < b.MessageID;
  });
  for (GeminiLogEntry& entry : *entries) logs[entry.SessionID].push_back(std::move(entry));
  quirn::log::Info("readGeminiLogs: Successfully loaded logs", {{"component", kComponent},
                                                                {"logFile", file},
                                                                {"totalEntries", entries->size()},
                                                                {"sessionsWithLogs", logs.size()}});
  return logs;
}

// Drops the leading run of warm-up prompts and stops at the first message that is a real prompt or
// not from the user. From "/help", "git status", "Fix it" only "Fix it" remains, but a "/help"
// after an agent message is kept.
std::vector<GeminiMessage> trimWarmupMessages(std::vector<GeminiMessage> messages) {
  size_t stop = 0;
  while (stop < messages.size() && messages[stop].Type == "user" && isWarmup(messages[stop]))
    ++stop;
  // If every message is warm-up, all are kept, so trimming never empties a session.
  if (stop == messages.size()) return messages;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(stop));
  return messages;
}

// Sorting has to come before trimming, since trimming looks only at the start of the list.
// Timestamps are compared as text, which matches time order as long as they share one ISO 8601
// format and zone; equal ones keep their order.
void normalizeGeminiSession(GeminiSession& session) {
  if (session.Messages.empty()) return;
  std::stable_sort(
      session.Messages.begin(), session.Messages.end(),
      [](const GeminiMessage& a, const GeminiMessage& b) { return a.Timestamp < b.Timestamp; });
  session.Messages = trimWarmupMessages(std::move(session.Messages));
}

quirn::Result<std::vector<GeminiSession>> FindSessions(const std::string& project_dir) {
  const std::string chats = path::Join(project_dir, "chats");
  quirn::log::Debug("FindSessions: Scanning chats directory",
                    {{"component", kComponent}, {"projectDir", project_dir}, {"chatsDir", chats}});
  int err = 0;
  // Only ENOENT means that there are no sessions. With another error the code goes on to listDir,
  // whose failure is then logged and returned.
  if (!exists(chats, &err) && err == ENOENT) {
    quirn::log::Debug("FindSessions: Chats directory does not exist",
                      {{"component", kComponent}, {"chatsDir", chats}});
    return std::vector<GeminiSession>{};
  }
  // This first listing serves the error report and the counts in the log. groupSessionFiles reads
  // the folder again for itself.
  auto entries = listDir(chats);
  if (!entries) {
    quirn::log::Error("FindSessions: Failed to read chats directory",
                      {{"component", kComponent}, {"chatsDir", chats}, {"error", entries.error()}});
    return quirn::Fail(quirn::Wrap(entries.error(), "failed to read chats directory"));
  }
  quirn::log::Debug(
      "FindSessions: Found entries in chats directory",
      {{"component", kComponent}, {"chatsDir", chats}, {"entryCount", entries->size()}});
  auto logs = readGeminiLogs(project_dir);
  if (!logs.empty()) {
    quirn::log::Debug("FindSessions: Loaded logs for sessions",
                      {{"component", kComponent}, {"sessionCount", logs.size()}});
  }
  int skipped = 0;
  auto groups = groupSessionFiles(chats, &skipped);
  if (!groups) return quirn::Fail(quirn::Wrap(groups.error(), "failed to read chats directory"));
  quirn::log::Debug(
      "FindSessions: Grouped session files",
      {{"component", kComponent}, {"uniqueSessions", groups->size()}, {"skippedFiles", skipped}});
  std::vector<GeminiSession> sessions;
  int failures = 0;
  for (const SessionFileGroup& group : *groups) {
    auto loaded = loadSessionGroup(group);
    // A group that fails costs only its own sessions. It is counted for the closing log line, and
    // the scan goes on.
    if (!loaded) {
      quirn::log::Warn("FindSessions: Failed to parse/merge session files, skipping",
                       {{"component", kComponent},
                        {"shortID", group.ShortID},
                        {"fileCount", group.Files.size()},
                        {"error", loaded.error()}});
      ++failures;
      continue;
    }
    for (GeminiSession& session : *loaded) {
      if (auto it = logs.find(session.ID); it != logs.end()) {
        // The entries are copied, not moved, because more than one loaded session can carry the
        // same ID and each is to get them.
        session.Logs = it->second;
        quirn::log::Debug("FindSessions: Attached logs to merged session",
                          {{"component", kComponent},
                           {"sessionId", session.ID},
                           {"logCount", session.Logs.size()}});
      }
      normalizeGeminiSession(session);
      sessions.push_back(std::move(session));
    }
  }
  // Newest first by LastUpdated, again compared as text. Sessions with equal values keep the order
  // of their groups.
  std::stable_sort(
      sessions.begin(), sessions.end(),
      [](const GeminiSession& a, const GeminiSession& b) { return a.LastUpdated > b.LastUpdated; });
  quirn::log::Info("FindSessions: Completed scan",
                   {{"component", kComponent},
                    {"projectDir", project_dir},
                    {"sessionsFound", sessions.size()},
                    {"totalFiles", static_cast<int64_t>(entries->size()) - skipped},
                    {"parseFailures", failures}});
  return sessions;
}

}  // namespace tarnwick::geminicli
