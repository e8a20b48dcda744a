/*
 * Keeps each document as one file in a two-character shard folder under an episode's store folder,
 * and makes, checks and lists the Base58Check ids that name them. The load, save, append,
 * truncate, delete and move functions turn an id into a path through DocumentPathIn before they
 * touch the disk. Functions that change a document also note its id in a per-store log under one
 * mutex, which readers query by sequence number. A listing either reads the folders afresh or goes
 * through StoredIDLister, which keeps names against folder stamps and takes no lock of its own.
 */
#include "pkg/automerge/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace quirn::automerge {
namespace {

// A character's position is its digit value, '1' being 0 and 'z' 57. Encoding and validation both
// index this string, so its order is part of the form of every stored id.
constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Shared by Base58CheckEncode and Base58CheckValidate: a change here makes ids already on disk
// fail validation.
std::string Checksum(std::string_view payload) {
  return base::Sha256(base::Sha256(payload)).substr(0, 4);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A character without case comes back unchanged; callers compare the result with the input to see
// whether another variant exists.
char Flip(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c;
}

// Reads two characters unchecked, so the caller must pass at least that many.
std::string LowerTwo(std::string_view s) { return {Lower(s[0]), Lower(s[1])}; }

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// The entries of a folder in name order, "." and ".." left out.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(base::PathError("open", dir, errno));
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure; clearing errno first lets the check after
  // the loop tell them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave the type out. lstat is used so that a link to a folder is not taken
    // for a folder, matching what d_type reports; if it fails, the entry counts as a file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  // Saved now because closedir may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(base::PathError("readdir", dir, err));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Follows links, and fills `st` for the caller to compare inodes; its contents mean something only
// when the result is true.
bool IsDirAt(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode);
}

// The shard folder in `store_dir` whose name differs from `want` (two
// characters) only in case, found by asking for each case variant of the
// name rather than listing the thousands of shard folders a store holds.
// Empty when there is none. On a file system that folds case every variant
// names `want`'s own folder, and only a listing can tell: then the folder is
// listed as before.
std::string CaseVariantShard(const std::string& store_dir, const std::string& want) {
  // Gives the character and, if it has one, its other case: 'a' gives "aA", '7' gives "7". So "Ab"
  // has three variants besides itself, "7b" has one and "77" has none.
  auto flips = [](char c) {
    std::string out(1, c);
    if (Flip(c) != c) out += Flip(c);
    return out;
  };
  struct stat own {};
  const bool own_exists = IsDirAt(base::path::Join(store_dir, want), &own);
  std::vector<std::string> variants;
  for (char a : flips(want[0])) {
    for (char b : flips(want[1])) {
      std::string v{a, b};
      if (v != want) variants.push_back(std::move(v));
    }
  }
  // Fixes which sibling is reported when several exist: uppercase sorts first, so for "aB" an
  // existing "AB" is returned before "ab".
  std::sort(variants.begin(), variants.end());
  for (const std::string& v : variants) {
    struct stat st {};
    if (!IsDirAt(base::path::Join(store_dir, v), &st)) continue;
    // Another inode or device means a separate folder, hence a real collision. If the wanted
    // folder does not exist, a variant that does is one as well.
    if (!own_exists || st.st_ino != own.st_ino || st.st_dev != own.st_dev) return v;
    // The same folder under another case: list to learn the name on disk.
    auto entries = ReadDir(store_dir);
    // A listing that fails is answered as no collision, so callers carry on.
    if (!entries) return "";
    for (const auto& e : *entries) {
      if (!e.is_dir || e.name == want) continue;
      if (e.name.size() == 2 && LowerTwo(e.name) == LowerTwo(want)) return e.name;
    }
    return "";
  }
  return "";
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Leftovers of writes in progress and files moved aside are not documents.
bool IsDocumentFileName(std::string_view name) {
  if (EndsWith(name, ".tmp")) return false;
  // Both marks are needed, the leading dot and ".tmp-"; RemoveStaleTempFiles looks for the same
  // shape in the shards.
  if (name.starts_with('.') && name.find(".tmp-") != std::string_view::npos) return false;
  // The mark that MoveDocumentAside puts after the old name, which is how a moved file drops out
  // of listings.
  if (name.find(".corrupt-") != std::string_view::npos) return false;
  return true;
}

}  // namespace

// Each pass divides the number by 58 and yields one digit, lowest first. For bytes 00 01 00, one
// zero is counted, 256 gives remainder 24 ('R') and then 4 ('5'), and the result is "15R". Empty
// input gives an empty string.
std::string Base58Encode(std::string_view bytes) {
  std::vector<uint8_t> num(bytes.begin(), bytes.end());
  std::string out;
  size_t start = 0;
  while (start < num.size() && num[start] == 0) ++start;
  size_t zeros = start;
  // Repeated division of the big-endian number by 58.
  while (start < num.size()) {
    unsigned rem = 0;
    for (size_t i = start; i < num.size(); ++i) {
      // `rem` is at most 57, so `cur` is at most 57 * 256 + 255 = 14847 and the quotient at most
      // 255, which fits the byte it is stored in.
      unsigned cur = rem * 256 + num[i];
      num[i] = static_cast<uint8_t>(cur / 58);
      rem = cur % 58;
    }
    out.push_back(kAlphabet[rem]);
    while (start < num.size() && num[start] == 0) ++start;
  }
  // The digits are still in reverse here, so ones added at the end become the leading ones.
  out.append(zeros, '1');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string Base58CheckEncode(std::string_view payload) {
  std::string data(payload);
  data += Checksum(payload);
  return Base58Encode(data);
}

// Undoes Base58Encode by multiplying the number so far by 58 and adding the next digit. For "5R"
// the value is 4, then 4 * 58 + 24 = 256, held as bytes 01 00.
bool Base58CheckValidate(std::string_view text) {
  if (text.empty()) return false;
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> value;  // big-endian, no leading zeros
  for (char c : text) {
    size_t pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return false;
    unsigned carry = static_cast<unsigned>(pos);
    for (size_t i = value.size(); i-- > 0;) {
      unsigned cur = value[i] * 58u + carry;
      value[i] = static_cast<uint8_t>(cur & 0xff);
      carry = cur >> 8;
    }
    // What is left over grows the number at the front. Leading '1' digits carry nothing and leave
    // `value` empty, which is why they are counted apart in `ones`.
    while (carry > 0) {
      value.insert(value.begin(), static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  size_t lead = 0;
  while (lead < value.size() && value[lead] == 0) ++lead;
  std::string decoded(ones, '\0');
  decoded.append(value.begin() + static_cast<std::ptrdiff_t>(lead), value.end());
  // Guards the subtraction below, which would wrap for fewer than four bytes. Exactly four bytes
  // are checked against the checksum of an empty payload.
  if (decoded.size() < 4) return false;
  std::string_view body(decoded.data(), decoded.size() - 4);
  return Checksum(body) == std::string_view(decoded).substr(decoded.size() - 4);
}

std::string GenerateDocumentID() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) {
    std::fprintf(stderr, "generate document ID: %s\n", bytes.error().message().c_str());
    std::abort();
  }
  // Twenty bytes are encoded: the 16 random ones and 4 of checksum.
  return Base58CheckEncode(*bytes);
}

Result<std::string> GenerateNonCollidingDocumentID(const std::string& storage,
                                                   const std::string& episode) {
  return GenerateNonCollidingDocumentID(storage, episode, GenerateDocumentID);
}

Result<std::string> GenerateNonCollidingDocumentID(const std::string& storage,
                                                   const std::string& episode,
                                                   const std::function<std::string()>& generate) {
  const std::string store_dir = StoreDir(storage, episode);
  for (int attempt = 1; attempt <= kMaxIDAttempts; ++attempt) {
    std::string id = generate();
    // A candidate too short to have a shard still uses up an attempt, so a generator that keeps
    // giving such ids ends in the error below rather than looping forever.
    if (id.size() < 2) continue;
    std::string want = id.substr(0, 2);
    // A folder with exactly the wanted name is no collision, since documents with the same first
    // two characters share a shard.
    const std::string existing = CaseVariantShard(store_dir, want);
    if (existing.empty()) return id;
    log::Warn(
        "generateNonCollidingDocumentID: rejecting id whose shard would case-collide with "
        "existing dir",
        {{"component", "automerge-engine"},
         {"id", id},
         {"wantShard", want},
         {"existingShardOnDisk", existing},
         {"attempt", attempt}});
  }
  return Failf(
      "could not generate non-colliding document ID after {} attempts (every candidate shard "
      "matched an existing case-different shard)",
      kMaxIDAttempts);
}

Status ValidateEpisodeName(std::string_view episode) {
  if (episode.empty()) return Fail("automerge: episode name is empty");
  // The length 3 is given explicitly so that the NUL belongs to the set; built from the literal
  // alone, the view would stop before it. Refusing a leading dot also covers "." and "..".
  if (episode.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      episode.starts_with('.')) {
    return Failf("automerge: invalid episode name {}", base::Quote(episode));
  }
  return Ok();
}

// Pure text work: no folder is created, and the episode name is taken as given,
// ValidateEpisodeName being a separate call.
std::string StoreDir(const std::string& storage, const std::string& episode) {
  return base::path::Join(base::path::Join(base::path::Join(storage, "episodes"), episode),
                          "crdt-storage");
}

Result<std::string> DocumentPathIn(const std::string& store_dir, const std::string& id) {
  // Two characters name the shard and at least one must be left for the file. Later code that
  // takes the first two characters relies on this check.
  if (id.size() < 3) {
    return Failf("document ID {} is too short (need at least 3 characters)", base::Quote(id));
  }
  std::string_view shard = std::string_view(id).substr(0, 2), rest = std::string_view(id).substr(2);
  // Without this, "ab.." would name the store folder itself and "..ab" an entry beside it.
  if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos || shard == ".." ||
      rest == "." || rest == "..") {
    return Failf("document ID {} would leave its shard directory", base::Quote(id));
  }
  // The store folder is clean and the two names hold no separator, so joining
  // them is putting a slash between.
  std::string path;
  // The two extra bytes are for the slashes.
  path.reserve(store_dir.size() + id.size() + 2);
  path.append(store_dir).append("/").append(shard).append("/").append(rest);
  return path;
}

Result<std::string> DocumentPath(const std::string& storage, const std::string& episode,
                                 const std::string& id) {
  return DocumentPathIn(StoreDir(storage, episode), id);
}

Result<std::string> LoadDocument(const std::string& storage, const std::string& episode,
                                 const std::string& id) {
  auto path = DocumentPath(storage, episode, id);
  if (!path) return Fail(Wrap(path.error(), "load document"));
  auto bytes = base::ReadFile(*path);
  if (!bytes) return Fail(Wrapf(bytes.error(), "load document {}", id));
  return std::move(*bytes);
}

FileStamp FileStamp::Of(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec),
                   static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

Status SaveDocument(const std::string& storage, const std::string& episode, const std::string& id,
                    std::string_view bytes) {
  auto path = DocumentPath(storage, episode, id);
  if (!path) return Fail(Wrap(path.error(), "save document"));
  // A collision is logged and the save still goes ahead.
  WarnIfShardCaseCollision(storage, episode, id);
  const std::string store_dir = StoreDir(storage, episode);
  std::string shard_dir = base::path::Join(store_dir, id.substr(0, 2));
  if (auto st = base::MakeDirs(shard_dir, kStoreDirMode); !st) {
    return Fail(Wrapf(st.error(), "save document {}: create directory", id));
  }

  // The writer reports through this pointer how far it got, so that the error can say whether
  // writing the temporary file or putting it in place failed.
  base::AtomicWriteStep step = base::AtomicWriteStep::kCreate;
  base::AtomicWriteOptions options;
  options.failed_step = &step;
  if (auto st = base::WriteFileAtomic(*path, bytes, kStoreFileMode, options); !st) {
    bool renaming =
        step == base::AtomicWriteStep::kRename || step == base::AtomicWriteStep::kSyncDir;
    return Fail(
        Wrapf(st.error(), "save document {}: {}", id, renaming ? "rename temp" : "write temp"));
  }
  // Noted after the new file is in place, so a reader who sees the new sequence number also finds
  // the new bytes.
  NoteStoredDocumentChanged(storage, episode, id);
  return Ok();
}

// Gives the inode and size that AppendDocument takes as `expected`, for a caller who did not get
// them from an earlier append.
Result<StoredFile> StatDocument(const std::string& storage, const std::string& episode,
                                const std::string& id) {
  QUIRN_ASSIGN_OR_RETURN(std::string path, DocumentPath(storage, episode, id));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(base::PathError("stat", path, errno));
  return StoredFile{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size)};
}

Result<StoredFile> AppendDocument(const std::string& storage, const std::string& episode,
                                  const std::string& id, std::string_view bytes,
                                  const StoredFile& expected) {
  auto path = DocumentPath(storage, episode, id);
  if (!path) return Fail(Wrap(path.error(), "append document"));
  // No O_CREAT: an append needs a file that is already there, and a missing one fails here before
  // anything is noted.
  int fd = ::open(path->c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Wrapf(base::PathError("open", *path, errno), "append document {}", id));
  }
  base::UniqueFd closer(fd);
  // Noted whatever happens below: a failed write may still have moved the file.
  struct Noter {
    // Holds references, which is fine because the object lives no longer than the call. Even a
    // refused append is noted; that costs readers a needless reread but never hides a change.
    const std::string &storage, &episode, &id;
    ~Noter() { NoteStoredDocumentChanged(storage, episode, id); }
  } noter{storage, episode, id};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Fail(Wrapf(base::PathError("stat", *path, errno), "append document {}", id));
  }
  // A save renames in a new file and so changes the inode; another append changes the size. Either
  // would make `expected.size` the wrong place to write.
  if (static_cast<uint64_t>(st.st_ino) != expected.inode ||
      static_cast<uint64_t>(st.st_size) != expected.size) {
    return Failf("append document {}: the file changed since it was last written", id);
  }
  // The end is where the last save left it, as checked above: pwrite there
  // rather than O_APPEND, so a retry after a cut-back writes the same bytes.
  uint64_t at = expected.size;
  std::string_view left = bytes;
  while (!left.empty()) {
    ssize_t n = ::pwrite(fd, left.data(), left.size(), static_cast<off_t>(at));
    // Interrupted before anything was written, so the same bytes are tried again at the same
    // offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of zero sets no errno, so EIO stands in for it.
      int err = n < 0 ? errno : EIO;
      (void)::ftruncate(fd, static_cast<off_t>(expected.size));
      return Fail(Wrapf(base::PathError("write", *path, err), "append document {}", id));
    }
    // A short write goes on from where it stopped: if 6 of 10 bytes land at offset 100, the next
    // call writes 4 at 106.
    at += static_cast<uint64_t>(n);
    left.remove_prefix(static_cast<size_t>(n));
  }
  // Flushes the bytes and the new size. If this fails the append counts as not done, so the tail
  // is cut off again.
  if (::fdatasync(fd) != 0) {
    int err = errno;
    (void)::ftruncate(fd, static_cast<off_t>(expected.size));
    return Fail(Wrapf(base::PathError("sync", *path, err), "append document {}", id));
  }
  // The inode is unchanged and `at` is the new end, so this result can be passed as `expected` to
  // the next append.
  return StoredFile{expected.inode, at};
}

