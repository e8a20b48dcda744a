// The operating system's identification file, /etc/os-release.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quirn::base {

// The values of the lines of an os-release file that begin with "<key>=",
// in order, each with its leading and trailing double quotes removed
// (possibly empty). Fails when the file cannot be read.
Result<std::vector<std::string>> OSReleaseValues(const std::string& path, std::string_view key);

}  // namespace quirn::base
