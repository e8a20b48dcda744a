#include "pkg/automerge/filemapping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace quirn::automerge {
namespace {

using base::json::Json;

Result<std::map<std::string, std::string>> StringMap(const Json& j) {
  if (!j.is_object()) return Fail("not a JSON object of strings");
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return Failf("value of {} is not a string", base::json::EncodeString(k));
    out[k] = v.get<std::string>();
  }
  return out;
}

// A name for this object's spare file beside `path`, in the form the sweep of
// stale temporary files knows; empty without a random source.
std::string SpareName(const std::string& path) {
  constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto bytes = base::RandomBytes(6);
  if (!bytes) return "";
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  name += "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
  for (unsigned char b : *bytes) name += kChars[b % kChars.size()];
  return name;
}

// Writes `bytes` into the spare file (made when missing), syncs them and
// swaps the spare with the mapping file in one rename: the mapping's old
// file becomes the next spare. Replacing the mapping by a new file would
// free a file per write, and some file systems then make each later file
// creation in the folder scan past every file freed in the last minute.
// False when nothing was swapped (no mapping file yet, no such rename here,
// any failure before the swap): the caller writes the usual way, which also
// words the error.
Status SyncDir(const std::string& dir) {
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0) {
    return Fail(base::PathError("sync", dir, errno));
  }
  return Ok();
}

// `spare_was_mapping`: the spare's file was the mapping until a swap whose
// names were not synced. After a crash the folder may still name it the
// mapping, so its names are synced before it is overwritten: otherwise a
// crash mid-fill could leave a torn mapping.
Result<bool> SwapInMapping(const std::string& path, const std::string& spare,
                           std::string_view bytes, bool sync_dir, bool spare_was_mapping) {
  struct stat st {};
  if (spare.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string dir = path.substr(0, path.find_last_of('/'));
  if (spare_was_mapping && !SyncDir(dir)) return false;
  base::UniqueFd fd(::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return false;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  // Exactly the store's mode: creation modes are reduced by the umask.
  if (::fchmod(fd.get(), kStoreFileMode) != 0) return false;
  if (!base::WriteFull(fd.get(), bytes, spare)) return false;
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return false;
  if (::fdatasync(fd.get()) != 0) return false;
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    return false;
  }
  if (!sync_dir) return true;
  QUIRN_RETURN_IF_ERROR(SyncDir(dir));
  return true;
}

// The log's first line names the bytes of the file it was written on top of;
// each later line is one change, a JSON array behind the start of its own
// digest, so that a torn or damaged record ends the replay.
constexpr std::string_view kLogMagic = "quirn-file-mapping-log 1 ";
constexpr size_t kRecordDigestSize = 8;
// The log is started afresh once it outgrows the file, or this, whichever is
// larger: the whole file is then rewritten about once per its own size of
// records, so a change costs the same at any size of mapping.
constexpr uint64_t kMinLogLimit = 256 * 1024;

std::string LogHeader(std::string_view file_bytes) {
  return std::string(kLogMagic) + base::Sha256Hex(file_bytes) + "\n";
}

void AppendRecord(std::string& out, bool remove, const std::string& file_path,
                  const std::string& doc_id) {
  std::string record = remove ? "[\"remove\"," : "[\"set\",";
  base::json::AppendString(record, file_path);
  if (!remove) {
    record += ',';
    base::json::AppendString(record, doc_id);
  }
  record += ']';
  out += base::Sha256Hex(record).substr(0, kRecordDigestSize);
  out += ' ';
  out += record;
  out += '\n';
}

}  // namespace

std::string FileMapping::LogPath() const {
  std::string_view base = path_;
  if (base.ends_with(".json")) base.remove_suffix(5);
  return std::string(base) + ".log";
}

