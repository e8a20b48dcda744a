// An appending log file that rotates by size into "<path>.1" (newest) to
// "<path>.<max_backups>" (oldest).
//
// Several processes may write the same file, each with its own writer: every
// write holds an advisory lock on "<path>.lock", follows the path when
// another process has rotated the file it has open, and decides on rotation
// from the file's real size, so no line is lost, written twice or torn.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/log/writer.h"

namespace quirn::log {

class RotatingFileWriter : public Writer {
 public:
  RotatingFileWriter(std::string path, int64_t max_size, int max_backups, int fd);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends data, rotating first when the live file is not empty and data
  // would take it past the maximum size. A single write larger than the
  // maximum goes whole into an empty file. A failed rotation loses this data
  // and the next write opens the live file again. After Close: ErrFileClosed.
  Result<size_t> Write(std::string_view data) override;

  // Closes the file; later writes answer ErrFileClosed.
  Status Close();

  const std::string& path() const { return path_; }

 private:
  Status OpenLocked();
  void CloseFdLocked();
  Status RotateLocked();
  class ProcessLock;

  const std::string path_;
  const std::string lock_path_;
  const int64_t max_size_;
  const int max_backups_;
  std::mutex mu_;  // serialises writes, rotation and closing in this process
  int fd_;         // -1 when closed or after a failed rotation
  int lock_fd_ = -1;
  bool closed_ = false;
  int64_t size_ = 0;  // bytes in the live file as last seen
};

// Opens (creating with mode 0600) path for appending. Errors: "max size must
// be positive", "max backups cannot be negative", or the error of the open.
Result<std::shared_ptr<RotatingFileWriter>> NewRotatingFileWriter(std::string path,
                                                                  int64_t max_size,
                                                                  int max_backups);

}  // namespace quirn::log
