/*
 * Finds the session files on disk and reads the token counters stored beside them.
 * listSessionFiles resolves the root folder, lets walk gather the files below it and sorts them by
 * time; it keeps nothing between calls, so each call sees the disk as it is then.
 * readSessionSettings derives the settings path from a session path and decodes that file. Trouble
 * with a single folder, file or settings record is passed over or logged, while an unknown home
 * folder is returned as an error.
 */
#include "tarnwick-cli/pkg/providers/droidcli/store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/json_record.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace tarnwick::droidcli {
namespace {

namespace path = quirn::base::path;
constexpr std::string_view kComponent = "droidcli";

// Lets unique_ptr close the folder on every way out of walk.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

std::string baseName(const std::string& p) {
  const size_t slash = p.rfind('/');
  // A path without a slash is its own base name.
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The match is exact and looks at the last extension only: "a.jsonl" passes, "a.settings.json" and
// "a.JSONL" do not.
bool hasJsonlExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".jsonl";
}

// Walks `dir` in lexical order without following links to folders.
void walk(const std::string& dir, std::vector<sessionFile>& out) {
  std::unique_ptr<DIR, DirCloser> folder(opendir(dir.c_str()));
  // A folder that cannot be opened adds nothing; this is also how a missing sessions folder ends
  // as an empty list.
  if (!folder) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    // The name is copied, since the next readdir may overwrite the entry. Keeping "." or ".."
    // would make the walk recurse without end.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Closed before going deeper, so nested folders do not each hold a descriptor open.
  folder.reset();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string full = path::Join(dir, name);
    struct stat info {};
    // lstat describes a link itself, so a link to a folder is not entered and cannot lead the walk
    // in a circle. An entry that vanished since it was read is passed over.
    if (::lstat(full.c_str(), &info) != 0) continue;
    // Tested before the extension, so a folder named like a session file is still walked.
    if (S_ISDIR(info.st_mode)) {
      walk(full, out);
      continue;
    }
    if (!hasJsonlExtension(name)) continue;
    // Seconds are widened to 64 bits before scaling: 2 s and 5 ns give 2000000005.
    out.push_back({full,
                   static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                   name});
  }
}

}  // namespace

quirn::Result<std::string> resolveSessionsDir() {
  auto home = quirn::base::HomeDir();
  if (!home) return quirn::Fail(quirn::Wrap(home.error(), "droidcli: cannot resolve home dir"));
  return path::Join(path::Join(*home, ".factory"), "sessions");
}

quirn::Result<std::vector<sessionFile>> listSessionFiles() {
  QUIRN_ASSIGN_OR_RETURN(const std::string dir, resolveSessionsDir());
  std::vector<sessionFile> files;
  files.reserve(64);
  walk(dir, files);
  // A stable sort keeps files with equal times in walk order, so the result does not vary between
  // calls on an unchanged store.
  std::stable_sort(files.begin(), files.end(), [](const sessionFile& a, const sessionFile& b) {
    return a.ModTime > b.ModTime;
  });
  return files;
}

std::string fileStem(const std::string& p) {
  const std::string name = baseName(p);
  const size_t dot = name.rfind('.');
  // Only the last extension goes: "a.b.jsonl" gives "a.b", and a name without a dot stays whole.
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string settingsPathFromSession(const std::string& session_path) {
  const size_t slash = session_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : session_path.substr(0, slash);
  // "/s/abc.jsonl" gives "/s/abc.settings.json". For a file directly under the root the folder
  // part is empty and must become "/", or the path would turn relative.
  return path::Join(dir.empty() ? "/" : dir, fileStem(session_path) + ".settings.json");
}

std::shared_ptr<fdTokenUsage> readSessionSettings(const std::string& session_path) {
  const std::string settings = settingsPathFromSession(session_path);
  auto text = quirn::base::ReadFile(settings);
  if (!text) {
    quirn::log::Debug("droidcli: settings file not found",
                      {{"component", kComponent}, {"path", settings}});
    return nullptr;
  }
  // {"model": text, "tokenUsage": {five whole numbers}}; wrong types fail whole.
  auto decode = [](const std::string& text) -> quirn::Result<std::shared_ptr<fdTokenUsage>> {
    QUIRN_ASSIGN_OR_RETURN(const quirn::base::json::Json doc, quirn::base::json::Parse(text));
    // A document that is just null counts as having no usage, not as malformed.
    if (doc.is_null()) return std::shared_ptr<fdTokenUsage>();
    if (!doc.is_object()) return quirn::Failf("settings: not an object");
    quirn::base::json::RecordReader reader(doc);
    std::string model;
    // The model is not used further; it is read so that one of the wrong type fails the file.
    reader.Text("model", model);
    std::shared_ptr<fdTokenUsage> usage;
    // Without this member `usage` stays null, which is told apart from a decoding error below.
    if (const auto* member = reader.Member("tokenUsage")) {
      if (!member->is_object()) return quirn::Failf("tokenUsage: not an object");
      usage = std::make_shared<fdTokenUsage>();
      quirn::base::json::RecordReader counters(*member);
      counters.Int("inputTokens", usage->InputTokens);
      counters.Int("outputTokens", usage->OutputTokens);
      counters.Int("cacheCreationTokens", usage->CacheCreationTokens);
      counters.Int("cacheReadTokens", usage->CacheReadTokens);
      counters.Int("thinkingTokens", usage->ThinkingTokens);
      // The nested reader keeps its own error, so it is checked here apart from the outer one.
      if (counters.error()) return quirn::Fail(*counters.error());
    }
    if (reader.error()) return quirn::Fail(*reader.error());
    return usage;
  };
  auto usage = decode(*text);
  // There is one retry, made at once. If the second read fails, the first decoding error stays and
  // is the one logged.
  if (!usage) {
    // Droid rewrites the file in place as a session runs: a read that met it
    // half written reads it whole the next time.
    if (auto again = quirn::base::ReadFile(settings)) usage = decode(*again);
  }
  if (!usage) {
    quirn::log::Warn("droidcli: failed to parse settings file",
                     {{"component", kComponent}, {"path", settings}, {"error", usage.error()}});
    return nullptr;
  }
  // The file decoded well but holds no counters, which is worth a debug line and not a warning.
  if (!*usage) {
    quirn::log::Debug("droidcli: no token usage in settings file",
                      {{"component", kComponent}, {"path", settings}});
    return nullptr;
  }
  const fdTokenUsage& u = **usage;
  quirn::log::Debug("droidcli: loaded token usage from settings",
                    {{"component", kComponent},
                     {"path", settings},
                     {"inputTokens", u.InputTokens},
                     {"outputTokens", u.OutputTokens},
                     {"cacheCreationTokens", u.CacheCreationTokens},
                     {"cacheReadTokens", u.CacheReadTokens},
                     {"thinkingTokens", u.ThinkingTokens}});
  return *usage;
}

}  // namespace tarnwick::droidcli
