// The document store: one file per CRDT document under
// <storage>/episodes/<episode>/crdt-storage/<first two id chars>/<rest>,
// identifiers in Base58Check form, writes through a temporary file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

struct stat;

namespace quirn::automerge {

// The store keeps every version of every file and every prompt: private to
// the user.
inline constexpr unsigned kStoreDirMode = 0700;
inline constexpr unsigned kStoreFileMode = 0600;

inline constexpr int kMaxIDAttempts = 16;

// Base58 (Bitcoin alphabet) of the bytes as one big-endian number, one '1'
// per leading zero byte.
std::string Base58Encode(std::string_view bytes);
// The payload followed by the first four bytes of SHA-256(SHA-256(payload)).
std::string Base58CheckEncode(std::string_view payload);
// True when the text decodes to at least four bytes whose last four are the
// checksum of the rest.
bool Base58CheckValidate(std::string_view text);

// A new identifier from 16 random bytes. A broken random source ends the
// process: without it no document can be named safely.
std::string GenerateDocumentID();
// Like GenerateDocumentID, but never one whose shard differs only in letter
// case from an existing shard directory of the episode.
Result<std::string> GenerateNonCollidingDocumentID(const std::string& storage,
                                                   const std::string& episode);
// The same with the candidates drawn from `generate`.
Result<std::string> GenerateNonCollidingDocumentID(const std::string& storage,
                                                   const std::string& episode,
                                                   const std::function<std::string()>& generate);

// Refuses an episode name that would leave or escape the episodes folder:
// empty, containing '/', '\' or NUL, or beginning with '.'.
Status ValidateEpisodeName(std::string_view episode);

std::string StoreDir(const std::string& storage, const std::string& episode);
Result<std::string> DocumentPath(const std::string& storage, const std::string& episode,
                                 const std::string& id);
// The same under a store folder as StoreDir gives it.
Result<std::string> DocumentPathIn(const std::string& store_dir, const std::string& id);

Result<std::string> LoadDocument(const std::string& storage, const std::string& episode,
                                 const std::string& id);
Status SaveDocument(const std::string& storage, const std::string& episode, const std::string& id,
                    std::string_view bytes);
// The file of a stored document as a save left it: its inode and size, so
// that an append goes only to the very file it follows.
struct StoredFile {
  uint64_t inode = 0;
  uint64_t size = 0;
};

// Tells a stored file from a later one under the same name: a save renames a
// new file into place (another inode), an append grows it and moves its time.
// What is kept of a stored file is trusted while its stamp is the same.
struct FileStamp {
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  static FileStamp Of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};
Result<StoredFile> StatDocument(const std::string& storage, const std::string& episode,
                                const std::string& id);
// Appends the bytes of an incremental save to the stored document and syncs
// them to disk. Refuses (leaving the file alone) unless the file is still
// `expected`; after a failed write the file is cut back to where it was.
// Gives the file as it is after the append.
Result<StoredFile> AppendDocument(const std::string& storage, const std::string& episode,
                                  const std::string& id, std::string_view bytes,
                                  const StoredFile& expected);
// Cuts a stored document back to `size` bytes (a torn tail that loading left
// out), so that later appends follow what loads.
Status TruncateDocument(const std::string& storage, const std::string& episode,
                        const std::string& id, uint64_t size);
// Removes temporary files of interrupted writes (".<name>.tmp-…" in the
// shards, ".file-mapping.json.tmp-…" beside them) older than `max_age_seconds`;
// gives how many went. Nothing here fails: what cannot be removed stays.
int RemoveStaleTempFiles(const std::string& storage, const std::string& episode,
                         int64_t max_age_seconds);

Status DeleteDocument(const std::string& storage, const std::string& episode,
                      const std::string& id);
// Moves an unparseable document file aside as <name>.corrupt-<unix seconds>
// and returns the new path.
Result<std::string> MoveDocumentAside(const std::string& storage, const std::string& episode,
                                      const std::string& id);

// Every change of a stored document made in this process, by any engine or
// straight through the functions here, is noted in a bounded log per store
// folder, so that what was read of the documents can be kept and only what
// changed since read again. Writers outside this process are not seen.
void NoteStoredDocumentChanged(const std::string& storage, const std::string& episode,
                               const std::string& id);
struct StoredDocumentChanges {
  uint64_t seq = 0;               // the log's position now: the next call's `since`
  bool complete = true;           // false when the log no longer reaches back to `since`
  std::vector<std::string> ids;   // changed after `since`, each once
};
StoredDocumentChanges StoredDocumentChangesSince(const std::string& storage,
                                                 const std::string& episode, uint64_t since);
// The log's position now.
uint64_t StoredDocumentChangeSeq(const std::string& storage, const std::string& episode);
// How many changes the log of one store folder keeps.
inline constexpr size_t kMaxNotedChanges = 8192;

// Logs a warning when the id's shard would collide, on a case-insensitive
// file system, with an existing shard directory of another case.
void WarnIfShardCaseCollision(const std::string& storage, const std::string& episode,
                              const std::string& id);

// The true id of a file found on disk whose first two characters may have
// been case-folded; empty when no case flip makes it valid.
std::string CanonicalizeFSDocumentID(const std::string& fs_id);

// Every stored id (shard name + file name), sorted; temporary files, moved
// aside files and the mapping files beside the shards are skipped.
Result<std::vector<std::string>> ScanDocumentIDs(const std::string& storage,
                                                 const std::string& episode);

// The same listing as ScanDocumentIDs, kept between calls: a folder is read
// again only when its modification time moved or was too recent when it was
// read to tell a later change apart. Makes a look for a path over a large
// store a stat per shard instead of reading every shard folder.
class StoredIDLister {
 public:
  explicit StoredIDLister(std::string store_dir) : store_dir_(std::move(store_dir)) {}
  Result<std::vector<std::string>> List();
  // The same answer, shared with the lister instead of copied.
  Result<std::shared_ptr<const std::vector<std::string>>> ListShared();
  // The kept answer as it is, without looking at the folders, while the last
  // look at them is at most `max_age` old; else the same as ListShared. For
  // callers that may miss, for that long, what another process stored: a
  // look per new file would otherwise stat every shard folder.
  Result<std::shared_ptr<const std::vector<std::string>>> ListRecent(
      std::chrono::steady_clock::duration max_age);
  // Moves on whenever a List may have answered differently from the one
  // before, so what callers derive from a listing can be kept with it.
  uint64_t Generation() const { return generation_; }

 private:
  struct Stamp {
    int64_t sec = 0, nsec = 0;
    uint64_t ino = 0, dev = 0;
    bool settled = false;  // old enough at reading to be trusted later
    bool operator==(const Stamp& o) const {
      return sec == o.sec && nsec == o.nsec && ino == o.ino && dev == o.dev;
    }
  };
  struct Folder {
    Stamp stamp;
    std::vector<std::string> names;  // document files, or shard folders for the root
  };
  std::string store_dir_;
  std::optional<Folder> root_;
  std::map<std::string, Folder> shards_;
  std::shared_ptr<const std::vector<std::string>>
      ids_;  // the last answer, while no folder was read
  uint64_t generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> looked_at_;  // start of the last look
};

}  // namespace quirn::automerge