Status TruncateDocument(const std::string& storage, const std::string& episode,
                        const std::string& id, uint64_t size) {
  QUIRN_ASSIGN_OR_RETURN(std::string path, DocumentPath(storage, episode, id));
  // `size` must not exceed the file's present length, because truncate would then extend the file
  // with zero bytes.
  const int rc = ::truncate(path.c_str(), static_cast<off_t>(size));
  // Kept before the note below, whose locking and allocation may overwrite errno.
  const int err = errno;
  NoteStoredDocumentChanged(storage, episode, id);
  if (rc != 0) {
    return Fail(Wrapf(base::PathError("truncate", path, err), "cut back document {}", id));
  }
  return Ok();
}

int RemoveStaleTempFiles(const std::string& storage, const std::string& episode,
                         int64_t max_age_seconds) {
  const std::string dir = StoreDir(storage, episode);
  // With the clock at 10000 and a maximum age of 3600 the cutoff is 6400: a file changed at 6399
  // goes, one changed at 6400 stays. The age keeps the temporary file of a write still running
  // from being removed.
  const int64_t cutoff = static_cast<int64_t>(::time(nullptr)) - max_age_seconds;
  int removed = 0;
  auto sweep = [&](const std::string& folder, auto is_temp) {
    auto entries = ReadDir(folder);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (e.is_dir || !is_temp(e.name)) continue;
      std::string path = folder + "/" + e.name;
      struct stat st {};
      // lstat and the regular-file test leave links and special files alone, whatever their names.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime >= cutoff) {
        continue;
      }
      if (::unlink(path.c_str()) == 0) {
        ++removed;
        log::Debug("Removed stale document temp file",
                   {{"component", "automerge-storage"}, {"path", path}});
      }
    }
  };
  // Temporary files of the mapping lie in the store folder itself, beside the shards, so that
  // folder gets its own pattern.
  sweep(dir, [](std::string_view name) { return name.starts_with(".file-mapping.json.tmp-"); });
  auto shards = ReadDir(dir);
  if (!shards) return removed;
  for (const auto& shard : *shards) {
    if (!shard.is_dir) continue;
    sweep(dir + "/" + shard.name, [](std::string_view name) {
      return name.starts_with('.') && name.find(".tmp-") != std::string_view::npos;
    });
  }
  return removed;
}

