// File-version arguments <file>[@<version>], shared by show, diff and
// restore. Versions are numbered from 1, the oldest; "head" is the newest
// and "head~1" the one before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

namespace quirn::cmd {

struct FileVersion {
  std::string File;
  std::string Version;
};

// Split at the first "@": the file before it, the version after it (a
// second "@" stays in the version); without "@" the version is "head".
FileVersion parseFileVersion(std::string_view arg);

// The 0-based index, counted from the oldest, of `version` among `n`
// versions.
Result<int64_t> resolveVersion(std::string_view version, int64_t n);

}  // namespace quirn::cmd
