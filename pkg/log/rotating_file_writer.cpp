#include "pkg/log/rotating_file_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkg/base/files.h"

namespace quirn::log {
namespace {

constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
// The log holds prompts and paths: only its owner may read it.
constexpr mode_t kFileMode = 0600;
// Rounds of "the lock file was replaced, lock the new one" before writing
// without the lock, so a lock file that keeps vanishing cannot stall logging.
constexpr int kMaxLockAttempts = 4;

int OpenRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<int> OpenLogFile(const std::string& path) {
  int fd = OpenRetrying(path, kOpenFlags);
  if (fd < 0) return Fail(base::PathError("open", path, errno));
  return fd;
}

int OpenLockFile(const std::string& path) {
  return OpenRetrying(path, O_RDWR | O_CREAT | O_CLOEXEC);
}

// True when path names the file open as fd.
bool SameFile(int fd, const std::string& path) {
  struct stat open_st, path_st;
  return ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &path_st) == 0 &&
         open_st.st_ino == path_st.st_ino && open_st.st_dev == path_st.st_dev;
}

bool LockFile(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return Fail(base::PathError("remove", path, errno));
}

Status RenameIfExists(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return Ok();
  return Failf("rename {} {}: {}", from, to, base::ErrnoText(errno));
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string path, int64_t max_size, int max_backups, int fd)
    : path_(std::move(path)),
      lock_path_(path_ + ".lock"),
      max_size_(max_size),
      max_backups_(max_backups),
      fd_(fd) {
  struct stat st;
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Status RotatingFileWriter::OpenLocked() {
  QUIRN_ASSIGN_OR_RETURN(fd_, OpenLogFile(path_));
  return Ok();
}

void RotatingFileWriter::CloseFdLocked() {
  ::close(fd_);
  fd_ = -1;
}

// Holds the advisory lock on "<path>.lock" for the lifetime of one write.
// The lock file is never renamed, so every process locks the same file
// whatever rotation does to the live one.
class RotatingFileWriter::ProcessLock {
 public:
  explicit ProcessLock(RotatingFileWriter& w) : w_(w) {
    for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
      if (w_.lock_fd_ < 0) w_.lock_fd_ = OpenLockFile(w_.lock_path_);
      // Without a lock file (a folder we may not create in) or a working
      // flock, writes still happen; only the guard between processes is lost.
      if (w_.lock_fd_ < 0 || !LockFile(w_.lock_fd_, LOCK_EX)) return;
      if (SameFile(w_.lock_fd_, w_.lock_path_)) {
        locked_ = true;
        return;
      }
      // Someone removed the lock file; lock the one the others will use.
      ::close(w_.lock_fd_);
      w_.lock_fd_ = -1;
    }
  }
  ~ProcessLock() {
    if (locked_) LockFile(w_.lock_fd_, LOCK_UN);
  }
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  RotatingFileWriter& w_;
  bool locked_ = false;
};

Result<size_t> RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrFileClosed);
  ProcessLock process_lock(*this);
  // Another process may have rotated the file we hold (or someone removed
  // it): follow the path to the live file.
  if (fd_ >= 0 && !SameFile(fd_, path_)) CloseFdLocked();
  if (fd_ < 0) QUIRN_RETURN_IF_ERROR(OpenLocked());
  // The real size, which other processes' writes count in.
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(base::PathError("stat", path_, errno));
  size_ = st.st_size;
  const auto len = static_cast<int64_t>(data.size());
  if (size_ > 0 && size_ + len > max_size_) {
    Status rotated = RotateLocked();
    CloseFdLocked();
    if (!rotated) return Fail(rotated.error());
    QUIRN_RETURN_IF_ERROR(OpenLocked());
    size_ = 0;
  }
  QUIRN_RETURN_IF_ERROR(base::WriteFull(fd_, data, path_));
  size_ += len;
  return data.size();
}

// Called with mu_ and the process lock held, so that no other writer
// writes to the live file or rotates it meanwhile.
Status RotatingFileWriter::RotateLocked() {
  if (max_backups_ == 0) return RemoveIfExists(path_);
  auto backup = [&](int n) { return path_ + "." + std::to_string(n); };
  QUIRN_RETURN_IF_ERROR(RemoveIfExists(backup(max_backups_)));
  for (int n = max_backups_ - 1; n >= 1; --n) {
    QUIRN_RETURN_IF_ERROR(RemoveIfExists(backup(n + 1)));
    QUIRN_RETURN_IF_ERROR(RenameIfExists(backup(n), backup(n + 1)));
  }
  QUIRN_RETURN_IF_ERROR(RemoveIfExists(backup(1)));
  QUIRN_RETURN_IF_ERROR(RenameIfExists(path_, backup(1)));
  size_ = 0;
  return Ok();
}

Status RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  size_ = 0;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  if (fd_ < 0) return Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail(base::PathError("close", path_, errno));
  return Ok();
}

Result<std::shared_ptr<RotatingFileWriter>> NewRotatingFileWriter(std::string path,
                                                                  int64_t max_size,
                                                                  int max_backups) {
  if (max_size <= 0) return Fail("max size must be positive");
  if (max_backups < 0) return Fail("max backups cannot be negative");
  QUIRN_ASSIGN_OR_RETURN(int fd, OpenLogFile(path));
  return std::make_shared<RotatingFileWriter>(std::move(path), max_size, max_backups, fd);
}

}  // namespace quirn::log
