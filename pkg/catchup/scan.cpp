// The scan of the project tree: one row per recorded file, in ascending byte
// order of path, and the manifest hash over them.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/catchup/catchup.h"
#include "pkg/catchup/internal.h"
#include "pkg/log/log.h"

namespace quirn::catchup {

// Keeps the nine permission bits as they are and translates the file type into separate flags. A
// regular file gets no flag: 0100644 becomes 0644. The word is stored in the rows and goes into
// the manifest hash, so a changed mapping makes unchanged files look different from their
// baseline.
uint32_t ModeWord(uint32_t st_mode) {
  uint32_t word = st_mode & 0777;
  switch (st_mode & S_IFMT) {
    case S_IFDIR:
      word |= kModeDir;
      break;
    case S_IFLNK:
      word |= kModeSymlink;
      break;
    case S_IFBLK:
      word |= kModeDevice;
      break;
    case S_IFCHR:
      // A character device carries both flags, a block device just the first.
      word |= kModeDevice | kModeCharDevice;
      break;
    case S_IFIFO:
      word |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      word |= kModeSocket;
      break;
    default:
      break;
  }
  // These three bits lie outside 0777, so the mask above dropped them and they have to be carried
  // over one by one.
  if (st_mode & S_ISUID) word |= kModeSetuid;
  if (st_mode & S_ISGID) word |= kModeSetgid;
  if (st_mode & S_ISVTX) word |= kModeSticky;
  return word;
}

// Hashes one line per row, with the time in microseconds and the mode in decimal, so 0644 appears
// as 420. Rows are taken in the order given, so the caller must sort them for the hash to be
// repeatable. UpdatedAt is left out, which lets two scans of an unchanged tree agree. No rows at
// all still give a valid hash.
std::string ManifestHash(const std::vector<journal::CatchupSnapshotFile>& rows) {
  std::string lines;
  for (const journal::CatchupSnapshotFile& row : rows) {
    lines += fmt::format("{}:{}:{}:{}:{}\n", row.Path, row.ContentHash, row.Size,
                         base::UnixMicros(row.MTime), row.Mode);
  }
  return base::Sha256Hex(lines);
}

namespace internal {
namespace {

// Streams an open file through SHA-256.
Result<std::string> HashFd(int fd, const std::string& path) {
  // The deleter frees the context on each of the returns below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(fmt::format("hash file ({}): digest unavailable", path));
  }
  char buffer[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, so the loop goes on until it gets zero, the
    // end of the file. An interrupted read is repeated.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrapf(base::SysError("read", errno), "hash file ({})", path));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buffer, static_cast<size_t>(n)) != 1) {
      return Fail(fmt::format("write to hasher: hash file ({})", path));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) {
    return Fail(fmt::format("hash file ({}): digest failed", path));
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Tests for a path strictly below the root. For /p/app, /p/app/x passes, but /p/app2/x fails for
// want of the slash and /p/app itself fails on length; the length test also keeps the index in
// range. The root "/" needs its own case because no second slash follows it.
bool IsInside(std::string_view real_root, std::string_view real_path) {
  if (real_root == "/") return true;
  return real_path.size() > real_root.size() && real_path.starts_with(real_root) &&
         real_path[real_root.size()] == '/';
}

}  // namespace

// Has three results: an error, a file with a skip_reason, or an open descriptor ready to read. A
// caller must look at skip_reason before using the descriptor.
Result<OpenedFile> OpenRecordable(const std::string& real_root, const std::string& path) {
  OpenedFile out;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0) {
    // ENOTDIR arises when a parent folder was replaced by a file in the meantime; the entry is
    // gone just the same.
    if (errno == ENOENT || errno == ENOTDIR) {
      out.skip_reason = "vanished during the scan";
      return out;
    }
    return Fail(Wrapf(base::SysError("lstat", errno), "open file for hash ({})", path));
  }
  // Taken from lstat, so for a link the size, time and mode are the link's own, while the bytes
  // hashed later are its target's.
  out.info = lst;
  const bool link = S_ISLNK(lst.st_mode);
  if (!S_ISREG(lst.st_mode) && !link) {
    // Pipes, sockets and devices are never opened: a pipe would block the scan.
    out.skip_reason = "not a regular file";
    return out;
  }
  if (link) {
    struct stat target {};
    // stat follows the link. Any failure ends here, a loop of links as well as a missing target.
    if (::stat(path.c_str(), &target) != 0) {
      out.skip_reason = "link leads nowhere";
      return out;
    }
    if (!S_ISREG(target.st_mode)) {
      out.skip_reason = "link does not lead to a regular file";
      return out;
    }
  }
  // O_NONBLOCK: an entry swapped for a pipe since the stat must not block.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.skip_reason = "vanished during the scan";
      return out;
    }
    return Fail(Wrapf(base::SysError("open", errno), "open file for hash ({})", path));
  }
  out.fd.Reset(fd);
  // The path may have come to name something else since the first check, so the type is tested
  // again on what was actually opened.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    return Fail(Wrapf(base::SysError("fstat", errno), "hash file ({})", path));
  }
  if (!S_ISREG(opened.st_mode)) {
    out.fd.Reset();
    out.skip_reason = "not a regular file";
    return out;
  }
  if (link) {
    // The kernel's entry for the descriptor names the file that is really open, with links
    // resolved. Resolving the path again could give a different answer if the link changed in
    // between.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink(proc.c_str(), buffer, PATH_MAX);
    if (n < 0) return Fail(Wrapf(base::SysError("resolve", errno), "hash file ({})", path));
    // readlink adds no terminating zero, so the string is built from the returned length.
    std::string real_path(buffer, static_cast<size_t>(n));
    if (!IsInside(real_root, real_path)) {
      out.fd.Reset();
      // Kept besides the reason because WarnLeftOut uses it to choose its message and to log the
      // target.
      out.outside_target = std::move(real_path);
      out.skip_reason = "leads outside the project";
      return out;
    }
  }
  return out;
}

