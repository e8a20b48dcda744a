// One spelling for every path of a project: absolute, symbolic links resolved
// and each element spelled as its directory lists it, so that paths reached
// through links, relative spellings or other capitals compare equal.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::pathutil {

// The canonical absolute form of `path`. The empty path gives the empty path.
// A path that exists is resolved (links, letter case); one that does not is
// only made absolute against the working directory and cleaned.
Result<std::string> CanonicalPath(std::string_view path);

// CanonicalPath of the project root, remembered for the last root asked for:
// a root whose cleaned spelling equals the remembered canonical root is served
// without resolving. The empty root gives the empty string.
Result<std::string> CanonicalProjectRoot(std::string_view root);

// `path` relative to `root` (both canonicalised when `path` is absolute); a
// relative `path` is only cleaned. A path outside the root climbs out of it
// with ".." elements. When no relative path can be formed, the cleaned path.
std::string NormalizePath(std::string_view path, std::string_view root);

// Whether two paths name the same place: identical text, equal canonical
// forms, or (when either cannot be resolved) equal cleaned forms.
bool PathsEqual(std::string_view a, std::string_view b);

// The content of a working-tree file, read only when the file's real path
// lies inside the real path of `root`: a link in the project that leads out
// of it (a cloned repository may hold one into the home folder) must not
// bring outside content into the record. `path` is taken relative to `root`
// unless it is absolute. A file that leads outside is refused with one WARN
// naming it and an error of kind base::ErrNotExist, as a path that is not
// there. Only regular files are read.
Result<std::string> ReadFileInsideRoot(std::string_view root, std::string_view path);
// As ReadFileInsideRoot, with the root already resolved (realpath) by the
// caller, for a reader of many files under one root.
Result<std::string> ReadFileInsideRealRoot(std::string_view root, std::string_view real_root,
                                           std::string_view path);

}  // namespace quirn::pathutil