bool FileMapping::ReplayLog(std::string_view file_bytes, std::string_view log) {
  const std::string header = LogHeader(file_bytes);
  if (!log.starts_with(header)) return false;
  size_t pos = header.size();
  while (pos < log.size()) {
    const size_t end = log.find('\n', pos);
    if (end == std::string_view::npos) break;  // torn by a crash mid-append
    std::string_view line = log.substr(pos, end - pos);
    if (line.size() <= kRecordDigestSize + 1 || line[kRecordDigestSize] != ' ') break;
    std::string_view record = line.substr(kRecordDigestSize + 1);
    if (base::Sha256Hex(record).substr(0, kRecordDigestSize) != line.substr(0, kRecordDigestSize)) {
      break;
    }
    auto parsed = base::json::Parse(record);
    if (!parsed || !parsed->is_array() || parsed->empty()) break;
    const Json& r = *parsed;
    auto str = [&](size_t i) -> const std::string* {
      return i < r.size() && r[i].is_string() ? r[i].get_ptr<const std::string*>() : nullptr;
    };
    const std::string* kind = str(0);
    const std::string* file_path = str(1);
    if (kind == nullptr || file_path == nullptr) break;
    if (*kind == "set" && str(2) != nullptr && r.size() == 3) {
      Set(*file_path, *str(2));
    } else if (*kind == "remove" && r.size() == 2) {
      Remove(*file_path);
    } else {
      break;
    }
    pos = end + 1;
  }
  log_valid_size_ = pos;
  return true;
}

Result<std::shared_ptr<FileMapping>> FileMapping::Load(const std::string& path) {
  auto m = std::make_shared<FileMapping>(path);
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    if (bytes.error().Is(base::ErrNotExist)) return m;
    return Fail(Wrap(bytes.error(), "load file mapping"));
  }
  QUIRN_RETURN_IF_ERROR(m->LoadTables(*bytes));
  // The changes recorded since the file was written. A log that cannot be
  // read is left to the next write, which starts it afresh.
  if (auto log = base::ReadFile(m->LogPath()); log && m->ReplayLog(*bytes, *log)) {
    m->log_loaded_ = true;
    m->log_loaded_size_ = log->size();
    m->file_size_ = bytes->size();
  }
  m->ops_.clear();
  m->committed_generation_ = m->generation_;
  return m;
}

Status FileMapping::LoadTables(const std::string& bytes_in) {
  FileMapping* m = this;
  const std::string* bytes = &bytes_in;
  auto parsed = base::json::Parse(*bytes);
  auto add = [&](const std::map<std::string, std::string>& table) {
    for (const auto& [p, id] : table) {
      std::string clean = base::path::Clean(p);
      m->file_to_doc_[clean] = id;
      m->doc_to_file_[id] = clean;
    }
    for (const auto& [p, id] : m->file_to_doc_) m->encoded_files_[p] = EncodeEntry(p, id);
  };
  if (parsed && parsed->is_object()) {
    const Json* files = base::json::Find(*parsed, "fileMappings");
    const Json* previous = base::json::Find(*parsed, "previousPaths");
    if (files != nullptr && !files->is_null()) {
      auto table = StringMap(*files);
      bool previous_ok = previous == nullptr || previous->is_null() || previous->is_object();
      std::map<std::string, std::vector<std::string>> prev;
      if (previous_ok && previous != nullptr && previous->is_object()) {
        for (const auto& [id, list] : previous->items()) {
          if (list.is_null()) continue;
          if (!list.is_array()) {
            previous_ok = false;
            break;
          }
          auto& out = prev[id];
          for (const auto& p : list) {
            if (!p.is_string()) {
              previous_ok = false;
              break;
            }
            out.push_back(base::path::Clean(p.get<std::string>()));
          }
        }
      }
      if (table && previous_ok) {
        add(*table);
        m->doc_to_previous_paths_ = std::move(prev);
        // A file in the form a save would write needs no rewrite until the
        // tables change.
        if (m->EncodeLocked() == *bytes) m->written_generation_ = m->generation_;
        return Ok();
      }
    }
  }
  // The older form: one flat object from path to id.
  if (!parsed) return Fail(Wrap(parsed.error(), "load file mapping: parse"));
  auto flat = StringMap(*parsed);
  if (!flat) return Fail(Wrap(flat.error(), "load file mapping: parse"));
  add(*flat);
  return Ok();
}

std::string FileMapping::GetDocID(const std::string& file_path) const {
  std::shared_lock lock(mu_);
  auto it = file_to_doc_.find(base::path::Clean(file_path));
  return it == file_to_doc_.end() ? "" : it->second;
}

