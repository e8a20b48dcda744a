// Files: atomic writes, whole-file reads, directories, and OS errors in the
// "<op> <path>: <reason>" form.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::base {

// Kinds attached to OS errors so callers can test the condition with Is.
inline const ErrorKind ErrNotExist{"file does not exist"};
inline const ErrorKind ErrExist{"file already exists"};
inline const ErrorKind ErrPermission{"permission denied"};

// The text of an errno value as the OS prints it, first letter lower-case:
// "no such file or directory".
std::string ErrnoText(int errnum);

// "<op> <path>: <errno text>", of kind ErrNotExist, ErrExist or ErrPermission
// when errnum is ENOENT, EEXIST or EACCES/EPERM.
Error PathError(std::string_view op, std::string_view path, int errnum);
// "<op>: <errno text>", with the same kinds.
Error SysError(std::string_view op, int errnum);

// Owns a file descriptor: closes it when destroyed unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  // Gives up ownership and returns the descriptor.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. Errors read
// "write <name>: <reason>", or "write: <reason>" when `name` is empty.
Status WriteFull(int fd, std::string_view bytes, std::string_view name = {});

// The steps of WriteFileAtomic, for callers that word their own errors.
enum class AtomicWriteStep {
  kCreate,   // making the temporary file and setting its mode
  kWrite,    // writing and syncing it
  kClose,    // closing it
  kRename,   // renaming it over the target
  kSyncDir,  // syncing the folder after the rename
};

struct AtomicWriteOptions {
  // The temporary file's name inside the target's folder, before six random
  // characters; empty: ".<target name>.tmp-". Callers that sweep up leftover
  // temporary files choose a prefix they can recognise.
  std::string temp_prefix;
  // Syncs the folder after the rename, so that the new name survives a crash.
  bool sync_dir = true;
  // When set and the write fails, receives the step that failed.
  AtomicWriteStep* failed_step = nullptr;
};

// Replaces `path` with `bytes` so that readers see the old or the new content,
// never a mix: writes a temporary file beside the target, syncs it, renames it
// over the target and syncs the folder. The new file gets exactly `mode`
// (the umask does not apply). On failure the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       const AtomicWriteOptions& options);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// What an open file holds from its offset to its end; `size_hint` bytes are
// reserved first, and errors name `path`.
Result<std::string> ReadToEnd(int fd, size_t size_hint, const std::string& path);

// The whole content of a regular file, for files of the working tree: the
// open never waits (a FIFO or a device in the tree would hold the reader for
// good) and anything but a regular file is refused with ErrNotRegular; a
// link is followed.
inline const ErrorKind ErrNotRegular{"not a regular file"};
Result<std::string> ReadRegularFile(const std::string& path);

// Makes `path` a file only its owner may read and write: created empty with
// mode 0600 when missing, the group and other bits taken off when not. For
// databases, whose log and index files SQLite creates with the mode of the
// database file.
Status EnsurePrivateFile(const std::string& path);

// Makes `path` and any missing parents, the last one a folder only its owner
// may enter (0700); an existing one loses its group and other bits.
Status EnsurePrivateDir(const std::string& path);

// True when `path` names something that exists (symbolic links followed).
bool FileExists(const std::string& path);

// Creates `path` and any missing parents with `mode` (less the umask). An
// existing folder is fine; an existing non-folder is an error.
Status MakeDirs(const std::string& path, mode_t mode);

// Creates a new folder with a unique name starting with `prefix` inside `dir`
// (the system's temporary folder when empty) and returns its path.
Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix);

// Removes `path` and everything under it. A missing path is not an error.
Status RemoveAll(const std::string& path);

// The user's home folder: $HOME, or the account record when $HOME is unset.
Result<std::string> HomeDir();

}  // namespace quirn::base
