// The canonical spelling of a workspace path, against which providers match
// the agents' records: absolute, symbolic links resolved, and every element
// spelled as its directory lists it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnwick::spi {

// Cleans `path` and makes it absolute against the working directory, resolves
// symbolic links, then rebuilds it element by element from "/" with each
// element spelled as its directory lists it: the exact name when the directory
// has it, else the first listed name equal to it without regard to letter case.
// Elements from the first one that cannot be found (or whose directory cannot
// be opened) are kept as given. Fails only when the working directory is
// unknown for a relative path, or a directory opens but cannot be listed.
quirn::Result<std::string> GetCanonicalPath(std::string_view path);

}  // namespace tarnwick::spi
