// The two-way mapping between project file paths and the ids of their CRDT
// documents, with up to ten earlier paths per document, kept in
// crdt-storage/file-mapping.json and the log of its later changes beside it
// (file-mapping.log).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/files.h"

namespace quirn::automerge {

inline constexpr size_t kMaxPreviousPaths = 10;

class FileMapping {
 public:
  // A mapping bound to `path`; an empty path is never written.
  explicit FileMapping(std::string path) : path_(std::move(path)) {}

  // A missing file gives an empty mapping. The current form
  // {"fileMappings": {...}, "previousPaths": {...}} and the older flat
  // {path: id} form are both read. The changes the log beside it records on
  // top of exactly these bytes are applied after it, up to the first torn or
  // damaged record; a log written on top of other bytes is ignored.
  static Result<std::shared_ptr<FileMapping>> Load(const std::string& path);

  std::string GetDocID(const std::string& file_path) const;
  std::string GetFilePath(const std::string& doc_id) const;
  std::vector<std::string> GetPreviousPaths(const std::string& doc_id) const;
  std::string GetDocIDByAlias(const std::string& file_path) const;
  std::map<std::string, std::string> AllMappings() const;

  void Set(const std::string& file_path, const std::string& doc_id);
  void Remove(const std::string& file_path);

  // Writes the file; skipped when the file already holds this mapping, as
  // written or loaded earlier by this object. The file's bytes are synced
  // before it replaces the old one, so it is never torn. Its new name is
  // synced too unless every change since the last synced write added a new
  // path for a new document: a crash may then leave the mapping before those
  // additions, and their documents (which name their paths) are found again
  // as orphans by the look for a path's document and the reconciliation at
  // start.
  // When this object keeps a log (see Commit), nothing is written while the
  // file and the log hold every change; otherwise, and when a log lies
  // beside the file, the log starts afresh on top of the new file.
  Status Save() const;

  // Makes the changes since the last write durable at a cost that does not
  // grow with the mapping: they are appended to the log and synced, and the
  // whole file is written (and the log started afresh) only on the first
  // call, and when the log has grown to the size of the file. A crash at any
  // point leaves the mapping as before or after the call.
  Status Commit() const;

  const std::string& path() const { return path_; }
  // The log beside `path`: "file-mapping.log" for "file-mapping.json".
  std::string LogPath() const;
  // Moves on with every change of the tables.
  uint64_t Generation() const;

 private:
  // One change of the tables, kept until a write holds it.
  struct Op {
    uint64_t generation = 0;
    bool remove = false;
    std::string file_path;  // cleaned
    std::string doc_id;
  };

  void AddPreviousPathLocked(const std::string& doc_id, const std::string& old_path);
  // Fills the tables from the file's bytes.
  Status LoadTables(const std::string& bytes);
  // Applies the records of a log read beside the file; false when the log
  // was not written on top of `file_bytes`.
  bool ReplayLog(std::string_view file_bytes, std::string_view log);
  // Under save_mu_: writes the whole file with its name synced, then starts
  // the log afresh on top of it.
  Status CompactLocked() const;
  Status WriteFileLocked(const std::string& bytes, uint64_t generation, bool sync_dir) const;
  Status StartLogLocked(const std::string& file_bytes) const;
  void DropOpsThrough(uint64_t generation) const;
  std::string EncodeLocked() const;
  // One member of "fileMappings" as the file holds it.
  static std::string EncodeEntry(const std::string& file_path, const std::string& doc_id);

  mutable std::shared_mutex mu_;
  uint64_t generation_ = 0;  // counts the changes of the tables
  // Held across a save so that the file always ends up with the newest
  // tables, and the generation the file holds; none when unknown.
  mutable std::mutex save_mu_;
  mutable std::optional<uint64_t> written_generation_;
  // The generation of the last change that was not a pure addition, and the
  // one the last write with its name synced held.
  uint64_t changed_generation_ = 0;
  mutable uint64_t synced_generation_ = 0;
  // The file beside the mapping that the next write fills and swaps in
  // (guarded by save_mu_); its name is this object's own, so two writers
  // never fill the same one.
  mutable std::optional<std::string> spare_;
  // The spare was the mapping before a swap whose names are not yet synced.
  mutable bool spare_was_mapping_ = false;
  // The changes no write holds yet (under mu_); kept only for a bound file.
  mutable std::vector<Op> ops_;
  // Guarded by save_mu_: the generation the file and the log hold together;
  // the open log, its length and the file's length (the log is started
  // afresh once it outgrows the file).
  mutable std::optional<uint64_t> committed_generation_;
  mutable base::UniqueFd log_fd_;
  mutable uint64_t log_size_ = 0;
  mutable uint64_t file_size_ = 0;
  // Load found a log on top of the file; its intact records end here.
  mutable bool log_loaded_ = false;
  mutable uint64_t log_valid_size_ = 0;
  mutable uint64_t log_loaded_size_ = 0;
  std::map<std::string, std::string> file_to_doc_;
  // Each member of file_to_doc_ encoded, by the same keys: a new file's save
  // writes the whole mapping, and encoding every path again each time was
  // most of its cost.
  std::map<std::string, std::string> encoded_files_;
  mutable size_t encoded_size_hint_ = 0;
  std::map<std::string, std::string> doc_to_file_;
  std::map<std::string, std::vector<std::string>> doc_to_previous_paths_;
  std::string path_;
};

inline Result<std::shared_ptr<FileMapping>> LoadFileMapping(const std::string& path) {
  return FileMapping::Load(path);
}

}  // namespace quirn::automerge