std::string FileMapping::GetFilePath(const std::string& doc_id) const {
  std::shared_lock lock(mu_);
  auto it = doc_to_file_.find(doc_id);
  return it == doc_to_file_.end() ? "" : it->second;
}

std::vector<std::string> FileMapping::GetPreviousPaths(const std::string& doc_id) const {
  std::shared_lock lock(mu_);
  auto it = doc_to_previous_paths_.find(doc_id);
  return it == doc_to_previous_paths_.end() ? std::vector<std::string>{} : it->second;
}

std::string FileMapping::GetDocIDByAlias(const std::string& file_path) const {
  std::string clean = base::path::Clean(file_path);
  std::shared_lock lock(mu_);
  for (const auto& [id, paths] : doc_to_previous_paths_) {
    if (std::find(paths.begin(), paths.end(), clean) != paths.end()) return id;
  }
  return "";
}

std::map<std::string, std::string> FileMapping::AllMappings() const {
  std::shared_lock lock(mu_);
  return file_to_doc_;
}

void FileMapping::AddPreviousPathLocked(const std::string& doc_id, const std::string& old_path) {
  auto& list = doc_to_previous_paths_[doc_id];
  if (std::find(list.begin(), list.end(), old_path) != list.end()) return;
  list.push_back(old_path);
  if (list.size() > kMaxPreviousPaths) {
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxPreviousPaths));
  }
}

void FileMapping::Set(const std::string& file_path, const std::string& doc_id) {
  std::string clean = base::path::Clean(file_path);
  std::unique_lock lock(mu_);
  bool addition = true;
  if (auto it = file_to_doc_.find(clean); it != file_to_doc_.end()) {
    if (it->second == doc_id) return;
    doc_to_file_.erase(it->second);
    addition = false;
  }
  if (auto it = doc_to_file_.find(doc_id); it != doc_to_file_.end() && it->second != clean) {
    addition = false;
    std::string old_path = it->second;
    file_to_doc_.erase(old_path);
    encoded_files_.erase(old_path);
    AddPreviousPathLocked(doc_id, old_path);
  }
  file_to_doc_[clean] = doc_id;
  encoded_files_[clean] = EncodeEntry(clean, doc_id);
  doc_to_file_[doc_id] = clean;
  ++generation_;
  if (!addition) changed_generation_ = generation_;
  if (!path_.empty()) ops_.push_back(Op{generation_, false, std::move(clean), doc_id});
}

void FileMapping::Remove(const std::string& file_path) {
  std::string clean = base::path::Clean(file_path);
  std::unique_lock lock(mu_);
  auto it = file_to_doc_.find(clean);
  if (it == file_to_doc_.end()) return;
  if (auto d = doc_to_file_.find(it->second); d != doc_to_file_.end() && d->second == clean) {
    doc_to_file_.erase(d);
  }
  file_to_doc_.erase(it);
  encoded_files_.erase(clean);
  ++generation_;
  changed_generation_ = generation_;
  if (!path_.empty()) ops_.push_back(Op{generation_, true, std::move(clean), ""});
}

std::string FileMapping::EncodeEntry(const std::string& file_path, const std::string& doc_id) {
  std::string out;
  base::json::AppendString(out, file_path);
  out += ": ";
  base::json::AppendString(out, doc_id);
  return out;
}

std::string FileMapping::EncodeLocked() const {
  // Written straight from the tables, in the bytes base::json::EncodeIndent
  // gives (keys in byte order, as the tables keep them): every new file
  // writes the whole mapping, and building a JSON tree of it first cost
  // more than the write.
  std::string out;
  out.reserve(encoded_size_hint_);
  out += "{\n  \"fileMappings\": ";
  if (encoded_files_.empty()) {
    out += "{}";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [p, entry] : encoded_files_) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      out += entry;
    }
    out += "\n  }";
  }
  if (!doc_to_previous_paths_.empty()) {
    out += ",\n  \"previousPaths\": {";
    bool first = true;
    for (const auto& [id, paths] : doc_to_previous_paths_) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      base::json::AppendString(out, id);
      if (paths.empty()) {
        out += ": []";
        continue;
      }
      out += ": [";
      for (size_t i = 0; i < paths.size(); ++i) {
        out += i == 0 ? "\n      " : ",\n      ";
        base::json::AppendString(out, paths[i]);
      }
      out += "\n    ]";
    }
    out += "\n  }";
  }
  out += "\n}";
  encoded_size_hint_ = out.size() + out.size() / 8;
  return out;
}

