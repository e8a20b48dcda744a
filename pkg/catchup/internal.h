// Shared by the scan and the run: opening a tree entry for its content only
// when it is a regular file, or a link to one inside the project.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/files.h"

namespace quirn::catchup::internal {

struct OpenedFile {
  struct stat info {};  // the entry itself, links not followed
  base::UniqueFd fd;    // open on the content when the entry is recorded
  // Why the entry is left out; empty when it is recorded.
  std::string skip_reason;
  std::string outside_target;  // the real path of a link leading out
};

// Opens `path` (absolute) for reading when it is a regular file or a link to
// a regular file whose real path lies inside `real_root`; anything else, and
// an entry that is gone, comes back with a skip reason and is never opened.
Result<OpenedFile> OpenRecordable(const std::string& real_root, const std::string& path);
Result<std::string> HashOpened(OpenedFile& file, const std::string& path);
Result<std::string> ReadOpened(OpenedFile& file, const std::string& path);
// The names of the daemon's own temporary files in the tree, which a crash
// can leave behind and which are never recorded.
bool IsDaemonTempName(std::string_view name);
// One WARN naming the left-out path.
void WarnLeftOut(const OpenedFile& file, const std::string& path);

}  // namespace quirn::catchup::internal
