// Files: atomic writes, whole-file reads, directories, and OS errors in the
// "<op> <path>: <reason>" form.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::base {

// Kinds attached to OS errors so callers can test the condition with Is.
inline const ErrorKind ErrNotExist{"file does not exist"};
inline const ErrorKind ErrExist{"file already exists"};
inline const ErrorKind ErrPermission{"permission denied"};

// The text of an errno value as the OS prints it, first letter lower-case:
// "no such file or directory".
std::string ErrnoText(int errnum);

// "<op> <path>: <errno text>", of kind ErrNotExist, ErrExist or ErrPermission
// when errnum is ENOENT, EEXIST or EACCES/EPERM.
Error PathError(std::string_view op, std::string_view path, int errnum);
// "<op>: <errno text>", with the same kinds.
Error SysError(std::string_view op, int errnum);

// Replaces `path` with `bytes` so that readers see the old or the new content,
// never a mix: writes a temporary file beside the target, syncs it, renames it
// over the target and syncs the folder. The new file gets exactly `mode`
// (the umask does not apply). On failure the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// True when `path` names something that exists (symbolic links followed).
bool FileExists(const std::string& path);

// Creates `path` and any missing parents with `mode` (less the umask). An
// existing folder is fine; an existing non-folder is an error.
Status MakeDirs(const std::string& path, mode_t mode);

// Creates a new folder with a unique name starting with `prefix` inside `dir`
// (the system's temporary folder when empty) and returns its path.
Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix);

// Removes `path` and everything under it. A missing path is not an error.
Status RemoveAll(const std::string& path);

// The user's home folder: $HOME, or the account record when $HOME is unset.
Result<std::string> HomeDir();

}  // namespace quirn::base
