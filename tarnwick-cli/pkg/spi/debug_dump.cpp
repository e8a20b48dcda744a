/*
 * Builds the folder path of one session's dump, empties that folder and writes JSON records into
 * it. GetDebugDir puts a session id into a path only after IsSafeSessionID accepts it, while the
 * other functions use the path they are given without checking it. WriteDebugRawJSON goes through
 * writeJSONToDebugDir, which creates the folder, encodes the record and writes it, in that order,
 * and turns a failed Status into a log entry.
 */
#include "tarnwick-cli/pkg/spi/debug_dump.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/log/log.h"

namespace tarnwick::spi {
namespace {

constexpr std::string_view kComponent = "spi";

// Lets unique_ptr close the stream on each way out of the function. unique_ptr skips its deleter
// for null, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Spelled-out ASCII ranges do not depend on the locale, and the bytes of a UTF-8 letter such as
// "ä" fall outside them.
bool IsSafeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool IsSafeSessionID(std::string_view session_id) {
  // The character loop would accept these three: an empty id has nothing to fail on, and dots are
  // allowed. A name like "a..b" still passes, since without a slash it is one plain folder name.
  if (session_id.empty() || session_id == "." || session_id == "..") return false;
  for (const char c : session_id) {
    if (!IsSafeChar(c)) return false;
  }
  return true;
}

quirn::Result<std::string> GetDebugDir(std::string_view project_root, std::string_view session_id) {
  if (!IsSafeSessionID(session_id)) {
    return quirn::Failf("invalid debug session id {}", quirn::base::Quote(session_id));
  }
  std::string dir(project_root);
  // "/p" and "/p/" give the same path, and an empty root gives a relative one, not one starting at
  // "/".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += ".tarnwick/debug/";
  dir += session_id;
  return dir;
}

quirn::Status CleanDebugDirectory(const std::string& dir, std::string_view session_id) {
  std::unique_ptr<DIR, DirCloser> folder(opendir(dir.c_str()));
  if (!folder) {
    if (errno == ENOENT) return quirn::Ok();
    return quirn::Failf("failed to read debug directory for UUID {}: {}", session_id,
                        quirn::base::PathError("open", dir, errno).message());
  }
  while (const dirent* entry = readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat info {};
    // lstat does not follow links, so a link to a folder is unlinked itself and its target stays.
    // If lstat fails, unlink is still tried and its error is the one logged.
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // ENOENT means the entry vanished after it was listed, which is the wanted outcome.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      const quirn::Error err = quirn::base::PathError("remove", path, errno);
      quirn::log::Warn(
          "Failed to remove file",
          {{"component", kComponent}, {"path", path}, {"uuid", session_id}, {"error", err}});
    }
  }
  return quirn::Ok();
}

quirn::Status MakeDebugDir(const std::string& dir) { return quirn::base::MakeDirs(dir, 0755); }

std::string EncodeDebugJSON(const nlohmann::json& value) {
  return quirn::base::json::EncodeIndent(value, "  ");
}

std::string EncodeDebugJSON(const nlohmann::ordered_json& value) {
  return quirn::base::json::EncodeIndent(value, "  ");
}

quirn::Status WriteDebugFile(const std::string& path, std::string_view text) {
  return quirn::base::WriteFileAtomic(path, text, 0644);
}

void writeJSONToDebugDir(const std::string& dir, const std::string& filename,
                         const nlohmann::json& record, std::string_view log_prefix) {
  // Done for each record, so a caller need not create the folder first.
  if (quirn::Status made = MakeDebugDir(dir); !made) {
    quirn::log::Error("Failed to create debug directory",
                      {{"component", kComponent}, {"directory", dir}, {"error", made.error()}});
    return;
  }
  // Encoding of a parsed record cannot fail: invalid UTF-8 is replaced.
  const std::string text = EncodeDebugJSON(record);
  const std::string path = dir + "/" + filename;
  if (quirn::Status written = WriteDebugFile(path, text); !written) {
    quirn::log::Error("Failed to write JSON file", {{"component", kComponent},
                                                    {"logPrefix", log_prefix},
                                                    {"path", path},
                                                    {"error", written.error()}});
    return;
  }
  quirn::log::Debug("Debug JSON written",
                    {{"component", kComponent}, {"logPrefix", log_prefix}, {"path", path}});
}

void WriteDebugRawJSON(const std::string& dir, const std::string& filename,
                       const nlohmann::json& record) {
  writeJSONToDebugDir(dir, filename, record, "Debug raw");
}

}  // namespace tarnwick::spi
