// Writing and removing working-tree files for the daemon's own writers (the
// workspace materialisation and the materializer). Their paths come from
// documents that other episodes or the sync server wrote, so every path is
// checked first and every folder below the project root is opened one
// component at a time without following links: nothing is written or
// removed outside the tree, in .git or in .quirn.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/service/types/write_announcer.h"

namespace quirn::treefs {

// The skip list's seam, from the shared types.
using service::WriteAnnouncer;

// A refused path: empty, ".", absolute, with a ".." component, or starting
// with ".git" or ".quirn".
inline const ErrorKind ErrUnsafeWorkspacePath{"unsafe working-tree path"};
// A component of the path is not a folder (a file, or a link, which is
// never followed).
inline const ErrorKind ErrNotAFolder{"not a folder"};
// What lies at the path is a folder, which is never removed as a file.
inline const ErrorKind ErrIsAFolder{"is a folder"};

inline constexpr std::string_view kWorkspaceTempSuffix = ".quirn-tmp";
inline constexpr mode_t kWorkspaceFileMode = 0644;
inline constexpr mode_t kWorkspaceDirMode = 0755;

// The cleaned relative path, or ErrUnsafeWorkspacePath with the one text both
// writers report: `refusing unsafe path "<path>"`.
Result<std::string> CheckWorkspacePath(std::string_view relative_path);

// Writes `content` at <root>/<relative> through <target>.quirn-tmp: creates
// the missing folders (0755), announces the target and then the temporary
// file to the skip list (when given), keeps the target's permission bits
// (0644 for a new file), and renames the temporary file over the target.
// With `durable`, the temporary file is flushed to the disk before the
// rename and the folder after it, so that after a crash the target holds the
// old or the new content. Errors: "ensure directory: %w", "write temp file:
// %w", and "<replace_context>: %w" when the rename fails (the temporary file
// is then removed and its announcement withdrawn).
Status WriteWorkspaceFileBeneath(const std::string& root, std::string_view relative,
                                 std::string_view content, WriteAnnouncer* skip,
                                 std::string_view replace_context, bool durable = false);

// Removes the file or link at <root>/<relative> (never a folder), announcing
// it to the skip list first. Returns whether something was removed; a path
// that does not exist (or whose folder does not) is no error. Errors carry
// ErrNotAFolder, ErrIsAFolder or ErrUnsafeWorkspacePath where those apply.
Result<bool> RemoveWorkspaceFileBeneath(const std::string& root, std::string_view relative,
                                        WriteAnnouncer* skip);

// Removes the folders above <relative> that are empty, climbing until one is
// not, never the root. Each is announced (AddPath) before it is removed.
// Errors: "read dir: %w", "remove dir: %w".
Status CleanupEmptyParentsBeneath(const std::string& root, std::string_view relative,
                                  WriteAnnouncer* skip);

// The content of the regular file at <root>/<relative>, or nothing when no
// entry is there. Anything else at the path (a folder, a link) is an error.
Result<std::optional<std::string>> ReadWorkspaceFileBeneath(const std::string& root,
                                                            std::string_view relative);

// What lies at a working-tree path, seen without following any link.
struct TreeEntry {
  enum class Kind {
    kAbsent,    // nothing there (or a folder on the way is missing)
    kFile,      // a regular file
    kLink,      // a symbolic link
    kFolder,    // a folder
    kOther,     // a pipe, socket or device
    kUnderLink  // a folder on the way is a link (or not a folder)
  };
  Kind kind = Kind::kAbsent;
  int64_t size = 0;
  uint64_t links = 0;  // hard links of a regular file
  mode_t mode = 0;     // permission bits
  int64_t mtime_micros = 0;
};
Result<TreeEntry> InspectWorkspacePath(const std::string& root, std::string_view relative);

// The SHA-256 (lower-case hex) of the regular file at <root>/<relative>,
// streamed; nothing when no entry is there. Anything else is an error.
Result<std::optional<std::string>> HashWorkspaceFileBeneath(const std::string& root,
                                                            std::string_view relative);

// Whether a name is one of the daemon's own temporary names in the tree.
bool IsWorkspaceTempName(std::string_view name);

// Removes the daemon's own temporary files that a crash left below the root
// (regular files whose name is a temporary name), never entering .git,
// .quirn, a link, or a folder `skip_dir` (given the absolute path) says to
// leave out; and those in <root>/.quirn/backups. Returns the relative paths
// removed.
std::vector<std::string> RemoveLeftoverTempFiles(
    const std::string& root, const std::function<bool(const std::string&)>& skip_dir);

}  // namespace quirn::treefs
