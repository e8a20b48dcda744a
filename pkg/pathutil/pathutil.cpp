/*
 * Turns paths into one canonical spelling and reads files only when the kernel confirms they lie
 * under a given root. CanonicalPath does the resolving that CanonicalProjectRoot, NormalizePath
 * and PathsEqual build on. The two readers share one path: resolve the root, open the target, ask
 * the open descriptor for its real path, and read from that same descriptor. The state kept
 * between calls is a single remembered root behind a shared mutex.
 */
#include "pkg/pathutil/pathutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

// Holds one root, not a map: a different root overwrites it. An empty canonical_root means nothing
// has been remembered yet.
struct RootCache {
  std::shared_mutex mu;
  std::string canonical_root;
};

RootCache& Cache() {
  static RootCache cache;
  return cache;
}

// The real path behind an open descriptor, as the kernel resolved it.
Result<std::string> RealPathOfFd(int fd, const std::string& path) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX + 1];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n < 0) return Fail(base::PathError("resolve", path, errno));
  return std::string(buffer, static_cast<size_t>(n));
}

// Both arguments must already be real paths, since this compares text only. The slash test keeps
// siblings apart: for root "/w/app", "/w/app2/x" shares the prefix but has '2' at index 6. The
// root itself does not count as inside, and "/" needs its own case because no second slash follows
// it.
bool IsInside(std::string_view real_root, std::string_view real_path) {
  if (real_root == "/") return true;
  return real_path.size() > real_root.size() && real_path.starts_with(real_root) &&
         real_path[real_root.size()] == '/';
}

}  // namespace

Result<std::string> ReadFileInsideRoot(std::string_view root, std::string_view path) {
  char* resolved_root = ::realpath(std::string(root).c_str(), nullptr);
  if (resolved_root == nullptr) return Fail(base::PathError("resolve", root, errno));
  const std::string real_root(resolved_root);
  std::free(resolved_root);
  return ReadFileInsideRealRoot(root, real_root, path);
}

Result<std::string> ReadFileInsideRealRoot(std::string_view root, std::string_view real_root,
                                           std::string_view path) {
  // Elements such as ".." are not refused here; the descriptor's real path decides later whether
  // the target is inside.
  const std::string target = !path.empty() && path.front() == '/' ? Clean(path) : Join(root, path);

  // Open first, then ask where the descriptor really leads: a link swapped in
  // between a check and an open cannot slip through.
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(base::PathError("open", target, errno));
  base::UniqueFd closer(fd);

  QUIRN_ASSIGN_OR_RETURN(std::string real_path, RealPathOfFd(fd, target));
  if (!IsInside(real_root, real_path)) {
    log::Warn("Skipping file that leads outside the project",
              {{"component", "pathutil"}, {"path", target}, {"target", real_path}});
    return Fail(
        Error(base::ErrNotExist, fmt::format("open {}: leads outside the project root", target)));
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(base::PathError("stat", target, errno));
  if (S_ISDIR(st.st_mode)) return Fail(base::PathError("read", target, EISDIR));
  // O_NONBLOCK lets the open of a fifo return without waiting for a writer, so it is turned away
  // here instead of hanging the caller.
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("read {}: not a regular file", target));

  return base::ReadToEnd(fd, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, target);
}

Result<std::string> CanonicalPath(std::string_view path) {
  if (path.empty()) return std::string();
  QUIRN_ASSIGN_OR_RETURN(std::string absolute, base::path::Abs(path));

  struct stat st;
  // lstat looks at the entry itself, so a dangling link still counts as existing.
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
    // The remembered value is the canonical root, not the spelling asked for. With "/w/app"
    // remembered, "/w/app/" is a hit, while a link to it is resolved again on each call.
    if (!cache.canonical_root.empty() && Clean(root) == Clean(cache.canonical_root)) {
      return cache.canonical_root;
    }
  }
  // Resolving happens without the lock, so slow disk access blocks no reader. Two threads may both
  // resolve, and the later one's result stays.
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

  // The canonical pair is tried first, then the paths as given.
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
  // One canonical form alone proves nothing, so both are needed before they decide.
  if (canonical_a && canonical_b) return *canonical_a == *canonical_b;
  return Clean(a) == Clean(b);
}

}  // namespace quirn::pathutil
