/*
 * Reads, writes, removes, inspects and hashes single files under a root folder, and clears empty
 * folders and leftover temporary files there. The single-file operations first pass the path
 * through CheckWorkspacePath, then OpenFolder walks to the parent folder, and the last step names
 * the file relative to that descriptor, so swapping a parent for a link meanwhile cannot redirect
 * it. Writes fill a temporary sibling and rename it over the target. An optional announcer hears
 * of a target before it is replaced or removed. A missing file is an ordinary result for reads and
 * removals, not an error.
 */
#include "pkg/treefs/workspace_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"

namespace quirn::treefs {
namespace {

// Splits at slashes and drops empty parts: "a//b/" gives "a" and "b", while "." and ".." come
// through as they are. The views point into `path`, which must outlive them.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// An OS error with the kinds the callers tell apart.
Error FsError(std::string_view op, const std::string& path, int errnum) {
  // The message is kept and only the kind is replaced. A link opened with O_NOFOLLOW fails with
  // ELOOP, or with ENOTDIR when O_DIRECTORY is set too, so both map to ErrNotAFolder.
  Error e = base::PathError(op, path, errnum);
  if (errnum == ENOTDIR || errnum == ELOOP) return Error(ErrNotAFolder, e.message());
  if (errnum == EISDIR) return Error(ErrIsAFolder, e.message());
  return e;
}

// "a/b/c.txt" gives "a/b". A bare "c.txt" gives the empty string, which OpenFolder takes as the
// root itself.
std::string DirPart(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string BasePart(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder <root>/<dir> opened component by component, no link followed;
// missing folders are made (0755) when `create` is set. ErrNotExist when one
// is missing and not made.
Result<base::UniqueFd> OpenFolder(const std::string& root, const std::string& dir, bool create) {
  // The root is opened without O_NOFOLLOW, so it may itself be a link; the rule against links
  // starts with the components below it.
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(FsError("open", root, errno));
  std::string walked = root;
  for (std::string_view part : Components(dir)) {
    const std::string name(part);
    walked = base::path::Join(walked, name);
    int next = ::openat(fd.get(), name.c_str(), kDirFlags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means another process made the folder between the two calls. The second open
      // applies the same flags, so a link that appeared there is still refused.
      if (::mkdirat(fd.get(), name.c_str(), kWorkspaceDirMode) != 0 && errno != EEXIST) {
        return Fail(FsError("mkdir", walked, errno));
      }
      next = ::openat(fd.get(), name.c_str(), kDirFlags);
    }
    if (next < 0) return Fail(FsError("open", walked, errno));
    fd.Reset(next);
  }
  return fd;
}

}  // namespace

// Returns the cleaned relative path, which callers use from then on in place of their input.
Result<std::string> CheckWorkspacePath(std::string_view relative_path) {
  auto refuse = [&] {
    return Fail(
        Error(ErrUnsafeWorkspacePath, "refusing unsafe path " + base::Quote(relative_path)));
  };
  if (relative_path.empty() || relative_path.front() == '/') return refuse();
  // This looks at the raw path, because cleaning can fold ".." away: "a/../b" is refused although
  // it would end up inside the root.
  for (std::string_view part : Components(relative_path)) {
    if (part == "..") return refuse();
  }
  std::string cleaned = base::path::Clean(relative_path);
  // A path such as "./." names the root itself, not a file in it. Past this line there is a first
  // component for front() to return.
  if (cleaned == "." || cleaned.empty()) return refuse();
  // Only the top-level .git and .quirn are reserved. The comparison uses the cleaned path, so a
  // leading "./" does not hide them.
  std::string_view first = Components(cleaned).front();
  if (first == ".git" || first == ".quirn") return refuse();
  return cleaned;
}

// Replaces the file as a whole: readers of the target see the old content or the new, not a
// half-written mix, because the rename is the single step that changes it. `replace_context`
// labels an error of that rename; `durable` adds the flushes to disk.
Status WriteWorkspaceFileBeneath(const std::string& root, std::string_view relative,
                                 std::string_view content, WriteAnnouncer* skip,
                                 std::string_view replace_context, bool durable) {
  QUIRN_ASSIGN_OR_RETURN(std::string rel, CheckWorkspacePath(relative));
  const std::string target = base::path::Join(root, rel);
  const std::string temp = target + std::string(kWorkspaceTempSuffix);
  const std::string name = BasePart(rel);
  const std::string temp_name = name + std::string(kWorkspaceTempSuffix);

  auto folder = OpenFolder(root, DirPart(rel), true);
  if (!folder) return Fail(Wrap(folder.error(), "ensure directory"));
  // A borrowed descriptor: `folder` owns it and has to stay alive until the last call that uses
  // `dir`.
  const int dir = folder->get();

  if (skip) skip->Add(target, content);
  mode_t mode = kWorkspaceFileMode;
  struct stat st {};
  // An existing regular file passes on its permission bits, so an executable script stays
  // executable. A link is not followed for its mode; the rename later replaces the link itself,
  // and the new file gets the default mode.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  if (skip) skip->Add(temp, content);

  // For failures after this call has created the temporary file. The earlier exits only take back
  // the announcement, since no file of this call exists yet.
  auto withdraw = [&] {
    (void)::unlinkat(dir, temp_name.c_str(), 0);
    if (skip) skip->Remove(temp);
  };
  // A leftover temporary file is replaced, but only a regular file of ours:
  // a link, folder or pipe under that name is refused, and a hard link is
  // unlinked rather than written through.
  if (::fstatat(dir, temp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      if (skip) skip->Remove(temp);
      return Fail(Wrap(Error(ErrNotAFolder, temp + ": not a regular file"), "write temp file"));
    }
    if (::unlinkat(dir, temp_name.c_str(), 0) != 0) {
      if (skip) skip->Remove(temp);
      return Fail(Wrap(FsError("remove", temp, errno), "write temp file"));
    }
  }
  // O_EXCL makes the open fail if the name has reappeared since the check above, so content goes
  // only into a file created here.
  base::UniqueFd out(
      ::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) {
    // The error is built before Remove runs, as that call may change errno.
    Error err = FsError("open", temp, errno);
    if (skip) skip->Remove(temp);
    return Fail(Wrap(err, "write temp file"));
  }
  // The umask must not change the mode the file keeps.
  Status written =
      ::fchmod(out.get(), mode) == 0 ? Status() : Status(Fail(FsError("chmod", temp, errno)));
  if (written) written = base::WriteFull(out.get(), content, temp);
  // The data is flushed before the rename; otherwise a crash could leave the new name pointing at
  // content that had not reached the disk.
  if (written && durable && ::fsync(out.get()) != 0) written = Fail(FsError("sync", temp, errno));
  // Release gives up ownership first, so the descriptor is not closed a second time. The result
  // counts because some file systems report a failed write only at close.
  if (written && ::close(out.Release()) != 0) written = Fail(FsError("close", temp, errno));
  if (!written) {
    withdraw();
    return Fail(Wrap(written.error(), "write temp file"));
  }
  // Both names are in the same folder, so the rename stays within one file system. If the target
  // is a folder, this fails, the temporary file is withdrawn and the caller gets ErrIsAFolder.
  if (::renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0) {
    Error err = FsError("rename", temp, errno);
    withdraw();
    return Fail(Wrap(err, replace_context));
  }
  if (skip) skip->Remove(temp);
  // The new name itself survives a crash only once the folder is flushed.
  if (durable) (void)::fsync(dir);
  return Ok();
}

// True means a file was removed, false that there was none, including when a parent folder is
// missing or the file vanishes between the check and the unlink. A link is removed itself, not
// what it points to.
Result<bool> RemoveWorkspaceFileBeneath(const std::string& root, std::string_view relative,
                                        WriteAnnouncer* skip) {
  QUIRN_ASSIGN_OR_RETURN(std::string rel, CheckWorkspacePath(relative));
  const std::string target = base::path::Join(root, rel);
  const std::string name = BasePart(rel);
  if (skip) skip->AddPath(target);
  auto folder = OpenFolder(root, DirPart(rel), false);
  if (!folder) {
    if (folder.error().Is(base::ErrNotExist)) return false;
    return Fail(folder.error());
  }
  struct stat st {};
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return Fail(FsError("stat", target, errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail(FsError("remove", target, EISDIR));
  if (::unlinkat(folder->get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return Fail(FsError("remove", target, errno));
  }
  return true;
}

// Climbs from the file's folder towards the root and stops at the first folder still in use. For
// "a/b/c.txt" it tries "a/b", then "a", then ends on the empty string, so the root stays.
Status CleanupEmptyParentsBeneath(const std::string& root, std::string_view relative,
                                  WriteAnnouncer* skip) {
  std::string dir = DirPart(base::path::Clean(relative));
  while (!dir.empty() && dir != "." && dir != "/") {
    const std::string absolute = base::path::Join(root, dir);
    auto parent = OpenFolder(root, DirPart(dir), false);
    if (!parent) {
      if (parent.error().Is(base::ErrNotExist)) return Ok();
      return Fail(Wrap(parent.error(), "read dir"));
    }
    const std::string name = BasePart(dir);
    int fd = ::openat(parent->get(), name.c_str(), kDirFlags);
    if (fd < 0) {
      if (errno == ENOENT) return Ok();
      return Fail(Wrap(FsError("open", absolute, errno), "read dir"));
    }
    // On success the listing owns `fd` and closedir closes it; on failure it still has to be
    // closed here.
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      Error err = FsError("open", absolute, errno);
      ::close(fd);
      return Fail(Wrap(err, "read dir"));
    }
    bool empty = true;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared first and saved before closedir can change it.
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
      std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      empty = false;
      break;
    }
    int read_errno = errno;
    ::closedir(listing);
    if (empty && read_errno != 0)
      return Fail(Wrap(FsError("readdir", absolute, read_errno), "read dir"));
    if (!empty) return Ok();
    if (skip) skip->AddPath(absolute);
    if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0) {
      // Something arrived in the meantime: the folder is in use again.
      if (errno == ENOTEMPTY || errno == EEXIST) return Ok();
      // ENOENT means someone else removed the folder already, so the climb goes on with its
      // parent.
      if (errno != ENOENT) return Fail(Wrap(FsError("remove", absolute, errno), "remove dir"));
    }
    dir = DirPart(dir);
  }
  return Ok();
}

// An empty optional means the file or one of its folders is missing; an empty file gives an empty
// string instead.
Result<std::optional<std::string>> ReadWorkspaceFileBeneath(const std::string& root,
                                                            std::string_view relative) {
  QUIRN_ASSIGN_OR_RETURN(std::string rel, CheckWorkspacePath(relative));
  const std::string target = base::path::Join(root, rel);
  auto folder = OpenFolder(root, DirPart(rel), false);
  if (!folder) {
    if (folder.error().Is(base::ErrNotExist)) return std::optional<std::string>();
    return Fail(folder.error());
  }
  const std::string name = BasePart(rel);
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer. The type check then uses
  // the open descriptor, so it judges the very file that will be read.
  base::UniqueFd fd(
      ::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(FsError("open", target, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(FsError("stat", target, errno));
  // Anything but a regular file gets the folder kind here, pipes and devices included. A link does
  // not come this far: its open fails with ELOOP.
  if (!S_ISREG(st.st_mode)) return Fail(FsError("read", target, EISDIR));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FsError("read", target, errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

// Describes what is at the path without opening it. If the path or a parent is missing, the entry
// comes back as constructed, and that is not an error.
Result<TreeEntry> InspectWorkspacePath(const std::string& root, std::string_view relative) {
  QUIRN_ASSIGN_OR_RETURN(std::string rel, CheckWorkspacePath(relative));
  TreeEntry entry;
  auto folder = OpenFolder(root, DirPart(rel), false);
  if (!folder) {
    if (folder.error().Is(base::ErrNotExist)) return entry;
    // OpenFolder gives this kind for a link among the parents, and also for a regular file
    // standing where a folder is needed.
    if (folder.error().Is(ErrNotAFolder)) {
      entry.kind = TreeEntry::Kind::kUnderLink;
      return entry;
    }
    return Fail(folder.error());
  }
  struct stat st {};
  if (::fstatat(folder->get(), BasePart(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return entry;
    return Fail(FsError("stat", base::path::Join(root, rel), errno));
  }
  entry.size = static_cast<int64_t>(st.st_size);
  entry.links = static_cast<uint64_t>(st.st_nlink);
  entry.mode = st.st_mode & 07777;
  // Whole microseconds, the rest cut off: 1 s and 500000999 ns become 1500000.
  entry.mtime_micros = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 +
                       static_cast<int64_t>(st.st_mtim.tv_nsec) / 1000;
  if (S_ISREG(st.st_mode)) {
    entry.kind = TreeEntry::Kind::kFile;
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = TreeEntry::Kind::kLink;
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = TreeEntry::Kind::kFolder;
  } else {
    entry.kind = TreeEntry::Kind::kOther;
  }
  return entry;
}

// SHA-256 of the content in hex, read in 64 KiB pieces so a large file is not held in memory.
// Missing files and other file types are treated as in ReadWorkspaceFileBeneath.
Result<std::optional<std::string>> HashWorkspaceFileBeneath(const std::string& root,
                                                            std::string_view relative) {
  QUIRN_ASSIGN_OR_RETURN(std::string rel, CheckWorkspacePath(relative));
  const std::string target = base::path::Join(root, rel);
  auto folder = OpenFolder(root, DirPart(rel), false);
  if (!folder) {
    if (folder.error().Is(base::ErrNotExist)) return std::optional<std::string>();
    return Fail(folder.error());
  }
  base::UniqueFd fd(::openat(folder->get(), BasePart(rel).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(FsError("open", target, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(FsError("stat", target, errno));
  if (!S_ISREG(st.st_mode)) return Fail(FsError("read", target, EISDIR));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error("hash " + target + ": digest unavailable"));
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FsError("read", target, errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buffer.data(), static_cast<size_t>(n)) != 1) {
      return Fail(Error("hash " + target + ": digest failed"));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) {
    return Fail(Error("hash " + target + ": digest failed"));
  }
  return std::optional<std::string>(
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length)));
}

// The marker may stand anywhere in the name, not just at its end. SweepTempFiles deletes regular
// files on this answer alone, so widening the match widens what is deleted.
bool IsWorkspaceTempName(std::string_view name) {
  return name.find(kWorkspaceTempSuffix) != std::string_view::npos ||
         name.find(".ambrel-tmp") != std::string_view::npos;
}

namespace {

// Removes the temporary files in the open folder `fd` (at `rel`, relative to
// the root) and below it.
void SweepTempFiles(int fd, const std::string& root, const std::string& rel,
                    const std::function<bool(const std::string&)>& skip_dir,
                    std::vector<std::string>& removed, int depth) {
  // A tree deeper than this is not ours to walk.
  if (depth > 256) return;
  // closedir closes the descriptor it was given, while `fd` is still needed for the calls below
  // and belongs to the caller, so the listing works on a duplicate.
  int listing_fd = ::dup(fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  // The names are gathered before anything is deleted, so removals cannot disturb the listing;
  // sorting gives the result a stable order.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // The sweep is best effort: an entry that cannot be examined, opened or removed is passed
    // over, and only files really removed are reported.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (rel.empty() && (name == ".git" || name == ".quirn")) continue;
      if (skip_dir && skip_dir(base::path::Join(root, child))) continue;
      base::UniqueFd sub(::openat(fd, name.c_str(), kDirFlags));
      if (sub.get() < 0) continue;
      SweepTempFiles(sub.get(), root, child, skip_dir, removed, depth + 1);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !IsWorkspaceTempName(name)) continue;
    if (::unlinkat(fd, name.c_str(), 0) == 0) removed.push_back(child);
  }
}

}  // namespace

// Returns the removed paths relative to the root, or nothing if the root cannot be opened.
// `skip_dir` receives a folder's path joined to the root and returns true to leave that folder
// out; it may be empty.
std::vector<std::string> RemoveLeftoverTempFiles(
    const std::string& root, const std::function<bool(const std::string&)>& skip_dir) {
  std::vector<std::string> removed;
  base::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return removed;
  SweepTempFiles(top.get(), root, "", skip_dir, removed, 0);
  // Backups are written through temporary names too.
  base::UniqueFd backups(::openat(top.get(), ".quirn/backups", kDirFlags));
  if (backups.get() >= 0) {
    std::vector<std::string> inside;
    // The first sweep passes over .quirn, hence this second one. Starting at depth 255 keeps it
    // shallow: the backups folder runs at 255, its direct subfolders at 256, and anything deeper
    // returns at once.
    SweepTempFiles(backups.get(), root, ".quirn/backups", nullptr, inside, 255);
    removed.insert(removed.end(), inside.begin(), inside.end());
  }
  return removed;
}

}  // namespace quirn::treefs
