/*
 * Works out which folders under ~/.gemini/tmp belong to a project. One way is pure computation:
 * HashProjectPath brings the path to its canonical form and hashes it, and GetGeminiProjectDir
 * appends the hash to the tmp folder. The other reads the .project_root files through ownedFolders
 * and compares the paths they name with a canonical project path, either for equality or for lying
 * inside it. Callers of the second way should pass the result of canonicalProjectPath, since the
 * comparison is by text.
 */
#include "tarnwick-cli/pkg/providers/geminicli/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/spi/canonical_path.h"

namespace tarnwick::geminicli {
namespace {

namespace path = quirn::base::path;
constexpr std::string_view kComponent = "geminicli";

}  // namespace

// Different spellings of one folder, say with a ".." or through a link, must end in the same hash,
// so the path is made absolute, cleaned and canonicalised first. An empty path is an error here;
// the working directory is filled in by GetGeminiProjectDir.
quirn::Result<std::string> HashProjectPath(std::string_view project_path) {
  if (project_path.empty()) return quirn::Fail("project path is empty");
  auto absolute = path::Abs(project_path);
  if (!absolute) {
    return quirn::Fail(quirn::Wrapf(absolute.error(), "failed to resolve absolute path for {}",
                                    quirn::base::Quote(project_path)));
  }
  std::string resolved = path::Clean(*absolute);
  // A path that cannot be canonicalised is still hashed in its absolute form, with a warning, so
  // this step cannot fail the call.
  if (auto canonical = spi::GetCanonicalPath(resolved); !canonical) {
    quirn::log::Warn(
        "HashProjectPath: Failed to get canonical path, using absolute path",
        {{"component", kComponent}, {"absPath", resolved}, {"error", canonical.error()}});
  } else if (*canonical != resolved) {
    quirn::log::Debug(
        "HashProjectPath: Resolved path to canonical form",
        {{"component", kComponent}, {"original", resolved}, {"canonical", *canonical}});
    resolved = *canonical;
  }
  return quirn::base::Sha256Hex(resolved);
}

quirn::Result<std::string> GetGeminiTmpDir() {
  auto home = quirn::base::HomeDir();
  if (!home) return quirn::Fail(quirn::Wrap(home.error(), "failed to get user home directory"));
  return path::Join(path::Join(*home, ".gemini"), "tmp");
}

quirn::Result<std::string> GetGeminiProjectDir(std::string_view project_path) {
  std::string p(project_path);
  // The working directory must be put in before hashing, because HashProjectPath refuses an empty
  // path.
  if (p.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return quirn::Fail(quirn::Wrap(quirn::base::SysError("getwd", errno),
                                     "failed to get current working directory"));
    }
    p = cwd;
  }
  QUIRN_ASSIGN_OR_RETURN(const std::string hash, HashProjectPath(p));
  QUIRN_ASSIGN_OR_RETURN(const std::string tmp, GetGeminiTmpDir());
  const std::string dir = path::Join(tmp, hash);
  quirn::log::Debug("GetGeminiProjectDir: Computed Gemini project directory",
                    {{"component", kComponent},
                     {"projectPath", p},
                     {"projectHash", hash},
                     {"tmpDir", tmp},
                     {"resolvedDir", dir}});
  return dir;
}

// Falls back step by step from the canonical path to the cleaned absolute one to the cleaned
// input, and so has no error to report. A blank path gives an empty string, which the two find
// functions treat as no match.
std::string canonicalProjectPath(std::string_view project_path) {
  const std::string_view trimmed = quirn::base::TrimSpace(project_path);
  if (trimmed.empty()) return "";
  if (auto canonical = spi::GetCanonicalPath(trimmed)) return *canonical;
  if (auto absolute = path::Abs(trimmed)) return path::Clean(*absolute);
  return path::Clean(trimmed);
}

namespace {

// The project folders of `tmp_dir` in name order, each with the folder its
// .project_root names, cleaned; folders without one are left out.
std::vector<std::pair<std::string, std::string>> ownedFolders(const std::string& tmp_dir) {
  std::vector<std::string> names;
  // A tmp folder that cannot be opened counts as an empty one: the caller sees no folders and no
  // error.
  if (DIR* folder = opendir(tmp_dir.c_str())) {
    while (const dirent* entry = readdir(folder)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(folder);
  }
  // readdir promises no order; sorting makes the first match in findNamedProjectDir the same on
  // each run.
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& name : names) {
    const std::string dir = path::Join(tmp_dir, name);
    // This also drops plain files and folders without the marker, since the read fails for them.
    auto root = quirn::base::ReadFile(path::Join(dir, ".project_root"));
    if (!root) continue;
    const std::string_view named = quirn::base::TrimSpace(*root);
    if (!named.empty()) out.emplace_back(dir, path::Clean(named));
  }
  return out;
}

// The canonical form of a folder a .project_root names; empty for one that
// is gone. Stale folders name projects long gone: not worth a
// canonicalisation (and its warning) on every look.
std::string canonicalOfExisting(const std::string& named) {
  // stat follows links, so a link whose target is gone counts as gone too.
  struct stat info {};
  if (::stat(named.c_str(), &info) != 0) return "";
  auto canonical = spi::GetCanonicalPath(named);
  return canonical ? *canonical : "";
}

// The character after the prefix must be a slash: "/a/proj/x" is inside "/a/proj", "/a/proj2" is
// not. A folder that itself ends in a slash, such as "/", needs no further one. The size test
// comes first because it keeps the index in range, and it also rules out equality. The folder must
// not be empty, which the caller ensures.
bool strictlyInside(std::string_view dir, std::string_view folder) {
  return dir.size() > folder.size() && dir.starts_with(folder) &&
         (folder.back() == '/' || dir[folder.size()] == '/');
}

}  // namespace

std::string findNamedProjectDir(const std::string& tmp_dir, std::string_view canonical_project) {
  if (canonical_project.empty()) return "";
  for (const auto& [dir, named] : ownedFolders(tmp_dir)) {
    // The text comparison needs no disk access, so it goes before the canonical one.
    if (named == canonical_project) return dir;
    // A root that resolves to the project's canonical path names it.
    if (canonicalOfExisting(named) == canonical_project) return dir;
  }
  return "";
}

std::vector<NestedProjectDir> findNestedProjectDirs(const std::string& tmp_dir,
                                                    std::string_view canonical_project) {
  std::vector<NestedProjectDir> out;
  if (canonical_project.empty()) return out;
  // Bound without const so that the strings can be moved into the result; after a move the loop
  // must not read them again, hence the continue below.
  for (auto& [dir, named] : ownedFolders(tmp_dir)) {
    // Passes on text alone, so a subfolder that has since been deleted is still listed.
    if (strictlyInside(named, canonical_project)) {
      out.push_back({std::move(dir), std::move(named)});
      continue;
    }
    if (named == canonical_project) continue;
    // Catches a root reached through a link from elsewhere; the canonical path is then what Root
    // holds. For a folder that is gone the canonical path is empty and the test fails.
    if (std::string canonical = canonicalOfExisting(named);
        strictlyInside(canonical, canonical_project)) {
      out.push_back({std::move(dir), std::move(canonical)});
    }
  }
  return out;
}

}  // namespace tarnwick::geminicli
