// Version data compiled into the binary.
#pragma once

#include <string_view>

namespace quirn::buildinfo {

std::string_view Version();
// The commit the binary was built from, and when; "dev" when the build did
// not set them (-DQUIRN_GIT_COMMIT=..., -DQUIRN_BUILD_DATE=...).
std::string_view GitCommit();
std::string_view BuildDate();

}  // namespace quirn::buildinfo
