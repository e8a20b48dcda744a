// Where Gemini CLI keeps a project's data: ~/.gemini/tmp/<SHA-256 of the
// project's canonical path>, and in newer versions a folder with a short
// readable name whose .project_root names the project.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tarnwick::geminicli {

// 64 lower-case hexadecimal digits of the SHA-256 of the canonical absolute
// path (the absolute path when canonicalisation fails).
quirn::Result<std::string> HashProjectPath(std::string_view project_path);
// ~/.gemini/tmp
quirn::Result<std::string> GetGeminiTmpDir();
// ~/.gemini/tmp/<hash>; an empty path is the working directory. Checks
// nothing on disk.
quirn::Result<std::string> GetGeminiProjectDir(std::string_view project_path);

// The canonical form of the project path as the folder rules compare it.
std::string canonicalProjectPath(std::string_view project_path);
// The folder of `tmp_dir` whose .project_root names the project
// (`canonical_project`), or empty when there is none.
std::string findNamedProjectDir(const std::string& tmp_dir, std::string_view canonical_project);

// A folder of Gemini CLI runs started in a subfolder of the project.
struct NestedProjectDir {
  std::string Dir;   // the folder under ~/.gemini/tmp
  std::string Root;  // the subfolder its .project_root names
};
// The folders of `tmp_dir` whose .project_root names a folder inside the
// project (not the project itself), in name order.
std::vector<NestedProjectDir> findNestedProjectDirs(const std::string& tmp_dir,
                                                    std::string_view canonical_project);

}  // namespace tarnwick::geminicli
