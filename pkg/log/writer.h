// Byte sinks for log lines.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::log {

// The answer of a writer used after Close.
inline constexpr ErrorKind ErrFileClosed{"file already closed"};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, normally with one system call; returns the count
  // written or the error that stopped it.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// Writes to a descriptor it does not own, such as standard output.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  std::mutex mu_;  // keeps the lines of concurrent records apart
  int fd_;
};

// The process's standard output and standard error, shared by everything
// that writes log lines or messages there.
const std::shared_ptr<Writer>& StdoutWriter();
const std::shared_ptr<Writer>& StderrWriter();

// Writes data to fd in full, retrying short writes and EINTR.
Result<size_t> WriteAll(int fd, std::string_view data);

}  // namespace quirn::log
