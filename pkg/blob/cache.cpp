#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/blob/blob.h"
#include "pkg/log/log.h"

namespace quirn::blob {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kTempPrefix = ".blob-tmp-";
// A store takes seconds at most; a temporary file this old belongs to a
// process that died before renaming it.
constexpr auto kStaleTempAge = std::chrono::hours(1);

const log::Logger& Logger() {
  static const auto* logger = new log::Logger(log::Default().With("component", "blob"));
  return *logger;
}

// Lower-cases and validates a reference.
Result<std::string> ParseHex(std::string_view blob_ref) {
  std::string lower(blob_ref);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.size() != 64) {
    return Failf("invalid blobRef hex length: got {}, want 64", lower.size());
  }
  for (char c : lower) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return Failf("invalid blobRef hex characters: {}", base::Quote(blob_ref));
    }
  }
  return lower;
}

struct ShardPath {
  std::string dir;
  std::string file;  // full path of the blob file
};

ShardPath MakeShardPath(const std::string& root, const std::string& ref) {
  std::string dir = root + "/" + ref.substr(0, 2);
  std::string file = dir + "/" + ref.substr(2);
  return {std::move(dir), std::move(file)};
}

bool IsShardName(const std::string& name) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return name.size() == 2 && hex(name[0]) && hex(name[1]);
}

// True when the file at `path` holds exactly `content`. Compared in chunks so
// that checking a large blob does not hold a second copy of it in memory.
bool HasContent(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool same = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) == content.size()) {
    char buffer[65536];
    size_t offset = 0;
    same = true;
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        same = false;
        break;
      }
      if (n == 0) {
        same = offset == content.size();
        break;
      }
      size_t got = static_cast<size_t>(n);
      if (offset + got > content.size() ||
          content.compare(offset, got, std::string_view(buffer, got)) != 0) {
        same = false;
        break;
      }
      offset += got;
    }
  }
  ::close(fd);
  return same;
}

// A file's content and its SHA-256, hashed piece by piece as it is read
// rather than in a second pass over the whole.
Result<std::pair<std::string, std::string>> ReadHashed(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::PathError("open", path, errno));
  base::UniqueFd closer(fd);
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    content.reserve(static_cast<size_t>(st.st_size));
  }
  base::Sha256Stream hash;
  constexpr size_t kPiece = 256 * 1024;
  auto buffer = std::make_unique<char[]>(kPiece);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    const std::string_view piece(buffer.get(), static_cast<size_t>(n));
    hash.Update(piece);
    content.append(piece);
  }
  return std::pair{std::move(content), hash.FinishHex()};
}

// Through a temporary file named ".blob-tmp-*" (the stale-file sweep keys on
// it), flushed before the rename so a crash cannot leave a blob name over
// missing bytes.
Status WriteBlobFile(const ShardPath& path, std::string_view content) {
  base::AtomicWriteStep failed_step{};
  base::AtomicWriteOptions options;
  options.temp_prefix = std::string(kTempPrefix);
  options.sync_dir = false;
  options.failed_step = &failed_step;
  // Exactly owner-only, whatever the umask.
  auto written = base::WriteFileAtomic(path.file, content, kFileMode, options);
  if (written) return Ok();
  const char* step = "create temp file";
  switch (failed_step) {
    case base::AtomicWriteStep::kCreate:
      break;
    case base::AtomicWriteStep::kWrite:
      step = "write temp file";
      break;
    case base::AtomicWriteStep::kClose:
      step = "close temp file";
      break;
    case base::AtomicWriteStep::kRename:
    case base::AtomicWriteStep::kSyncDir:
      step = "rename temp to blob";
      break;
  }
  return Fail(Wrap(written.error(), step));
}

// Removes temporary files that a process left behind when it died between
// creating and renaming them. Nothing here is worth failing the cache for.
void RemoveStaleTempFiles(const std::string& root) {
  const auto cutoff = fs::file_time_type::clock::now() - kStaleTempAge;
  std::error_code ec;
  for (fs::directory_iterator shards(root, ec), end; !ec && shards != end; shards.increment(ec)) {
    const fs::directory_entry& shard = *shards;
    std::error_code shard_ec;
    if (!IsShardName(shard.path().filename().string()) || !shard.is_directory(shard_ec) ||
        shard.is_symlink(shard_ec)) {
      continue;
    }
    for (fs::directory_iterator files(shard.path(), shard_ec); !shard_ec && files != end;
         files.increment(shard_ec)) {
      const fs::directory_entry& file = *files;
      if (!file.path().filename().string().starts_with(kTempPrefix)) continue;
      std::error_code file_ec;
      if (!file.is_regular_file(file_ec) || file.is_symlink(file_ec)) continue;
      auto modified = fs::last_write_time(file.path(), file_ec);
      if (file_ec || modified >= cutoff) continue;
      if (!fs::remove(file.path(), file_ec) || file_ec) {
        Logger().Debug("Could not remove stale blob temp file",
                       {{"path", file.path()}, {"error", file_ec.message()}});
        continue;
      }
      Logger().Debug("Removed stale blob temp file", {{"path", file.path()}});
    }
  }
}

}  // namespace

