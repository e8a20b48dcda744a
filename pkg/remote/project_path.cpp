/*
 * Turns the path named by a received document into a place below the project root, or refuses it.
 * ResolveProjectPath checks the size limits first, then the path as text, then where the links on
 * disk really lead, and returns a ProjectPath. ReadExisting takes that to report what is there
 * now, and WriteBackup stores content under .quirn/backups. The answers describe the disk at the
 * time of the call, so a ProjectPath should be used soon and not kept.
 */
#include "pkg/remote/project_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/treefs/workspace_fs.h"

namespace quirn::remote {
namespace {

// Drops empty parts, so "a//b/" gives a and b, and an empty path gives none. Dots are kept as they
// stand.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Joins the parts from `from` up to but not including `to`: a, b, c with 0 and 2 give "a/b", and
// an empty range gives "".
std::string JoinComponents(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Git runs hooks from .git and the daemon keeps its settings and journal in
// .quirn: neither is ever written from a received document.
bool HasMachineryComponent(std::string_view relative) {
  for (const std::string& part : Components(relative)) {
    // Compares whole components: "src/.git/config" matches, ".gitignore" does not.
    if (part == ".git" || part == ".quirn") return true;
  }
  return false;
}

// Needs every part of the path to exist, so a link to nothing gives nullopt as well. errno is
// still set then, and ResolveProjectPath reports it for the root.
std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// `path` relative to `root` when it is the root or below it.
std::optional<std::string> Below(const std::string& root, const std::string& path) {
  if (path == root) return std::string();
  // The slash at the end keeps /work/app2 from counting as below /work/app. The root "/" already
  // ends in one, and a second would match nothing.
  const std::string prefix = root == "/" ? "/" : root + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// UTC down to the second, so backups made within the same second share this text and need the
// counter in WriteBackup.
std::string BackupTime(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Loggers derived through WithAttrs or WithGroup get a discarding handler again, so they stay
// silent too.
class DiscardHandler final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return false; }
  Status Handle(const log::Record&) const override { return Ok(); }
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr>) const override {
    return std::make_shared<DiscardHandler>();
  }
  std::shared_ptr<const log::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<DiscardHandler>();
  }
};

}  // namespace

const log::Logger& QuietLogger() {
  // Made once at first use and never deleted, so the reference stays valid even while static
  // objects are being destroyed at exit.
  static const log::Logger* quiet = new log::Logger(std::make_shared<DiscardHandler>());
  return *quiet;
}

// Works on the text alone and touches no disk, so it can run before any system call sees the path.
// A path that leaves the root is not refused here; ResolveProjectPath does that.
Status CheckReceivedPathLimits(const std::string& project_root, std::string_view relative,
                               const log::Logger& logger, size_t max_depth) {
  const std::string root = base::path::Clean(project_root);
  const std::string candidate = base::path::Clean(root + "/" + std::string(relative));
  // Only levels below the root count. With root /work/app, the path "../.." cleans to "/", shorter
  // than the root; without the min, substr would throw.
  const std::vector<std::string> parts =
      Components(std::string_view(candidate).substr(std::min(candidate.size(), root.size())));
  size_t longest = 0;
  for (const std::string& part : parts) longest = std::max(longest, part.size());
  // PATH_MAX includes the closing null byte, hence the strict comparison; NAME_MAX does not, so a
  // name of exactly that length passes.
  if (candidate.size() < PATH_MAX && longest <= NAME_MAX && parts.size() <= max_depth) return Ok();
  // A prefix is enough to tell which document it was.
  std::string shown(relative.substr(0, 120));
  logger.Warn("Refused received path beyond the path limits",
              {{"relativeFilePath", shown},
               {"bytes", static_cast<int64_t>(relative.size())},
               {"levels", static_cast<int64_t>(parts.size())},
               {"maxLevels", static_cast<int64_t>(max_depth)}});
  return Fail(Error(ErrUnsafePath,
                    fmt::format("received path {} ({} bytes, {} levels) is beyond the path limits",
                                base::Quote(shown), relative.size(), parts.size())));
}

