#include "pkg/log/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quirn::log {

Result<size_t> WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> FdWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  return WriteAll(fd_, data);
}

const std::shared_ptr<Writer>& StdoutWriter() {
  static auto* writer = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(1));
  return *writer;
}

const std::shared_ptr<Writer>& StderrWriter() {
  static auto* writer = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(2));
  return *writer;
}

}  // namespace quirn::log