Status DeleteDocument(const std::string& storage, const std::string& episode,
                      const std::string& id) {
  auto path = DocumentPath(storage, episode, id);
  if (!path) return Fail(Wrap(path.error(), "delete document"));
  const int rc = ::unlink(path->c_str());
  const int err = errno;
  NoteStoredDocumentChanged(storage, episode, id);
  // A file already gone counts as deleted, so deleting twice succeeds.
  if (rc != 0 && err != ENOENT) {
    return Fail(Wrapf(base::PathError("remove", *path, err), "delete document {}", id));
  }
  return Ok();
}

Result<std::string> MoveDocumentAside(const std::string& storage, const std::string& episode,
                                      const std::string& id) {
  QUIRN_ASSIGN_OR_RETURN(std::string path, DocumentPath(storage, episode, id));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string aside = fmt::format("{}.corrupt-{}", path, now);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return Fail(Wrapf(base::PathError("rename", path, errno), "move document {} aside", id));
  }
  // Reached only after the rename worked; a failed one leaves the document as it was, with nothing
  // to note.
  NoteStoredDocumentChanged(storage, episode, id);
  return aside;
}

namespace {

// Entry numbers are consecutive and the last equals `seq`, since entries are added at the back and
// dropped from the front. StoredDocumentChangesSince depends on this to detect a gap.
struct ChangeLog {
  uint64_t seq = 0;                                // of the newest entry
  std::deque<std::pair<uint64_t, std::string>> entries;  // oldest first
};
// Guards the map and the logs in it; hold it for as long as a reference from ChangeLogs is in use.
std::mutex g_change_logs_mu;
std::unordered_map<std::string, ChangeLog>& ChangeLogs() {
  static auto* logs = new std::unordered_map<std::string, ChangeLog>();  // lives for the process
  return *logs;
}
std::string ChangeLogKey(const std::string& storage, const std::string& episode) {
  std::string key;
  key.reserve(storage.size() + 1 + episode.size());
  // The NUL keeps "a" + "bc" apart from "ab" + "c". The path is used as written, so readers and
  // writers must spell it alike to share a log.
  key.append(storage).append(1, '\0').append(episode);
  return key;
}

}  // namespace

