/*
 * Sends finished bytes to a file descriptor, with a lock in each writer so that concurrent lines
 * do not mix.
 */
#include "pkg/log/writer.h"

#include "pkg/base/files.h"

namespace quirn::log {

Result<size_t> WriteAll(int fd, std::string_view data) {
  QUIRN_RETURN_IF_ERROR(base::WriteFull(fd, data));
  return data.size();
}

Result<size_t> FdWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  return WriteAll(fd_, data);
}

const std::shared_ptr<Writer>& StdoutWriter() {
  // The pointer is never freed, so output during static destruction still has a writer.
  static auto* writer = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(1));
  return *writer;
}

const std::shared_ptr<Writer>& StderrWriter() {
  static auto* writer = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(2));
  return *writer;
}

}  // namespace quirn::log
