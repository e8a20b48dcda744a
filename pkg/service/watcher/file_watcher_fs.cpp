/*
 * Turns stat results and folder listings into FileInfo values, and walks a folder tree depth
 * first, showing each entry to a visitor before going into it. Both public walks share one
 * recursive function and differ in where an entry's kind comes from: lstat, or the listing itself
 * with lstat as the fallback. Links inside the tree are shown but not entered. Entries that vanish
 * during a walk are passed over, while other errors end it.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/service/watcher/file_watcher_internal.h"

namespace quirn::service::internal {
namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.mod_time = base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.mode = static_cast<uint32_t>(st.st_mode & 0777);
  return info;
}

// The kind of an entry as its folder listing gives it; none when the file
// system does not say.
std::optional<FileInfo> KindOf(unsigned char type) {
  if (type == DT_UNKNOWN) return std::nullopt;
  // Only the kind is filled in, so visitors of a kinds-only walk cannot rely on size, mod_time or
  // mode.
  FileInfo info;
  info.is_dir = type == DT_DIR;
  info.is_symlink = type == DT_LNK;
  info.is_regular = type == DT_REG;
  return info;
}

Status Walk(const std::string& dir,
            const std::function<WalkAction(const std::string&, const FileInfo&)>& visit,
            bool kinds_only) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(base::PathError("open", dir, errno));
  std::vector<std::pair<std::string, unsigned char>> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name, e->d_type);
  }
  // Saved first because closedir may change errno.
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return Fail(base::PathError("readdirent", dir, read_errno));
  // The listing is complete and its handle closed before any recursion, so a deep tree does not
  // keep one open folder per level. Sorting makes the visiting order repeatable.
  std::sort(names.begin(), names.end());

  for (const auto& [name, type] : names) {
    const std::string path = base::path::Join(dir, name);
    std::optional<FileInfo> kind = kinds_only ? KindOf(type) : std::nullopt;
    Result<FileInfo> info = kind ? Result<FileInfo>(*kind) : StatPath(path, /*follow=*/false);
    if (!info) {
      if (info.error().Is(base::ErrNotExist)) continue;
      return Fail(info.error());
    }
    // For an entry that is not a folder, kSkipDir changes nothing; its siblings are still visited.
    if (visit(path, *info) == WalkAction::kSkipDir || !info->is_dir) continue;
    if (Status st = Walk(path, visit, kinds_only); !st) {
      // A folder removed while it was being walked is passed over too.
      if (st.error().Is(base::ErrNotExist) && !base::FileExists(path)) continue;
      return st;
    }
  }
  return Ok();
}

}  // namespace

Result<FileInfo> StatPath(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Fail(base::PathError(follow ? "stat" : "lstat", path, errno));
  return InfoOf(st);
}

// Follows links: a link to a regular file counts, a dangling one does not.
bool IsRecordableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status WalkTree(const std::string& dir,
                const std::function<WalkAction(const std::string&, const FileInfo&)>& visit) {
  return Walk(dir, visit, /*kinds_only=*/false);
}

Status WalkTreeKinds(const std::string& dir,
                     const std::function<WalkAction(const std::string&, const FileInfo&)>& visit) {
  return Walk(dir, visit, /*kinds_only=*/true);
}

}  // namespace quirn::service::internal