void NoteStoredDocumentChanged(const std::string& storage, const std::string& episode,
                               const std::string& id) {
  std::lock_guard lock(g_change_logs_mu);
  ChangeLog& log = ChangeLogs()[ChangeLogKey(storage, episode)];
  // The first change gets number 1, which leaves 0 to mean "before any change".
  log.entries.emplace_back(++log.seq, id);
  if (log.entries.size() > kMaxNotedChanges) log.entries.pop_front();
}

StoredDocumentChanges StoredDocumentChangesSince(const std::string& storage,
                                                 const std::string& episode, uint64_t since) {
  StoredDocumentChanges out;
  std::lock_guard lock(g_change_logs_mu);
  auto it = ChangeLogs().find(ChangeLogKey(storage, episode));
  if (it == ChangeLogs().end()) {
    // Nothing has been noted for this store, so a caller at 0 has missed nothing, while any other
    // position cannot have come from this log.
    out.complete = since == 0;
    return out;
  }
  const ChangeLog& log = it->second;
  // Set before the checks below, so a caller told the log is incomplete can reread everything and
  // go on from this position.
  out.seq = log.seq;
  if (since > log.seq) {
    out.complete = false;
    return out;
  }
  // The oldest kept entry must follow `since` directly, or some are gone.
  const uint64_t first = log.entries.empty() ? log.seq + 1 : log.entries.front().first;
  // If the kept entries start at 5, `since` 4 is complete because 5 comes next, but `since` 3 is
  // not, as change 4 has been dropped.
  if (since + 1 < first) {
    out.complete = false;
    return out;
  }
  // The views point into the log's own strings, which stay put while the lock is held.
  std::set<std::string_view> seen;
  auto from = std::lower_bound(log.entries.begin(), log.entries.end(), since + 1,
                               [](const auto& e, uint64_t s) { return e.first < s; });
  for (; from != log.entries.end(); ++from) {
    if (seen.insert(from->second).second) out.ids.push_back(from->second);
  }
  return out;
}