// Reads from the descriptor's current position and leaves it at the end, so a ReadOpened on the
// same descriptor afterwards would return nothing without a rewind.
Result<std::string> HashOpened(OpenedFile& file, const std::string& path) {
  return HashFd(file.fd.get(), path);
}

// Holds the whole content in memory. Bytes are appended by count, so zero bytes survive.
Result<std::string> ReadOpened(OpenedFile& file, const std::string& path) {
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

// Matches the marker anywhere in the name, so both "a.txt.quirn-tmp" and ".b.txt.ambrel-tmp-x1"
// count. Pass the last path component alone; given a full path, a folder's name could match too.
bool IsDaemonTempName(std::string_view name) {
  return name.find(".quirn-tmp") != std::string_view::npos ||
         name.find(".ambrel-tmp") != std::string_view::npos;
}

void WarnLeftOut(const OpenedFile& file, const std::string& path) {
  log::Logger logger = log::Default().With("component", "catchup");
  // Checked first, because such a file has a skip_reason as well and would otherwise be logged
  // without its target.
  if (!file.outside_target.empty()) {
    logger.Warn("Skipping file that leads outside the project",
                {{"path", path}, {"target", file.outside_target}});
    return;
  }
  logger.Warn("Leaving entry out of the catchup snapshot",
              {{"path", path}, {"reason", file.skip_reason}});
}

}  // namespace internal

namespace {

// Built per call, so that a handler installed later is the one used.
log::Logger Logger() { return log::Default().With("component", "catchup"); }

// Drops whatever is finer than base::Time can hold; the manifest then uses whole microseconds.
base::Time MTimeOf(const struct stat& st) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Logs the walk's progress every second until stopped.
class ProgressTask {
 public:
  // The thread keeps references to the two counters, so they must outlive this object.
  ProgressTask(const base::Context& ctx, const std::atomic<int32_t>& files,
               const std::atomic<int32_t>& dirs)
      : thread_([this, ctx, &files, &dirs](std::stop_token stop) {
          std::unique_lock lock(mu_);
          while (!stop.stop_requested() && !ctx.Done()) {
            // The predicate is never true, so the wait ends after a second or as soon as a stop is
            // requested. A finished scan thus doesn't have to sit out the rest of the second.
            cv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
            // Checked again after the wait, so that a stop doesn't cause one last progress line.
            if (stop.stop_requested() || ctx.Done()) break;
            Logger().Info("Bootstrap progress",
                          {{"filesProcessed", files.load()}, {"directoriesScanned", dirs.load()}});
          }
        }) {}
  ~ProgressTask() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Must stay the last member: the thread starts during construction and uses the mutex and the
  // condition variable at once.
  std::jthread thread_;
};

// Threads that test, read and hash the files of one scan.
constexpr size_t kReadThreads = 4;

// Works in two phases: VisitDir walks the tree on one thread and collects paths in found, then
// ReadAll turns them into rows on several. It serves a single scan, since neither the lists nor
// first_failed are reset. Most members are references to the caller's objects, which must outlive
// it.
struct Walker {
  Walker(const base::Context& c, const std::string& r, std::string real, const IgnoreFunc& i,
         const IgnoreDirFunc& d, const TraverseIgnoredDirFunc& t)
      : ctx(c), root(r), real_root(std::move(real)), ignore(i), ignore_dir(d), traverse(t) {}