Status FileMapping::Save() const {
  if (path_.empty()) return Ok();
  // The tables this call must see on disk: those standing now.
  uint64_t wanted = 0;
  {
    std::shared_lock lock(mu_);
    wanted = generation_;
  }
  std::lock_guard save_lock(save_mu_);
  // Saves of several new documents at once queue here: the first to write
  // after them writes all their changes, and the others find them written
  // (with their names synced when a change needed it, as that write did).
  if (written_generation_ && *written_generation_ >= wanted) return Ok();
  // A log beside the file must not be replayed on top of the new one. When
  // the file and its log hold every change, nothing is written: a process
  // that only read the mapping leaves the log of the one writing it alone.
  struct stat st {};
  if (log_fd_.get() >= 0 || log_loaded_) {
    if (committed_generation_ && *committed_generation_ >= wanted) return Ok();
    return CompactLocked();
  }
  if (::lstat(LogPath().c_str(), &st) == 0) return CompactLocked();
  std::string bytes;
  uint64_t generation = 0;
  bool sync_dir = true;
  {
    std::shared_lock lock(mu_);
    if (written_generation_ == generation_) return Ok();
    generation = generation_;
    sync_dir = changed_generation_ > synced_generation_;
    bytes = EncodeLocked();
  }
  QUIRN_RETURN_IF_ERROR(WriteFileLocked(bytes, generation, sync_dir));
  committed_generation_ = generation;
  DropOpsThrough(generation);
  return Ok();
}

Status FileMapping::WriteFileLocked(const std::string& bytes, uint64_t generation,
                                    bool sync_dir) const {
  std::string dir =
      path_.substr(0, path_.find_last_of('/') == std::string::npos ? 0 : path_.find_last_of('/'));
  if (!dir.empty()) {
    if (auto st = base::MakeDirs(dir, kStoreDirMode); !st) {
      return Fail(Wrap(st.error(), "save file mapping: mkdir"));
    }
  }
  if (path_.find('/') != std::string::npos) {
    if (!spare_) spare_ = SpareName(path_);
    auto swapped = SwapInMapping(path_, *spare_, bytes, sync_dir, spare_was_mapping_);
    if (!swapped) return Fail(Wrap(swapped.error(), "save file mapping: rename temp"));
    if (*swapped) {
      written_generation_ = generation;
      if (sync_dir) synced_generation_ = generation;
      spare_was_mapping_ = !sync_dir;
      return Ok();
    }
  }
  base::AtomicWriteStep step = base::AtomicWriteStep::kCreate;
  base::AtomicWriteOptions options;
  options.failed_step = &step;
  options.sync_dir = sync_dir;
  if (auto st = base::WriteFileAtomic(path_, bytes, kStoreFileMode, options); !st) {
    bool renaming =
        step == base::AtomicWriteStep::kRename || step == base::AtomicWriteStep::kSyncDir;
    return Fail(Wrap(
        st.error(), renaming ? "save file mapping: rename temp" : "save file mapping: write temp"));
  }
  written_generation_ = generation;
  if (sync_dir) {
    synced_generation_ = generation;
    spare_was_mapping_ = false;
  }
  return Ok();
}

Status FileMapping::CompactLocked() const {
  std::string bytes;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    generation = generation_;
    bytes = EncodeLocked();
  }
  // The old log stays valid on top of the old file until the new file's
  // name is synced; after that it no longer matches and is ignored.
  log_fd_.Reset();
  log_loaded_ = false;
  QUIRN_RETURN_IF_ERROR(WriteFileLocked(bytes, generation, /*sync_dir=*/true));
  committed_generation_ = generation;
  file_size_ = bytes.size();
  DropOpsThrough(generation);
  // The file holds every change now: without a fresh log the next commit
  // writes the whole file again, which is slower but as safe.
  if (auto st = StartLogLocked(bytes); !st) {
    log::Warn("file mapping: could not start its log", {{"component", "automerge"},
                                                         {"path", LogPath()},
                                                         {"error", st.error()}});
    log_fd_.Reset();
  }
  return Ok();
}

