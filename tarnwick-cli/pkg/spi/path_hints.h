// Path hints: which files a message's tool touched, as paths relative to the
// project root when inside it. For shell commands they are guessed from the
// command line without running it: a small tokenizer and a fixed table of
// commands known to write the files they are given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::spi {

// The files that `command` (one or more lines, run in `cwd`) is likely to
// write: redirect targets, -o values, sed -i files and the operands of
// touch, mkdir, tee, cp, mv and ln. Each path is resolved against `cwd` (when
// given) and normalised against `workspace_root`; the list has no repeats and
// keeps the order in which paths were found.
std::vector<std::string> ExtractShellPathHints(std::string_view command, std::string_view cwd,
                                               std::string_view workspace_root);

// Splits a command line into arguments as a shell would, without expansion:
// quotes group and are dropped, a backslash takes the next character
// literally, empty arguments are never produced.
std::vector<std::string> SplitCommandLine(std::string_view line);

// An absolute `path` inside `workspace_root` (compared component by
// component) becomes relative to it ("." for the root itself); any other path
// is returned unchanged.
std::string NormalizePath(std::string_view path, std::string_view workspace_root);

// The files an apply-patch text names, in order and without repeats: the
// paths of its "*** Add File:", "*** Update File:", "*** Delete File:" (and
// Modify, Create, Rename, Remove) headers and of "*** New Name:" lines, each
// resolved as ResolveToolPath does with `cwd`.
std::vector<std::string> ExtractPathsFromPatch(std::string_view patch,
                                               std::string_view workspace_root,
                                               std::string_view cwd = "");

// A path a tool named: taken in `base` (the folder the tool ran in) when it is
// relative and that folder is not the workspace root, then normalised against
// the workspace root.
std::string ResolveToolPath(std::string_view path, std::string_view base,
                            std::string_view workspace_root);

}  // namespace tarnwick::spi
