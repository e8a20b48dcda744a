// `quirn reset` as a function of its inputs, so the removal step can be
// replaced where a real removal cannot be made to fail.
#pragma once

#include <functional>
#include <istream>
#include <string>

#include "pkg/base/error.h"

namespace quirn::cmd {

struct ResetHooks {
  // Removes one target: a folder with all its contents, or a single file.
  std::function<Status(const std::string& path, bool folder)> Remove;
};

// Resets the project in `dir`; `in` answers the confirmation unless `force`.
Status ResetProject(const std::string& dir, bool force, std::istream& in,
                    const ResetHooks& hooks = {});

}  // namespace quirn::cmd
