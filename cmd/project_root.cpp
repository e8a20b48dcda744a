/*
 * Finds a project or its daemon by climbing from a directory towards the filesystem root. Both
 * searches test the starting directory first, then step up with ParentDir until it returns its own
 * input. findProjectRoot looks for a .quirn directory and works on canonical paths so that it can
 * recognise the home directory. findRunningDaemon needs a socket that answers, climbs the path
 * exactly as given, and treats home like any other directory.
 */
#include <sys/stat.h>

#include <filesystem>

#include "cmd/cmd.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "pkg/pathutil/pathutil.h"

namespace quirn::cmd {
namespace {

// stat follows links, so a link to a directory counts; a failed stat, whatever the cause, reads as
// false.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The home directory in canonical form, or empty.
std::string CanonicalHome() {
  auto home = base::HomeDir();
  if (!home || home->empty()) return "";
  auto canonical = pathutil::CanonicalPath(*home);
  return canonical ? *canonical : *home;
}

// The parent directory; the root is its own parent.
std::string ParentDir(const std::string& dir) {
  // "/a/b" gives "/a" and "/" gives "/". A bare relative name such as "a" has an empty parent, so
  // it is returned unchanged and ends the climb there.
  std::string parent = std::filesystem::path(dir).parent_path().string();
  return parent.empty() ? dir : parent;
}

}  // namespace

Result<std::string> findProjectRoot(const std::string& dir) {
  std::string current = dir;
  // The home test below compares strings, so links must be resolved on both sides. If that fails,
  // the path is used as given.
  if (auto canonical = pathutil::CanonicalPath(dir)) current = *canonical;
  const std::string home = CanonicalHome();
  for (;;) {
    const std::string quirn_dir = base::path::Join(current, ".quirn");
    // The user-level ~/.quirn holds settings, not a project, unless a
    // project was initialised in the home directory itself.
    const bool user_level = current == home && !IsDir(base::path::Join(quirn_dir, "episodes"));
    if (IsDir(quirn_dir) && !user_level) {
      (void)pathutil::CanonicalProjectRoot(current);
      return current;
    }
    const std::string parent = ParentDir(current);
    // Tested after the lookup, so the root directory itself is examined before the search gives
    // up.
    if (parent == current) break;
    current = parent;
  }
  return Fail("not in a Quirn project (no .quirn directory found). Run 'quirn init' first");
}

// A socket file alone proves nothing, since it can outlive its daemon: a failed probe is logged
// and the climb goes on. The directory returned is the one holding the socket, which may be above
// dir.
Result<FoundDaemon> findRunningDaemon(const std::string& dir) {
  auto try_connect = [](const std::string& sock) { return client::RPCClient::Probe(sock); };
  std::string sock = base::path::Join(dir, ".quirn/daemon.sock");
  log::Debug("findRunningDaemon: trying current directory", {{"sockPath", sock}});
  if (!Exists(sock)) {
    log::Debug("findRunningDaemon: socket not found in current directory", {{"sockPath", sock}});
  } else if (Status st = try_connect(sock); st) {
    log::Debug("findRunningDaemon: connected via current directory", {{"sockPath", sock}});
    return FoundDaemon{sock, dir};
  } else {
    log::Debug("findRunningDaemon: socket exists but connect failed",
               {{"sockPath", sock}, {"error", st.error()}});
  }
  std::string current = dir;
  for (;;) {
    const std::string parent = ParentDir(current);
    if (parent == current) break;
    current = parent;
    sock = base::path::Join(current, ".quirn/daemon.sock");
    if (!Exists(sock)) continue;
    log::Debug("findRunningDaemon: found socket in parent", {{"sockPath", sock}});
    if (Status st = try_connect(sock); st) {
      log::Debug("findRunningDaemon: connected via parent directory",
                 {{"sockPath", sock}, {"dir", current}});
      return FoundDaemon{sock, current};
    } else {
      log::Debug("findRunningDaemon: parent socket connect failed",
                 {{"sockPath", sock}, {"error", st.error()}});
    }
  }
  return Fail("no running daemon found");
}

}  // namespace quirn::cmd
