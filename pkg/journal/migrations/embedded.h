// The migration files as compiled into the program (generated source).
#pragma once

#include <string_view>
#include <vector>

namespace quirn::journal::migrations::internal {

struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};

// Every embedded file, in file-name order.
const std::vector<EmbeddedFile>& EmbeddedFiles();

}  // namespace quirn::journal::migrations::internal
