#include "pkg/pathutil/pathutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/spi/canonical_path.h"

namespace quirn::pathutil {
namespace {

using base::path::Clean;
using base::path::Join;
using base::path::Rel;

struct RootCache {
  std::shared_mutex mu;
  std::string canonical_root;
};

RootCache& Cache() {
  static RootCache cache;
  return cache;
}

}  // namespace

Result<std::string> CanonicalPath(std::string_view path) {
  if (path.empty()) return std::string();
  QUIRN_ASSIGN_OR_RETURN(std::string absolute, base::path::Abs(path));

  struct stat st;
  if (lstat(absolute.c_str(), &st) == 0) {
    auto canonical = tarnwick::spi::GetCanonicalPath(absolute);
    if (canonical) return std::move(*canonical);
    log::Debug("CanonicalPath: spi.GetCanonicalPath failed, using cleaned path",
               {{"component", "pathutil"}, {"path", absolute}, {"error", canonical.error()}});
  }
  return Clean(absolute);
}

Result<std::string> CanonicalProjectRoot(std::string_view root) {
  if (root.empty()) return std::string();
  RootCache& cache = Cache();
  {
    std::shared_lock lock(cache.mu);
    if (!cache.canonical_root.empty() && Clean(root) == Clean(cache.canonical_root)) {
      return cache.canonical_root;
    }
  }
  QUIRN_ASSIGN_OR_RETURN(std::string canonical, CanonicalPath(root));
  {
    std::unique_lock lock(cache.mu);
    cache.canonical_root = canonical;
  }
  log::Debug("CanonicalProjectRoot: computed and cached",
             {{"component", "pathutil"}, {"originalRoot", root}, {"canonicalRoot", canonical}});
  return canonical;
}

std::string NormalizePath(std::string_view path, std::string_view root) {
  if (path.empty()) return std::string();
  if (path.front() != '/') return Clean(path);

  auto canonical_path = CanonicalPath(path);
  auto canonical_root = CanonicalPath(root);
  const std::string resolved_path = canonical_path ? *canonical_path : std::string(path);
  const std::string resolved_root = canonical_root ? *canonical_root : std::string(root);
  log::Debug("NormalizePath", {{"component", "pathutil"},
                               {"originalPath", path},
                               {"originalRoot", root},
                               {"canonicalPath", resolved_path},
                               {"canonicalRoot", resolved_root}});

  if (auto rel = Rel(resolved_root, resolved_path)) return std::move(*rel);
  auto rel = Rel(root, path);
  if (rel) return std::move(*rel);
  log::Warn(
      "NormalizePath: could not make path relative",
      {{"component", "pathutil"}, {"path", path}, {"projectRoot", root}, {"error", rel.error()}});
  return Clean(path);
}

bool PathsEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto canonical_a = CanonicalPath(a);
  auto canonical_b = CanonicalPath(b);
  if (canonical_a && canonical_b) return *canonical_a == *canonical_b;
  return Clean(a) == Clean(b);
}

}  // namespace quirn::pathutil