// Gives 0 for a store with no log and does not create one. Take the position before reading
// documents, so that a change made during the read is reported by the next query.
uint64_t StoredDocumentChangeSeq(const std::string& storage, const std::string& episode) {
  std::lock_guard lock(g_change_logs_mu);
  auto it = ChangeLogs().find(ChangeLogKey(storage, episode));
  return it == ChangeLogs().end() ? 0 : it->second.seq;
}

void WarnIfShardCaseCollision(const std::string& storage, const std::string& episode,
                              const std::string& id) {
  if (id.size() < 2) return;
  std::string want = id.substr(0, 2);
  {
    const std::string name = CaseVariantShard(StoreDir(storage, episode), want);
    if (!name.empty()) {
      log::Warn(
          "SaveDocument: shard prefix would case-collide with existing sibling on "
          "case-insensitive filesystem",
          {{"component", "automerge-storage"},
           {"episode", episode},
           {"documentId", id},
           {"wantShard", want},
           {"existingShardOnDisk", name},
           {"hint", "id may be silently case-folded; downstream base58check will fail"}});
      return;
    }
  }
}

namespace {

std::string CanonicalizeUncached(const std::string& fs_id) {
  // An id containing '-' is passed through without a checksum test.
  if (fs_id.find('-') != std::string::npos || Base58CheckValidate(fs_id)) return fs_id;
  if (fs_id.size() < 2) return "";
  std::string rest = fs_id.substr(2);
  char c0 = fs_id[0], c1 = fs_id[1];
  // For an id starting "aB" the candidates start "AB", "ab" and "Ab". The rest is left alone
  // because only the shard name is taken to be folded.
  for (auto [a, b] :
       {std::pair{Flip(c0), c1}, std::pair{c0, Flip(c1)}, std::pair{Flip(c0), Flip(c1)}}) {
    std::string candidate = std::string{a, b} + rest;
    // Flipping a digit changes nothing, so that candidate equals the input, which has already
    // failed, and is not hashed again.
    if (candidate != fs_id && Base58CheckValidate(candidate)) return candidate;
  }
  return "";
}

}  // namespace