Result<std::shared_ptr<Cache>> NewCache(const std::string& directory) {
  std::string root = directory + "/blobs";
  if (auto made = base::MakeDirs(root, kDirMode); !made) {
    return Fail(Wrap(made.error(), "create blob cache directory"));
  }
  RemoveStaleTempFiles(root);
  return std::make_shared<Cache>(std::move(root));
}

Status Cache::Store(std::string_view blob_ref, std::string_view content) const {
  QUIRN_ASSIGN_OR_RETURN(std::string ref, ParseHex(blob_ref));
  // A wrong reference would file the bytes under a name every Get then rejects.
  std::string actual = ComputeBlobRef(content);
  if (actual != ref) {
    return Failf("blob content does not match blobRef: expected {}, got {}", ref, actual);
  }

  ShardPath path = MakeShardPath(root_, ref);
  if (base::FileExists(path.file)) {
    if (HasContent(path.file, content)) return Ok();
    // Damaged or truncated on disk: write it again, through the same
    // temporary-file path, so readers never see a partial blob.
    Logger().Warn("Replacing corrupt blob", {{"blobRef", ref}});
  }
  if (auto made = base::MakeDirs(path.dir, kDirMode); !made) {
    return Fail(Wrap(made.error(), "create shard directory"));
  }
  return WriteBlobFile(path, content);
}

Result<std::string> Cache::Get(std::string_view blob_ref) const {
  QUIRN_ASSIGN_OR_RETURN(std::string ref, ParseHex(blob_ref));
  ShardPath path = MakeShardPath(root_, ref);
  auto content = ReadHashed(path.file);
  if (!content) {
    if (content.error().Is(base::ErrNotExist)) return Fail(ErrBlobNotFound);
    return Fail(Wrap(content.error(), "read blob"));
  }
  if (content->second != ref) {
    return Failf("blob integrity check failed: expected {}, got {}", ref, content->second);
  }
  return std::move(content->first);
}

std::unique_ptr<PendingBlob> Cache::BeginStore(std::string_view blob_ref) const {
  std::unique_ptr<PendingBlob> pending(new PendingBlob());
  auto ref = ParseHex(blob_ref);
  if (!ref) {
    pending->error_ = ref.error();
    return pending;
  }
  pending->ref_ = *ref;
  ShardPath path = MakeShardPath(root_, *ref);
  pending->file_ = path.file;
  if (auto made = base::MakeDirs(path.dir, kDirMode); !made) {
    pending->error_ = Wrap(made.error(), "create shard directory");
    return pending;
  }
  // The prefix the stale-file sweep keys on.
  std::string temp = path.dir + "/" + std::string(kTempPrefix) + "XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    pending->error_ = Wrap(base::PathError("open", path.file, errno), "create temp file");
    return pending;
  }
  pending->fd_ = fd;
  pending->temp_ = std::move(temp);
  // Exactly owner-only, whatever the umask.
  if (::fchmod(fd, kFileMode) != 0) {
    pending->error_ = Wrap(base::PathError("chmod", pending->temp_, errno), "create temp file");
    pending->Discard();
  }
  return pending;
}

PendingBlob::~PendingBlob() {
  if (!committed_) Discard();
}

void PendingBlob::Discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(std::exchange(temp_, std::string()).c_str());
}

Status PendingBlob::Write(std::string_view data) {
  hash_.Update(data);
  if (error_) return Fail(*error_);
  if (Status st = base::WriteFull(fd_, data, temp_); !st) {
    error_ = Wrap(st.error(), "write temp file");
    Discard();
    return Fail(*error_);
  }
  // Starts the disk on what is written while more arrives, so that the
  // flush before the rename waits only for the tail. A hint: its failure
  // leaves the flush to do it all.
  (void)::sync_file_range(fd_, written_, static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
  written_ += static_cast<off_t>(data.size());
  return Ok();
}

const std::string& PendingBlob::Digest() {
  if (!digest_) digest_ = hash_.FinishHex();
  return *digest_;
}

Status PendingBlob::Commit() {
  // In Store's order: the reference, the content, then the file.
  if (ref_.empty() && error_) return Fail(*error_);
  if (Digest() != ref_) {
    Discard();
    return Failf("blob content does not match blobRef: expected {}, got {}", ref_, Digest());
  }
  if (error_) return Fail(*error_);
  auto failed = [&](Error e) -> Status {
    error_ = std::move(e);
    Discard();
    return Fail(*error_);
  };
  if (::fsync(fd_) != 0)
    return failed(Wrap(base::PathError("sync", temp_, errno), "write temp file"));
  if (::close(std::exchange(fd_, -1)) != 0) {
    return failed(Wrap(base::PathError("close", temp_, errno), "close temp file"));
  }
  if (::rename(temp_.c_str(), file_.c_str()) != 0) {
    return failed(Wrap(base::PathError("rename", temp_, errno), "rename temp to blob"));
  }
  temp_.clear();
  committed_ = true;
  return Ok();
}

bool Cache::Has(std::string_view blob_ref) const {
  auto ref = ParseHex(blob_ref);
  if (!ref) return false;
  return base::FileExists(MakeShardPath(root_, *ref).file);
}

}  // namespace quirn::blob
