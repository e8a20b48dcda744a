// Which changed files a digest analysis shows the model: a priority per file
// from its path and content, and the language that names a diff's code
// fence. The detection tables (non-text content, dependency folders,
// generated files, documentation, languages by extension and file name) are
// this package's own (language.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quirn::digest {

using FilePriority = int;
inline constexpr FilePriority PrioritySkip = 0;
inline constexpr FilePriority PriorityLow = 1;
inline constexpr FilePriority PriorityMedium = 2;
inline constexpr FilePriority PriorityHigh = 3;

// The first rule that holds: non-text content or a dependency folder skips
// the file; generated content, documentation and lock files are low;
// configuration, tests and files of no known language are medium; other
// source files are high. Empty content takes part in neither content test.
FilePriority ClassifyFile(std::string_view path, std::string_view content);
// The language of the path's last element (and the content, when given);
// empty when none is known.
std::string GetLanguageForPath(std::string_view path,
                               std::optional<std::string_view> content = std::nullopt);

bool isTestFile(std::string_view path);
bool isLockfile(std::string_view path);

}  // namespace quirn::digest