  const base::Context& ctx;
  const std::string& root;
  // The root with links resolved, for comparison with the resolved paths of open files. Relative
  // paths are formed from root, as walked.
  std::string real_root;
  const IgnoreFunc& ignore;
  const IgnoreDirFunc& ignore_dir;
  const TraverseIgnoredDirFunc& traverse;
  // One time for the whole scan, so its rows share the same UpdatedAt.
  base::Time started = base::Now();
  // Atomic because the reading threads add to it while the progress thread reads it.
  std::atomic<int32_t> files{0};
  std::atomic<int32_t> dirs{0};
  std::vector<journal::CatchupSnapshotFile> rows;

  // The folder rule, when set, decides alone; the general rule is just its fallback. With neither
  // set, nothing is ignored.
  bool DirIgnored(const std::string& path) const {
    if (ignore_dir) return ignore_dir(path);
    return ignore && ignore(path);
  }

  // Walks one directory that is to be entered.
  Status WalkDir(const std::string& dir) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
      // A subfolder may vanish during the walk and is left out, but a missing root fails the scan;
      // otherwise it would look like a project whose files were all deleted.
      if (errno == ENOENT && dir != root) {
        Logger().Warn("Leaving entry out of the catchup snapshot",
                      {{"path", dir}, {"reason", "vanished during the scan"}});
        return Ok();
      }
      return Fail(base::PathError("open", dir, errno));
    }
    // Names are collected and the handle closed before going deeper, so nested folders don't each
    // hold a descriptor open.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // saved before closedir, which may change it.
    errno = 0;
    while (dirent* ent = ::readdir(handle)) {
      std::string_view name = ent->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    int read_errno = errno;
    ::closedir(handle);
    if (read_errno != 0) return Fail(base::PathError("readdir", dir, read_errno));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      QUIRN_RETURN_IF_ERROR(Visit(base::path::Join(dir, name)));
    }
    return Ok();
  }

  Status VisitDir(const std::string& path) {
    if (DirIgnored(path)) {
      // An ignored folder can still be entered if it may contain files to record. It isn't counted
      // in dirs, and its files must still pass the ignore rule in Read.
      if (traverse && traverse(path)) return WalkDir(path);
      return Ok();
    }
    dirs.fetch_add(1);
    return WalkDir(path);
  }

  Status Visit(const std::string& path) {
    if (ctx.Done()) return ctx.Err();
    // Leaves out the state folder directly under the root; a folder of that name deeper down goes
    // through the usual rules.
    if (path == root + "/.quirn") return Ok();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        Logger().Warn("Leaving entry out of the catchup snapshot",
                      {{"path", path}, {"reason", "vanished during the scan"}});
        return Ok();
      }
      return Fail(base::PathError("lstat", path, errno));
    }
    // Links to folders are not followed: lstat sees the link itself.
    if (S_ISDIR(st.st_mode)) return VisitDir(path);
    // The daemon's own temporary files are never the user's.
    if (internal::IsDaemonTempName(std::string_view(path).substr(path.rfind('/') + 1))) {
      return Ok();
    }
    // The rules, the read and the hash of each file come later, on several
    // threads (ReadAll).
    found.push_back(path);
    return Ok();
  }

  // One file found by the walk: tested against the rules, read and hashed.
  // No row when the rules or its kind leave it out.
  Result<std::optional<journal::CatchupSnapshotFile>> Read(const std::string& path) {
    // Runs on the reading threads, so the ignore callback must allow concurrent calls. The folder
    // callbacks are called from the walk alone.
    if (ignore && ignore(path)) return std::nullopt;
    if (ctx.Done()) return Fail(ctx.Err().error());
    auto rel = base::path::Rel(root, path);
    if (!rel) return Fail(rel.error());
    QUIRN_ASSIGN_OR_RETURN(internal::OpenedFile file, internal::OpenRecordable(real_root, path));
    if (!file.skip_reason.empty()) {
      internal::WarnLeftOut(file, path);
      return std::nullopt;
    }
    QUIRN_ASSIGN_OR_RETURN(std::string hash, internal::HashOpened(file, path));
    journal::CatchupSnapshotFile row;
    row.Path = std::move(*rel);
    row.ContentHash = std::move(hash);
    row.Size = static_cast<int64_t>(file.info.st_size);
    row.MTime = MTimeOf(file.info);
    row.Mode = ModeWord(file.info.st_mode);
    row.UpdatedAt = started;
    files.fetch_add(1);
    return std::optional(std::move(row));
  }

  // Every file found, each read once, by a few threads (the rules and the
  // hash cost more than the reads); the first failure in the walk's order
  // is the scan's, as if they had been read one after the other.
  Status ReadAll() {
    // An empty slot was never read, a failed Result is an error, and an empty inner optional is a
    // file left out. The vector has its full size from the start, so threads can write to
    // different slots without a lock.
    std::vector<std::optional<Result<std::optional<journal::CatchupSnapshotFile>>>> out(
        found.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
      // fetch_add hands each index to exactly one thread, in rising order.
      for (size_t i = next.fetch_add(1); i < found.size(); i = next.fetch_add(1)) {
        // Past a failure only the earlier files still matter.
        if (failed.load() && i > first_failed.load()) continue;
        out[i] = Read(found[i]);
        if (!*out[i]) {
          failed.store(true);
          size_t seen = first_failed.load();
          // Lowers first_failed to the smallest failing index. A failed exchange reloads seen, and
          // the loop ends once another thread has recorded an earlier one: failures at 7 and 3
          // leave 3, whichever comes first.
          while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
          }
        }
      }
    };
    // One thread per 64 files, within 1 and kReadThreads: 100 files give 1, 128 give 2, and 256 or
    // more give 4.
    const size_t n = std::min<size_t>(kReadThreads, std::max<size_t>(1, found.size() / 64));
    std::vector<std::jthread> threads;
    // Starts at 1 because the calling thread is itself one of the n workers.
    for (size_t t = 1; t < n; ++t) threads.emplace_back(work);
    work();
    threads.clear();  // joined
    rows.reserve(found.size());
    for (auto& slot : out) {
      // Slots stay empty only beyond a failure, so the return below is reached before any of them
      // could be silently missed.
      if (!slot) continue;
      if (!*slot) return Fail(slot->error());
      if (**slot) rows.push_back(std::move(***slot));
    }
    return Ok();
  }

  std::vector<std::string> found;  // files in the walk's order
  // The largest value stands for no failure yet, so any real index is smaller.
  std::atomic<size_t> first_failed{SIZE_MAX};
};

}  // namespace

