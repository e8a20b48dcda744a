/*
 * Wraps POSIX file calls so that failures come back as Error values naming the operation, usually
 * the path, and a testable kind. PathError and SysError turn errno into text and kind, and the
 * other functions return their results through Status or Result. Reads share ReadToEnd, while
 * atomic writes go through a temporary file, WriteFull, a sync and a rename. Since later calls can
 * overwrite errno, it is passed on or saved right after the call that failed.
 */
#include "pkg/base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace quirn::base {
namespace {

// Null means the errno has no kind here; KindedError then builds an error with the message alone.
const ErrorKind* KindOf(int errnum) {
  switch (errnum) {
    case ENOENT:
      return &ErrNotExist;
    case EEXIST:
      return &ErrExist;
    case EACCES:
    case EPERM:
      return &ErrPermission;
    default:
      return nullptr;
  }
}

Error KindedError(int errnum, std::string message) {
  const ErrorKind* kind = KindOf(errnum);
  if (kind == nullptr) return Error(std::move(message));
  return Error(*kind, std::move(message));
}

// "a.txt" gives ".", "/a" gives "/" and "/x/a" gives "/x", so the result can always be opened as a
// folder name or joined with one.
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Syncing a file does not by itself make its folder entry durable, so the folder needs its own
// fsync after a rename.
Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  UniqueFd closer(fd);
  // Some file systems cannot sync a folder; the rename has happened anyway.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return Fail(PathError("sync", dir, errno));
  }
  return Ok();
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buffer[256];
  // This uses the GNU strerror_r, which returns the text and may leave buffer untouched, so the
  // returned pointer must be used.
  std::string text = ::strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return KindedError(errnum, fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

Error SysError(std::string_view op, int errnum) {
  return KindedError(errnum, fmt::format("{}: {}", op, ErrnoText(errnum)));
}

// A negative descriptor means none is held, so the destructor's Reset() does nothing after a
// Release().
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status WriteFull(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(name.empty() ? SysError("write", errno) : PathError("write", name, errno));
    }
    // A short write only advances the view: if 4 of 10 bytes were taken, the next pass offers the
    // remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  return WriteFileAtomic(path, bytes, mode, AtomicWriteOptions{});
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       const AtomicWriteOptions& options) {
  const std::string dir = DirOf(path);
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // For "/x/a" the default template is "/x/.a.tmp-XXXXXX", and mkostemp replaces the X's in place.
  std::string temp =
      dir + "/" +
      (options.temp_prefix.empty() ? "." + BaseOf(path) + ".tmp-" : options.temp_prefix) + "XXXXXX";
  auto fail_at = [&](AtomicWriteStep step, Error e) -> Status {
    if (options.failed_step != nullptr) *options.failed_step = step;
    return Fail(std::move(e));
  };
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail_at(AtomicWriteStep::kCreate, PathError("open", path, errno));

  // For failures while the temporary file exists. The caller builds the Error argument first, so
  // close and unlink cannot disturb the errno it reports.
  auto cleanup = [&](AtomicWriteStep step, Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail_at(step, std::move(e));
  };

  // fchmod sets the mode exactly; creation modes are reduced by the umask.
  if (::fchmod(fd, mode) != 0) {
    return cleanup(AtomicWriteStep::kCreate, PathError("chmod", temp, errno));
  }
  if (auto st = WriteFull(fd, bytes, temp); !st) {
    return cleanup(AtomicWriteStep::kWrite, st.error());
  }
  // The data must reach storage before the rename; otherwise a crash could leave the target's name
  // on incomplete content.
  if (::fsync(fd) != 0) return cleanup(AtomicWriteStep::kWrite, PathError("sync", temp, errno));
  // Clearing fd first keeps cleanup from closing the same number twice, which could by then belong
  // to another file.
  int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) {
    return cleanup(AtomicWriteStep::kClose, PathError("close", temp, errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    return cleanup(
        AtomicWriteStep::kRename,
        KindedError(saved, fmt::format("rename {} {}: {}", temp, path, ErrnoText(saved))));
  }
  if (!options.sync_dir) return Ok();
  // The target already has its new content at this point, so a failure here reports doubtful
  // durability, not an unchanged file, and there is no temporary file to remove.
  if (auto synced = SyncDir(dir); !synced) {
    return fail_at(AtomicWriteStep::kSyncDir, synced.error());
  }
  return Ok();
}

// Reads until read returns 0, so size_hint only saves reallocations and a file that is longer or
// shorter than the hint is still read to its end.
Result<std::string> ReadToEnd(int fd, size_t size_hint, const std::string& path) {
  std::string content;
  content.reserve(size_hint);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  UniqueFd closer(fd);

  struct stat st {};
  // A failed fstat is not an error here, as the size is only a hint; pipes and files reporting
  // size 0 are read with no reservation.
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  return ReadToEnd(fd, sized ? static_cast<size_t>(st.st_size) : 0, path);
}

Result<std::string> ReadRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(PathError("open", path, errno));
  UniqueFd closer(fd);
  struct stat st {};
  // The check is made on the open descriptor, so the file examined is the one that gets read, even
  // if the path is renamed meanwhile.
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(ErrNotRegular, fmt::format("read {}: not a regular file", path)));
  }
  return ReadToEnd(fd, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, path);
}

Status EnsurePrivateFile(const std::string& path) {
  // O_EXCL separates the two cases: a new file starts out with no group or other bits, and an
  // existing one fails with EEXIST and goes on to the mode check.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Ok();
  }
  if (errno != EEXIST) return Fail(PathError("create", path, errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  // Mode 0644 has 044 under the mask and becomes 0600; a file already at 0600 or 0400 is left
  // alone.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return Fail(PathError("chmod", path, errno));
  }
  return Ok();
}

Status EnsurePrivateDir(const std::string& path) {
  // Missing parents are created with 0700 too, but existing parents keep their mode; only the last
  // folder is tightened below.
  QUIRN_RETURN_IF_ERROR(MakeDirs(path, 0700));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return Fail(PathError("chmod", path, errno));
  }
  return Ok();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Recurses up to the nearest existing folder and creates the rest on the way back. With only "/a"
// present, "/a/b/c" first makes "/a/b" and then "/a/b/c".
Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Without trimming, the parent of "/a/b/" would come out as "/a/b", the folder itself.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    QUIRN_RETURN_IF_ERROR(MakeDirs(trimmed.substr(0, slash), mode));
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    // The stat below may change errno, and the error must give the reason mkdir failed.
    int saved = errno;
    // Someone else may have created it meanwhile.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, saved));
  }
  return Ok();
}

Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  std::string parent = dir;
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  // mkdtemp fills in the X's in place, so after success pattern is the path of the new folder.
  std::string pattern = fmt::format("{}/{}XXXXXX", parent, prefix);
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(PathError("mkdirtemp", fmt::format("{}/{}*", parent, prefix), errno));
  }
  return pattern;
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(PathError("remove", path, ec.value()));
  }
  return Ok();
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);

  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggested size, hence the fallback.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd record {};
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns 0 with a null result when the user has no record, so both are checked. The
  // folder name points into buffer and is copied out before that is freed.
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail("$HOME is not defined");
}

}  // namespace quirn::base
