#include "tarnwick-cli/pkg/spi/canonical_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace tarnwick::spi {
namespace {

using quirn::Error;
using quirn::Result;

using quirn::base::path::Clean;

std::vector<std::string> SplitComponents(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string JoinPath(const std::string& base, std::string_view name) {
  if (base.empty() || base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

std::string AppendRemainingParts(std::string base, const std::vector<std::string>& components,
                                 size_t from) {
  for (size_t i = from; i < components.size(); ++i) {
    if (!components[i].empty()) base = JoinPath(base, components[i]);
  }
  return base;
}

// Equality under simple case folding. Bytes that are not valid UTF-8 must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    utf8proc_int32_t ra = 0;
    utf8proc_int32_t rb = 0;
    const auto na = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(a.data() + i),
                                     static_cast<utf8proc_ssize_t>(a.size() - i), &ra);
    const auto nb = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(b.data() + j),
                                     static_cast<utf8proc_ssize_t>(b.size() - j), &rb);
    if (na <= 0 || nb <= 0) {
      if (a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    if (ra != rb && utf8proc_tolower(ra) != utf8proc_tolower(rb) &&
        utf8proc_toupper(ra) != utf8proc_toupper(rb)) {
      return false;
    }
    i += static_cast<size_t>(na);
    j += static_cast<size_t>(nb);
  }
  return i == a.size() && j == b.size();
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The entry names of `dir` in the order the directory lists them.
Result<std::vector<std::string>> ListNames(DIR* dir, const std::string& path) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        return quirn::Fail(quirn::base::PathError("readdirent", path, errno));
      }
      return names;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

// Whether `dir` holds an entry spelt exactly `name`, told without reading
// the folder when the name is ASCII: the name is found, and either it has no
// letters or its case-flipped spelling is missing or another file, which a
// folder that ignores case would not allow. Otherwise unknown.
std::optional<bool> HasExactEntry(const std::string& dir, const std::string& name) {
  std::string flipped = name;
  bool letters = false;
  for (char& c : flipped) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::nullopt;
    if (u >= 'a' && u <= 'z') {
      c = static_cast<char>(u - 'a' + 'A');
      letters = true;
    } else if (u >= 'A' && u <= 'Z') {
      c = static_cast<char>(u - 'A' + 'a');
      letters = true;
    }
  }
  struct stat exact {};
  if (::lstat(JoinPath(dir, name).c_str(), &exact) != 0) return std::nullopt;
  if (!letters) return true;
  struct stat other {};
  if (::lstat(JoinPath(dir, flipped).c_str(), &other) != 0) {
    return errno == ENOENT ? std::optional<bool>(true) : std::nullopt;
  }
  if (other.st_dev != exact.st_dev || other.st_ino != exact.st_ino) return true;
  return std::nullopt;
}

}  // namespace

Result<std::string> GetCanonicalPath(std::string_view path) {
  std::string cleaned = Clean(path);
  if (cleaned.front() != '/') {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) {
      return quirn::Fail(quirn::base::SysError("getwd", errno));
    }
    cleaned = Clean(JoinPath(buf, cleaned));
  }

  std::string resolved = cleaned;
  if (std::unique_ptr<char, decltype(&std::free)> real(realpath(cleaned.c_str(), nullptr),
                                                       &std::free);
      real != nullptr) {
    resolved = real.get();
  } else {
    const quirn::Error err = quirn::base::PathError("lstat", cleaned, errno);
    quirn::log::Warn("GetCanonicalPath: symlink resolution failed, using original path",
                     {{"path", cleaned}, {"error", err}});
  }

  const std::vector<std::string> components = SplitComponents(resolved);
  std::string built = "/";
  for (size_t i = 0; i < components.size(); ++i) {
    // Most paths are spelt as they are stored: two stats instead of reading
    // every folder on the way, which in /tmp or a home folder is long.
    if (HasExactEntry(built, components[i]).value_or(false)) {
      built = JoinPath(built, components[i]);
      continue;
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(built.c_str()));
    if (dir == nullptr) return AppendRemainingParts(built, components, i);
    QUIRN_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNames(dir.get(), built));

    // An exact entry wins: with both "Foo" and "foo" present, "foo" names the
    // second directory, not the first one listed.
    const std::string* match = nullptr;
    for (const std::string& name : names) {
      if (name == components[i]) {
        match = &name;
        break;
      }
    }
    if (match == nullptr) {
      for (const std::string& name : names) {
        if (EqualFold(name, components[i])) {
          match = &name;
          break;
        }
      }
    }
    if (match == nullptr) return AppendRemainingParts(built, components, i);
    built = JoinPath(built, *match);
  }
  return built;
}

}  // namespace tarnwick::spi