std::string CanonicalizeFSDocumentID(const std::string& fs_id) {
  // Every scan of a store asks again for every stored id, and each answer
  // costs two SHA-256 digests or more; the answer depends on the text alone.
  constexpr size_t kMaxRemembered = 200000;
  static std::mutex mu;
  static auto* remembered = new std::unordered_map<std::string, std::string>();  // process-wide
  {
    std::lock_guard lock(mu);
    if (auto it = remembered->find(fs_id); it != remembered->end()) return it->second;
  }
  // Worked out without the lock so that other threads need not wait for the hashing. Two may
  // compute the same id, and the second emplace then does nothing.
  std::string canonical = CanonicalizeUncached(fs_id);
  std::lock_guard lock(mu);
  // Bounds the memory by starting over instead of evicting single entries. Empty answers are
  // remembered too.
  if (remembered->size() >= kMaxRemembered) remembered->clear();
  remembered->emplace(fs_id, canonical);
  return canonical;
}

Result<std::vector<std::string>> ScanDocumentIDs(const std::string& storage,
                                                 const std::string& episode) {
  std::string dir = StoreDir(storage, episode);
  std::vector<std::string> ids;
  auto entries = ReadDir(dir);
  if (!entries) {
    // A store folder not yet created holds no documents, which is not an error.
    if (entries.error().Is(base::ErrNotExist)) return ids;
    return Fail(Wrap(entries.error(), "scan documents"));
  }
  for (const auto& shard : *entries) {
    if (!shard.is_dir) continue;
    auto files = ReadDir(dir + "/" + shard.name);
    // One unreadable shard fails the whole scan, so a partial list is never taken for the full
    // one.
    if (!files) return Fail(Wrapf(files.error(), "scan documents: read shard {}", shard.name));
    for (const auto& f : *files) {
      if (f.is_dir || !IsDocumentFileName(f.name)) continue;
      std::string id = shard.name + f.name;
      // Found as file "orage-adapter-id" in folder "st": it has the layout of a document but is
      // not one.
      if (id == "storage-adapter-id") continue;
      ids.push_back(std::move(id));
    }
  }
  // Folder order is not enough when shard names differ in length: "a" + "z" is read before "ab" +
  // "c" but sorts after it.
  std::sort(ids.begin(), ids.end());
  return ids;
}

