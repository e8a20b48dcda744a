// File-system helpers of the file watcher: stat in its own terms and a walk
// that does not follow links.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/service/watcher/file_watcher.h"

namespace quirn::service::internal {

// stat (following links) or lstat of `path`; a missing path is an error of
// kind base::ErrNotExist.
Result<FileInfo> StatPath(const std::string& path, bool follow);

// Whether `path` is something the watcher records as a file: a regular file,
// or a link to one. A FIFO, a socket or a device has no content to keep, and
// opening one would wait for a writer.
bool IsRecordableFile(const std::string& path);

enum class WalkAction { kContinue, kSkipDir };

// Visits every entry below `dir` (not `dir` itself), parents before their
// contents and names in byte order, with lstat information, never following a
// link. Returning kSkipDir for a folder leaves its contents out. An entry
// that vanishes before it is looked at is passed over; any other failure to
// read a folder or look at an entry ends the walk with that error.
Status WalkTree(
    const std::string& dir,
    const std::function<WalkAction(const std::string& path, const FileInfo& info)>& visit);
// The same walk with only the kind of each entry (folder, link, regular
// file) where the folder listing gives it, which spares a look at each file;
// size, time and mode are then zero.
Status WalkTreeKinds(
    const std::string& dir,
    const std::function<WalkAction(const std::string& path, const FileInfo& info)>& visit);

}  // namespace quirn::service::internal
