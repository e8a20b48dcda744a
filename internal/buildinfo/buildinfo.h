// Version data compiled into the binary.
#pragma once

#include <string_view>

namespace quirn::buildinfo {

std::string_view Version();

}  // namespace quirn::buildinfo