namespace {

// A folder's time is trusted later only if it was older, when the folder was
// read, than the coarsest tick a change could share with it: a change in the
// same tick leaves the time as it was. Times without nanoseconds come from a
// file system that counts whole seconds.
bool SettledAt(const struct stat& st, const timespec& read_at) {
  // The margin is 50 ms, or 2 s when the nanoseconds are zero. A folder changed at 10 s sharp and
  // read at 11.5 s is not settled; read at 12.5 s it is.
  const int64_t margin_ns = st.st_mtim.tv_nsec != 0 ? 50'000'000 : 2'000'000'000;
  const int64_t changed =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const int64_t read = static_cast<int64_t>(read_at.tv_sec) * 1'000'000'000 + read_at.tv_nsec;
  return changed + margin_ns < read;
}

}  // namespace

Result<std::vector<std::string>> StoredIDLister::List() {
  QUIRN_ASSIGN_OR_RETURN(auto ids, ListShared());
  return *ids;
}

Result<std::shared_ptr<const std::vector<std::string>>> StoredIDLister::ListRecent(
    std::chrono::steady_clock::duration max_age) {
  // After a failed look both fields are empty, so the folders are looked at again whatever
  // `max_age` is.
  if (ids_ && looked_at_ && std::chrono::steady_clock::now() - *looked_at_ <= max_age) return ids_;
  return ListShared();
}