// The result names the target by its real folder. If src is a link to the existing folder lib in
// the project, "src/a.txt" resolves to the relative path "lib/a.txt".
Result<ProjectPath> ResolveProjectPath(const std::string& project_root, std::string_view relative,
                                       std::string_view change_type, const log::Logger& logger) {
  QUIRN_RETURN_IF_ERROR(CheckReceivedPathLimits(project_root, relative, logger));
  const std::string root = base::path::Clean(project_root);
  const std::string candidate = base::path::Clean(root + "/" + std::string(relative));
  auto refuse = [&](const std::string& resolved) -> Result<ProjectPath> {
    logger.Error("Blocked unsafe path in PostSync", {{"relativeFilePath", relative},
                                                     {"resolvedPath", resolved},
                                                     {"projectRoot", root},
                                                     {"changeType", change_type}});
    return Fail(Error(ErrUnsafePath,
                      fmt::format("unsafe path {} resolves to {} which is not inside project root",
                                  base::Quote(relative), base::Quote(resolved))));
  };
  // Clean has already worked out the dots as text, so "a/../../x" is seen here to leave the root.
  // An empty result is the root itself, which is no file to write.
  auto lexical = Below(root, candidate);
  if (!lexical || lexical->empty()) return refuse(candidate);
  if (HasMachineryComponent(*lexical)) return refuse(candidate);

  auto real_root = RealPath(root);
  if (!real_root) return Fail(base::PathError("realpath", root, errno));
  // The parent folder as it really is: its deepest existing part through
  // its links, the rest still to be made.
  const std::vector<std::string> parts = Components(*lexical);
  // lexical is not empty, so there is at least one part and this cannot wrap below zero.
  const size_t parent_len = parts.size() - 1;
  std::string real_parent = *real_root;
  size_t existing = 0;
  // Tries the longest prefix first. For a/b/c.txt with only a on disk, a/b fails and a succeeds,
  // so existing is 1 and the loop further down adds b and c.txt. When no prefix exists, the real
  // root stands.
  for (size_t k = parent_len; k > 0; --k) {
    if (auto real = RealPath(base::path::Join(root, JoinComponents(parts, 0, k)))) {
      real_parent = *real;
      existing = k;
      break;
    }
  }
  auto inside = Below(*real_root, real_parent);
  // Catches a folder link that leads out of the project, which the check on the text cannot see.
  if (!inside) return refuse(real_parent);
  std::string real_relative = *inside;
  for (size_t i = existing; i < parts.size(); ++i) {
    real_relative = real_relative.empty() ? parts[i] : real_relative + "/" + parts[i];
  }
  const std::string real_target = base::path::Join(*real_root, real_relative);
  // Checked again on the real path: a folder link with a harmless name may lead into .git or
  // .quirn.
  if (HasMachineryComponent(real_relative)) return refuse(real_target);

  // A final link is replaced or removed, never written through; one that
  // leads out of the project (or into its machinery) is left alone.
  struct stat st {};
  if (::lstat(real_target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::optional<std::string> led_to = RealPath(real_target);
    // realpath fails on a link to nothing, so its stored target is judged as text instead.
    if (!led_to) {
      char buf[PATH_MAX];
      const ssize_t n = ::readlink(real_target.c_str(), buf, sizeof buf - 1);
      if (n < 0) return refuse(real_target);
      // readlink adds no closing null byte, so the length has to come from n.
      std::string target(buf, static_cast<size_t>(n));
      // A relative target counts from the folder that holds the link, not from the project root.
      led_to = target.starts_with('/') ? base::path::Clean(target)
                                       : base::path::Join(DirOf(real_target), target);
    }
    auto link_inside = Below(*real_root, *led_to);
    if (!link_inside || link_inside->empty() || HasMachineryComponent(*link_inside)) {
      return refuse(*led_to);
    }
  }
  return ProjectPath{base::path::Join(root, real_relative), real_relative, *real_root};
}

// Nothing at the path is a normal answer with Exists false; ENOTDIR belongs to it, as a parent may
// be a plain file. lstat does not follow a link, so a link is neither Directory nor Regular and
// its content is not read.
Result<ExistingFile> ReadExisting(const ProjectPath& path) {
  ExistingFile out;
  const std::string real = base::path::Join(path.RealRoot, path.Relative);
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return Fail(base::PathError("stat", real, errno));
  }
  out.Exists = true;
  out.Mode = st.st_mode & 07777;
  out.Directory = S_ISDIR(st.st_mode);
  out.Regular = S_ISREG(st.st_mode);
  if (!out.Regular) return out;
  auto content = treefs::ReadWorkspaceFileBeneath(path.RealRoot, path.Relative);
  if (!content) return Fail(content.error());
  // lstat saw a file but the reader found none, so it is reported as absent.
  if (!content->has_value()) {
    out.Exists = false;
    out.Regular = false;
    return out;
  }
  out.Content = std::move(**content);
  return out;
}

Result<std::string> WriteBackup(const std::string& project_root, const std::string& relative,
                                std::string_view content, mode_t mode, base::Time now) {
  const std::string dir = base::path::Join(project_root, ".quirn/backups");
  if (Status made = base::MakeDirs(dir, 0755); !made) {
    return Fail(Wrap(made.error(), "ensure backup dir"));
  }
  // Only the base name is kept, so a/x.txt and b/x.txt backed up in the same second want the same
  // name. The second one gets ".1" before ".backup".
  const std::string stem = fmt::format("{}.{}", BaseOf(relative), BackupTime(now));
  for (int n = 0;; ++n) {
    const std::string name = n == 0 ? stem + ".backup" : fmt::format("{}.{}.backup", stem, n);
    const std::string path = base::path::Join(dir, name);
    // O_EXCL makes the open itself the test for a free name, so an earlier backup is never
    // overwritten, even with two writers at once. Any error but EEXIST ends the loop.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             mode & 0777));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return Fail(Wrap(base::PathError("open", path, errno), "write backup"));
    }
    // The umask may have taken bits from the mode given to open: 0666 under umask 022 becomes
    // 0644. fchmod sets the wanted bits exactly.
    Status st = ::fchmod(fd.get(), mode & 0777) == 0
                    ? base::WriteFull(fd.get(), content, path)
                    : Status(Fail(base::PathError("chmod", path, errno)));
    // A backup that could not be completed is removed, so a partial copy is not mistaken for a
    // whole one.
    if (!st) {
      ::unlink(path.c_str());
      return Fail(Wrap(st.error(), "write backup"));
    }
    return path;
  }
}

}  // namespace quirn::remote