Status FileMapping::StartLogLocked(const std::string& file_bytes) const {
  const std::string log_path = LogPath();
  const std::string header = LogHeader(file_bytes);
  // Filled under a name the sweep of stale temporary files knows, then
  // renamed over the old log; the descriptor stays open for the appends.
  std::string temp = SpareName(path_);
  if (temp.empty()) return Fail("no random source for a temporary name");
  temp += "-log";
  base::UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
             kStoreFileMode));
  if (fd.get() < 0) return Fail(base::PathError("create", temp, errno));
  auto fail = [&](Error err) -> Status {
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  };
  if (::fchmod(fd.get(), kStoreFileMode) != 0) return fail(base::PathError("chmod", temp, errno));
  if (auto st = base::WriteFull(fd.get(), header, temp); !st) return fail(st.error());
  if (::fdatasync(fd.get()) != 0) return fail(base::PathError("sync", temp, errno));
  if (::rename(temp.c_str(), log_path.c_str()) != 0) {
    return fail(base::PathError("rename", temp, errno));
  }
  QUIRN_RETURN_IF_ERROR(SyncDir(log_path.substr(0, log_path.find_last_of('/'))));
  log_fd_ = std::move(fd);
  log_size_ = header.size();
  return Ok();
}

Status FileMapping::Commit() const {
  if (path_.empty()) return Ok();
  uint64_t wanted = 0;
  {
    std::shared_lock lock(mu_);
    wanted = generation_;
  }
  std::lock_guard save_lock(save_mu_);
  if (committed_generation_ && *committed_generation_ >= wanted) return Ok();
  if (log_fd_.get() < 0 && log_loaded_) {
    // The log Load replayed: appends go after its last intact record. Bytes
    // past it are cut only while the log is as Load found it: records that
    // another writer appended since are not ours to drop.
    base::UniqueFd fd(::open(LogPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      const auto size = static_cast<uint64_t>(st.st_size);
      if (size == log_valid_size_ ||
          (size == log_loaded_size_ &&
           ::ftruncate(fd.get(), static_cast<off_t>(log_valid_size_)) == 0)) {
        log_fd_ = std::move(fd);
        log_size_ = log_valid_size_;
      }
    }
    log_loaded_ = false;
  }
  if (log_fd_.get() < 0 || path_.find('/') == std::string::npos) return CompactLocked();
  // A log replaced since it was opened (by another writer's rewrite) would
  // take the records nowhere: the whole file is written instead.
  struct stat st {};
  if (::fstat(log_fd_.get(), &st) != 0 || st.st_nlink == 0) return CompactLocked();
  log_size_ = static_cast<uint64_t>(st.st_size);
  std::string records;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    generation = generation_;
    for (const Op& op : ops_) {
      if (committed_generation_ && op.generation <= *committed_generation_) continue;
      AppendRecord(records, op.remove, op.file_path, op.doc_id);
    }
  }
  if (log_size_ + records.size() > std::max(kMinLogLimit, file_size_)) return CompactLocked();
  // One write, so that records of two writers never interleave. A short or
  // failed one leaves a torn record that would hide every later one: the
  // whole file is written then, with a fresh log.
  ssize_t n = 0;
  do {
    n = ::write(log_fd_.get(), records.data(), records.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(records.size())) return CompactLocked();
  if (::fdatasync(log_fd_.get()) != 0) return CompactLocked();
  log_size_ += records.size();
  committed_generation_ = generation;
  DropOpsThrough(generation);
  return Ok();
}

void FileMapping::DropOpsThrough(uint64_t generation) const {
  std::unique_lock lock(mu_);
  std::erase_if(ops_, [&](const Op& op) { return op.generation <= generation; });
}

uint64_t FileMapping::Generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

}  // namespace quirn::automerge