Result<std::shared_ptr<const std::vector<std::string>>> StoredIDLister::ListShared() {
  // Taken before the first stat, so the age ListRecent measures is never less than the real age of
  // what was seen.
  const auto started = std::chrono::steady_clock::now();
  looked_at_.reset();
  // Reads a folder through `read` unless its stamp shows the kept names
  // still hold; ENOENT of the folder is answered with `missing`.
  bool read_any = false;
  // Shards are looked at from the store folder: a listing over a large
  // store is mostly these stats, and most of a stat is walking the path.
  base::UniqueFd store_fd;
  // `shard` names the folder inside the store, or is null for the store.
  auto refresh = [&read_any, &store_fd](const std::string& dir, const std::string* shard,
                                        std::optional<Folder>& kept, auto read) -> Status {
    struct stat st {};
    // Falls back to the full path for the store folder itself, or when the store folder could not
    // be opened.
    const int rc = shard != nullptr && store_fd.get() >= 0
                       ? ::fstatat(store_fd.get(), shard->c_str(), &st, 0)
                       : ::stat(dir.c_str(), &st);
    if (rc != 0) return Fail(base::PathError("stat", dir, errno));
    Stamp now{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<uint64_t>(st.st_ino),
              static_cast<uint64_t>(st.st_dev)};
    // An equal stamp is not enough: an unsettled one may hide a change made in the same tick, so
    // that folder is read again.
    if (kept && kept->stamp.settled && kept->stamp == now) return Ok();
    read_any = true;
    // The clock and the stat both come before the listing, so a change made while reading gives
    // the folder a later time than the stamp kept here.
    timespec read_at{};
    ::clock_gettime(CLOCK_REALTIME, &read_at);
    QUIRN_ASSIGN_OR_RETURN(auto entries, ReadDir(dir));
    now.settled = SettledAt(st, read_at);
    Folder f{now, {}};
    for (const auto& e : entries) read(e, f.names);
    kept = std::move(f);
    return Ok();
  };

  if (auto st = refresh(store_dir_, nullptr, root_,
                        [](const DirEntry& e, std::vector<std::string>& names) {
                          if (e.is_dir) names.push_back(e.name);
                        });
      !st) {
    // Everything kept is dropped and the generation moves on, so what callers derived from the old
    // listing is not reused.
    root_.reset();
    shards_.clear();
    ids_.reset();
    ++generation_;
    if (st.error().Is(base::ErrNotExist)) return std::make_shared<const std::vector<std::string>>();
    return Fail(Wrap(st.error(), "scan documents"));
  }
  store_fd.Reset(::open(store_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::map<std::string, Folder> shards;
  for (const std::string& shard : root_->names) {
    std::optional<Folder> kept;
    // Moves the kept folder out of the old map, which from here on holds emptied entries until it
    // is replaced or cleared.
    if (auto it = shards_.find(shard); it != shards_.end()) kept = std::move(it->second);
    auto st = refresh(store_dir_ + "/" + shard, &shard, kept,
                      [](const DirEntry& e, std::vector<std::string>& names) {
                        if (!e.is_dir && IsDocumentFileName(e.name)) names.push_back(e.name);
                      });
    if (!st) {
      // Gone since the root was read: the next look reads the root again.
      if (st.error().Is(base::ErrNotExist)) {
        root_->stamp.settled = false;
        read_any = true;
        continue;
      }
      // The old map has been partly moved from and cannot be kept, so the next look starts from
      // nothing.
      shards_.clear();
      root_.reset();
      ids_.reset();
      ++generation_;
      return Fail(Wrapf(st.error(), "scan documents: read shard {}", shard));
    }
    shards.emplace(shard, std::move(*kept));
  }
  // A shard kept from before but no longer listed changes the ids too.
  if (shards.size() != shards_.size()) read_any = true;
  shards_ = std::move(shards);
  looked_at_ = started;
  // Every folder as it was: the same answer as last time.
  if (!read_any && ids_) return ids_;
  ++generation_;
  std::vector<std::string> ids;
  for (const auto& [shard, folder] : shards_) {
    for (const std::string& name : folder.names) {
      std::string id = shard + name;
      if (id != "storage-adapter-id") ids.push_back(std::move(id));
    }
  }
  std::sort(ids.begin(), ids.end());
  // A fresh vector is made instead of changing the old one, so callers still holding the previous
  // answer see it unchanged.
  ids_ = std::make_shared<const std::vector<std::string>>(std::move(ids));
  return ids_;
}

}  // namespace quirn::automerge
