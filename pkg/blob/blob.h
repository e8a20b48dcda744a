// Content-addressed storage for file contents that are not kept as text
// (binary or very large files). A blob is named by its blob reference, the
// SHA-256 of its bytes in 64 lower-case hex digits; journal entries carry only
// a small JSON pointer to it (BlobMeta).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/hash.h"

namespace quirn::blob {

// Returned unwrapped by Get when the blob is not cached (yet).
inline const ErrorKind ErrBlobNotFound{"blob not found in cache"};

// Contents this long or longer are always kept as blobs.
inline constexpr size_t kMaxTextSize = 100 * 1024 * 1024;
// How many leading bytes are searched for a zero byte.
inline constexpr size_t kBinarySniffLength = 8192;

// The pointer kept as a journal payload in place of the content:
// {"blobRef":"<64 hex digits>","blobSize":<bytes>}.
struct BlobMeta {
  std::string BlobRef;
  int64_t BlobSize = 0;

  bool operator==(const BlobMeta&) const = default;
};

// The compact JSON form of the pointer, keys in the order above.
std::string EncodeBlobMeta(const BlobMeta& meta);

// The SHA-256 of the content as 64 lower-case hex digits.
std::string ComputeBlobRef(std::string_view content);

// The pointer held by a journal payload, or nullopt when the payload is not
// one: it must start with "{" (no leading white space), decode as a BlobMeta
// and carry a non-empty "blobRef". The reference is returned as stored.
std::optional<BlobMeta> ParseBlobPayload(std::string_view payload);

// True when the content must be kept as a blob rather than as text: it is
// at least kMaxTextSize long, has a zero byte among its first
// kBinarySniffLength bytes, or is not valid UTF-8. Empty content is text.
bool IsBlobContent(std::string_view content);

class PendingBlob;

// The cache of one project, one file per blob at
// <root>/<first 2 hex digits>/<other 62 hex digits>. It holds no state beyond
// its root and no lock: concurrent use from many threads is safe because
// blob files only appear through the rename of a complete temporary file.
// References may be given in either letter case.
class Cache {
 public:
  explicit Cache(std::string root) : root_(std::move(root)) {}

  // Stores the content under its reference. The content must hash to the
  // reference. A blob already present is kept when its bytes are intact and
  // rewritten when they are not.
  Status Store(std::string_view blob_ref, std::string_view content) const;

  // The same for content that arrives piece by piece (a download): each
  // piece is hashed and written as it comes, so the content is never hashed
  // or written in a second pass. Nothing enters the cache before Commit.
  std::unique_ptr<PendingBlob> BeginStore(std::string_view blob_ref) const;

  // The content of a blob, verified against its reference; ErrBlobNotFound
  // when it is not cached.
  Result<std::string> Get(std::string_view blob_ref) const;

  // True when a blob file exists for a valid reference (content not checked).
  bool Has(std::string_view blob_ref) const;

 private:
  std::string root_;
};

// A blob being stored: a temporary file in its shard folder, renamed into
// place by Commit only when what was written hashes to the reference.
// Destroyed uncommitted, it leaves nothing behind.
class PendingBlob {
 public:
  PendingBlob(const PendingBlob&) = delete;
  PendingBlob& operator=(const PendingBlob&) = delete;
  ~PendingBlob();

  // Hashes the piece and appends it to the file. After a failure the pieces
  // are still hashed, and Commit reports the failure.
  Status Write(std::string_view data);

  // The SHA-256 of everything written, lower-case hex; nothing may be
  // written after it.
  const std::string& Digest();

  // Files the blob under its reference, flushed before the rename. Fails as
  // Store would (an invalid reference, content that does not match it, the
  // step of the file that failed) and leaves the cache as it was.
  Status Commit();

 private:
  friend class Cache;
  PendingBlob() = default;
  void Discard();

  std::string ref_;   // lower-cased; empty when invalid
  std::string file_;  // where the blob goes
  std::string temp_;  // the temporary file, while it exists
  int fd_ = -1;
  off_t written_ = 0;
  std::optional<Error> error_;  // the first failure
  base::Sha256Stream hash_;
  std::optional<std::string> digest_;
  bool committed_ = false;
};

// A cache rooted at <directory>/blobs, created (mode 0700) when missing.
// Temporary files older than an hour, left behind by a process that died while
// storing, are removed.
Result<std::shared_ptr<Cache>> NewCache(const std::string& directory);

}  // namespace quirn::blob
