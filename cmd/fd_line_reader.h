// Lines from a file descriptor (standard input) read while a context can end
// the wait: a prompt that waits for the user never outlives its command.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::cmd {

// The end of input came before a line end.
inline const ErrorKind ErrEndOfInput{"EOF"};

class FdLineReader {
 public:
  explicit FdLineReader(int fd) : fd_(fd) {}

  // The next line without its line feed. The end of input before a line end
  // gives ErrEndOfInput (what was typed of the last line is dropped); the end
  // of `ctx` gives its error; other read failures the system's.
  Result<std::string> ReadLine(const base::Context& ctx);

 private:
  int fd_;
  std::string buffered_;
  bool ended_ = false;
};

}  // namespace quirn::cmd
