// Lexical path routines for "/"-separated paths; nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::base::path {

// Repeated separators collapsed, "." elements removed, ".." elements resolved
// against the element before them (and dropped at the root), no trailing
// separator; the empty path cleans to ".".
std::string Clean(std::string_view path);

// `base` and `name` joined with one "/" and cleaned; an empty side is skipped.
std::string Join(std::string_view base, std::string_view name);

// The relative path that leads from `base` to `target` (both cleaned first),
// "." when they are equal. Fails when one is absolute and the other is not, or
// when the way out of `base` would need to climb through a ".." of its own.
Result<std::string> Rel(std::string_view base, std::string_view target);

// `path` made absolute against the working directory, cleaned. Fails only when
// the working directory cannot be read ("getwd: …").
Result<std::string> Abs(std::string_view path);

}  // namespace quirn::base::path