Result<Manager::ScanResult> Manager::ScanFilesystem(const base::Context& ctx) const {
  if (ctx.Done()) return Fail(ctx.Err().error());
  char* resolved = ::realpath(project_root_.c_str(), nullptr);
  if (resolved == nullptr) {
    return Fail(Wrap(base::PathError("resolve", project_root_, errno), "scan filesystem"));
  }
  // The walker copies the resolved root into its own string, which is why the buffer from realpath
  // can be freed right after.
  Walker walker(ctx, project_root_, resolved, ignore_, ignore_dir_, traverse_ignored_dir_);
  std::free(resolved);
  Status walked;
  {
    // The inner scope ends the progress thread before the closing log line; the walker, declared
    // outside, outlives the thread that reads its counters.
    ProgressTask progress(ctx, walker.files, walker.dirs);
    walked = walker.VisitDir(project_root_);
    if (walked) walked = walker.ReadAll();
  }
  if (!walked) return Fail(Wrap(walked.error(), "scan filesystem"));
  Logger().Info("Bootstrap scan complete", {{"filesProcessed", walker.files.load()},
                                            {"directoriesScanned", walker.dirs.load()}});
  // The walk's order isn't the byte order of paths. It sorts names within a folder, so folder a
  // comes before a.txt and a/x is found first, yet "a.txt" sorts before "a/x" because '.' is less
  // than '/'.
  std::sort(walker.rows.begin(), walker.rows.end(),
            [](const auto& a, const auto& b) { return a.Path < b.Path; });
  ScanResult result;
  // Must come before the move below, which takes the rows away from the walker.
  result.ManifestHash = ManifestHash(walker.rows);
  result.Rows = std::move(walker.rows);
  return result;
}

}  // namespace quirn::catchup
