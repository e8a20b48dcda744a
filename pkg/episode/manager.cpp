/*
 * Tracks episodes as three things kept in step: a metadata record in the store, a folder under
 * "episodes", and a small file naming the active episode. Create checks the name and parent,
 * builds the folder, copies the parent's state into it and adds the record last, so a record
 * stands for finished files. EnsureEpisode goes the other way and makes a record for a folder that
 * already exists, while SetActive and Archive change state only after their checks pass.
 * EnsureMainEpisode sets up the main episode from nothing through a short-lived Manager, and can
 * be run again on a directory that is already set up.
 */
#include "pkg/episode/manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/base/uuid.h"
#include "pkg/log/log.h"

namespace quirn::episode {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kActiveFileMode = 0644;
constexpr auto kEnsureMainTimeout = std::chrono::seconds(5);
constexpr std::string_view kActiveEpisodeFile = "active-episode";

log::Logger EpisodesLog() { return log::Default().With("component", "episodes"); }

// Written in place (readers trim what they read), created or truncated.
Status WriteActiveFile(const std::string& path, std::string_view name) {
  // O_TRUNC matters because names differ in length: writing "main" over "feature" without it would
  // leave "mainure". No newline is added after the name.
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kActiveFileMode));
  if (fd.get() < 0) return Fail(base::PathError("open", path, errno));
  return base::WriteFull(fd.get(), name, path);
}

// Records "main" unless it is recorded already; a record made at the same
// moment by another process counts as there.
Status EnsureMainRecord(const base::Context& ctx, MetadataStore& store) {
  auto existing = store.Get(ctx, std::string(kMainEpisode));
  if (existing) return Ok();
  // Only a clear "not found" leads on to creating the record; any other lookup error is returned,
  // since the record might exist.
  if (!existing.error().Is(ErrEpisodeNotFound)) return Fail(existing.error());
  Metadata main;
  main.ID = base::NewUuidString();
  main.Name = std::string(kMainEpisode);
  main.Description = "Main episode";
  main.Status = std::string(kStatusActive);
  Status created = store.Create(ctx, main);
  if (created) return Ok();
  // The second lookup decides whether the failed create matters. If the record still can't be
  // read, the create error is returned, not the lookup's.
  if (store.Get(ctx, std::string(kMainEpisode))) return Ok();
  return Fail(created.error());
}

// Puts the kind into the error beside a "message: name" text, so the caller gets both the category
// and the episode concerned.
Error NamedError(const ErrorKind& kind, const std::string& name) {
  return Error(kind, fmt::format("{}: {}", kind.message(), name));
}

// Copies the file's bytes to `target` (created or truncated) with `mode`.
Status CopyFile(const std::string& source, const std::string& target, mode_t mode) {
  QUIRN_RETURN_IF_ERROR(
      base::MakeDirs(std::filesystem::path(target).parent_path().string(), kDirMode));
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(base::PathError("open", source, errno));
  // The mode counts only when open creates the file, and the umask is taken off it: 0664 under
  // umask 022 gives 0644. A read-only mode such as 0444 doesn't hinder the writes below, because
  // it applies to later opens.
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return Fail(base::PathError("open", target, errno));
  char buffer[65536];
  for (;;) {
    // A read may return fewer bytes than the buffer holds, so n, not the buffer size, sets how
    // much is written. Zero means end of file, and an empty source therefore leaves an empty
    // target.
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathError("read", source, errno));
    }
    if (n == 0) return Ok();
    QUIRN_RETURN_IF_ERROR(
        base::WriteFull(out.get(), std::string_view(buffer, static_cast<size_t>(n)), target));
  }
}

// The tree under `source` copied into `target`, entries in lexical order:
// folders made 0755, files copied with their own mode. Links are not
// followed out of the tree.
Status CopyDir(const std::string& source, const std::string& target) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  // The whole listing is gathered before anything is copied. An error while listing ends the loop
  // and is reported below, so no entry of this folder is copied from a partial list.
  for (std::filesystem::directory_iterator it(source, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Fail(Error(fmt::format("read dir {}: {}", source, ec.message())));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  // The target folder itself isn't made here: subfolders are made before the recursive call, and
  // CopyFile makes its own parents. An empty source therefore succeeds without creating the
  // target.
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string from = base::path::Join(source, name);
    const std::string to = base::path::Join(target, name);
    struct stat st {};
    // lstat describes a link itself rather than what it points to, so links match neither branch
    // below. They are left out without an error, as are sockets and pipes.
    if (::lstat(from.c_str(), &st) != 0) return Fail(base::PathError("lstat", from, errno));
    if (S_ISDIR(st.st_mode)) {
      QUIRN_RETURN_IF_ERROR(base::MakeDirs(to, kDirMode));
      QUIRN_RETURN_IF_ERROR(CopyDir(from, to));
    } else if (S_ISREG(st.st_mode)) {
      // The mask drops the file type bits and keeps the permissions: 0100644 becomes 0644.
      QUIRN_RETURN_IF_ERROR(CopyFile(from, to, st.st_mode & 07777));
    }
  }
  return Ok();
}

// Any stat failure counts as "not a folder", and a link to a folder counts as one.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The record is looked up before the file is touched, so a failed lookup leaves the previous
// active episode in place. The trimmed name is what gets both checked and written.
Status Manager::SetActive(const base::Context& ctx, const std::string& name) {
  const std::string trimmed(base::TrimSpace(name));
  auto found = metadata_store_->Get(ctx, trimmed);
  if (!found) {
    if (found.error().Is(ErrEpisodeNotFound)) {
      return Failf("cannot activate unknown episode {}", base::Quote(trimmed));
    }
    return Fail(found.error());
  }
  const std::string path = base::path::Join(ambrel_dir_, kActiveEpisodeFile);
  if (Status st = WriteActiveFile(path, trimmed); !st) {
    return Fail(Wrap(st.error(), "write active episode file"));
  }
  return Ok();
}

// All refusals that depend on the name, the parent or existing records come before the first
// change on disk. An empty parent after trimming means the episode starts without copied state.
Status Manager::Create(const base::Context& ctx, const std::string& name, const std::string& parent,
                       const std::string& description) {
  const std::string trimmed(base::TrimSpace(name));
  const std::string from(base::TrimSpace(parent));
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(trimmed));
  if (trimmed == from) return Failf("episode {} cannot be its own parent", base::Quote(trimmed));
  if (trimmed == kMainEpisode && !from.empty()) {
    return Failf("cannot create {} episode with parent", base::Quote(kMainEpisode));
  }
  auto existing = metadata_store_->Get(ctx, trimmed);
  if (existing) return Fail(NamedError(ErrEpisodeAlreadyExists, trimmed));
  if (!existing.error().Is(ErrEpisodeNotFound)) return Fail(existing.error());
  if (!from.empty()) {
    auto parent_record = metadata_store_->Get(ctx, from);
    if (!parent_record) {
      if (parent_record.error().Is(ErrEpisodeNotFound)) {
        return Failf("parent episode {} not found", base::Quote(from));
      }
      return Fail(parent_record.error());
    }
    if (parent_record->Status != kStatusActive) {
      return Failf("parent episode {} is not active", base::Quote(from));
    }
  }

  const std::string dir = GetEpisodePath(trimmed);
  // Whether this call made the episode's folder: only then may a failed
  // record take it away again.
  bool made_dir = false;
  if (Status st = base::MakeDirs(episodes_dir_, kDirMode); !st) {
    return Fail(Wrap(st.error(), "create episode db directory"));
  }
  // Plain mkdir is used because its result tells a new folder from one already there (EEXIST),
  // which made_dir needs. It makes one level only, so episodes_dir_ has to exist first.
  if (::mkdir(dir.c_str(), kDirMode) == 0) {
    made_dir = true;
  } else if (errno != EEXIST) {
    return Fail(Wrap(base::PathError("mkdir", dir, errno), "create episode db directory"));
  }
  if (Status st = base::MakeDirs(dir + "/db", kDirMode); !st) {
    return Fail(Wrap(st.error(), "create episode db directory"));
  }
  if (Status st = base::MakeDirs(GetCRDTStoragePath(trimmed), kDirMode); !st) {
    return Fail(Wrap(st.error(), "create episode crdt directory"));
  }
  if (!from.empty()) {
    std::shared_ptr<CRDTManager> crdt;
    {
      // The pointer is copied under the lock and used after it is released. The flush then doesn't
      // block SetCRDTManager, and the copy keeps the object alive even if it is replaced
      // meanwhile.
      std::lock_guard lock(crdt_mu_);
      crdt = crdt_manager_;
    }
    if (crdt) {
      // This has to run before the copy below, which sees only what is on disk. A failed flush is
      // just a warning, and the copy goes on with the files as they stand.
      if (Status st = crdt->FlushEpisodeDocuments(from); !st) {
        fmt::print("Warning: failed to flush parent episode documents: {}\n", st.error().message());
        std::fflush(stdout);
      }
    }
    const std::string parent_storage = GetCRDTStoragePath(from);
    struct stat st {};
    // A parent with no storage folder is accepted, and the child keeps the empty one made above.
    // Only a stat error other than ENOENT stops the creation.
    if (::stat(parent_storage.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        if (Status copied = CopyDir(parent_storage, GetCRDTStoragePath(trimmed)); !copied) {
          return Fail(Wrap(copied.error(), "copy parent CRDT state"));
        }
      }
    } else if (errno != ENOENT) {
      return Fail(
          Wrap(base::PathError("stat", parent_storage, errno), "inspect parent CRDT state"));
    }
    const std::string parent_debug = GetEpisodePath(from) + "/crdt-debug";
    if (IsDir(parent_debug)) {
      if (Status copied = CopyDir(parent_debug, dir + "/crdt-debug"); !copied) {
        return Fail(Wrap(copied.error(), "copy parent CRDT debug data"));
      }
    }
  }

  Metadata record;
  record.ID = base::NewUuidString();
  record.Name = trimmed;
  record.ParentEpisode = from;
  record.Description = description;
  record.Status = std::string(kStatusActive);
  if (Status st = metadata_store_->Create(ctx, record); !st) {
    // The folder stays when it was there before this call, or when another
    // call that created the same name at the same moment holds the record.
    if (made_dir && !metadata_store_->Get(ctx, trimmed)) (void)base::RemoveAll(dir);
    return Fail(st.error());
  }
  return Ok();
}

// Succeeds at once if the record exists; otherwise it needs something at the episode's path and
// records it as active, with no parent or description. It creates no folders, so a mistyped name
// fails instead of producing an empty episode.
Status Manager::EnsureEpisode(const base::Context& ctx, const std::string& name) {
  const std::string trimmed(base::TrimSpace(name));
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(trimmed));
  auto existing = metadata_store_->Get(ctx, trimmed);
  if (existing) return Ok();
  if (!existing.error().Is(ErrEpisodeNotFound)) {
    return Fail(Wrap(existing.error(), "check episode existence"));
  }
  const std::string dir = GetEpisodePath(trimmed);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Failf("episode {} does not exist (no filesystem directories found)",
                   base::Quote(trimmed));
    }
    return Fail(Wrap(base::PathError("stat", dir, errno), "check episode filesystem"));
  }
  Metadata record;
  record.ID = base::NewUuidString();
  record.Name = trimmed;
  record.Status = std::string(kStatusActive);
  if (Status created = metadata_store_->Create(ctx, record); !created) {
    return Fail(Wrap(created.error(), "create episode metadata"));
  }
  return Ok();
}

Result<std::vector<Metadata>> Manager::List(const base::Context& ctx,
                                            const std::optional<EpisodeStatus>& status) {
  return metadata_store_->List(ctx, status);
}

// Changes the status in the record and leaves the folder alone. The main episode is refused before
// the active file is read, so that refusal doesn't depend on the file being readable.
Status Manager::Archive(const base::Context& ctx, const std::string& name) {
  if (name == kMainEpisode) return Failf("cannot archive {} episode", base::Quote(kMainEpisode));
  QUIRN_ASSIGN_OR_RETURN(std::string active, GetActive());
  if (name == active) {
    return Failf("cannot archive currently active episode {}", base::Quote(name));
  }
  return metadata_store_->UpdateStatus(ctx, name, std::string(kStatusArchived));
}

// Members are initialised in the order the class declares them, not the order written here.
// project_root_ must come before ambrel_dir_, which moves the parameter away, and episodes_dir_
// after ambrel_dir_, which it reads. The path goes through Clean first because parent_path of
// "/w/x/" is "/w/x", while that of "/w/x" is "/w".
Manager::Manager(std::string ambrel_dir, std::unique_ptr<MetadataStore> store,
                 std::shared_ptr<CRDTManager> crdt)
    : project_root_(std::filesystem::path(base::path::Clean(ambrel_dir)).parent_path().string()),
      ambrel_dir_(std::move(ambrel_dir)),
      episodes_dir_(base::path::Join(ambrel_dir_, "episodes")),
      metadata_store_(std::move(store)),
      crdt_manager_(std::move(crdt)) {}

// An empty path is refused before anything is made. The folders come before the store, whose file
// lives in ambrel_dir. A null crdt is allowed: Create then skips the flush, and SetCRDTManager can
// supply one later.
Result<std::shared_ptr<Manager>> NewManagerWithCRDT(const std::string& ambrel_dir,
                                                    std::shared_ptr<CRDTManager> crdt) {
  if (ambrel_dir.empty()) return Fail("ambrel directory cannot be empty");
  if (Status st = base::MakeDirs(ambrel_dir, kDirMode); !st) {
    return Fail(Wrap(st.error(), "ensure ambrel directory"));
  }
  if (Status st = base::MakeDirs(base::path::Join(ambrel_dir, "episodes"), kDirMode); !st) {
    return Fail(Wrap(st.error(), "ensure episodes directory"));
  }
  auto store = NewMetadataStore(base::path::Join(ambrel_dir, "episodes.db"));
  if (!store) return Fail(Wrap(store.error(), "create metadata store"));
  return std::make_shared<Manager>(ambrel_dir, std::move(*store), std::move(crdt));
}

// A missing file and a blank one both mean the main episode, so a fresh directory has an active
// episode before anything is written. Other read errors are returned rather than hidden behind
// that default.
Result<std::string> Manager::GetActive() const {
  const std::string path = base::path::Join(ambrel_dir_, kActiveEpisodeFile);
  auto content = base::ReadFile(path);
  if (!content) {
    if (content.error().Is(base::ErrNotExist)) return std::string(kMainEpisode);
    return Fail(Wrap(content.error(), "read active episode file"));
  }
  // Trimming lets a hand-edited "dev\n" read as "dev". The view points into content, so the name
  // is copied into a string before returning.
  std::string_view name = base::TrimSpace(*content);
  if (name.empty()) return std::string(kMainEpisode);
  return std::string(name);
}

// Joins text only: it neither checks the name nor touches the disk. Create and EnsureEpisode
// validate a name before building its path.
std::string Manager::GetEpisodePath(const std::string& name) const {
  return episodes_dir_ + "/" + name;
}

// Create makes the "db" folder this path lies in, but not the journal file.
std::string Manager::GetJournalPath(const std::string& name) const {
  return GetEpisodePath(name) + "/db/journal.db";
}

std::string Manager::GetCRDTStoragePath(const std::string& name) const {
  return GetEpisodePath(name) + "/crdt-storage";
}

// Takes the same lock as Create does when copying the pointer. A Create already past that point
// goes on with the manager it picked up.
void Manager::SetCRDTManager(std::shared_ptr<CRDTManager> crdt) {
  std::lock_guard lock(crdt_mu_);
  crdt_manager_ = std::move(crdt);
}

Status Manager::Close() { return metadata_store_->Close(); }

// Makes main's folders directly instead of calling Create, which would fail once the record
// exists. Each step accepts work done earlier, so a run that stopped halfway can be repeated.
Status EnsureMainEpisode(const std::string& ambrel_dir) {
  if (ambrel_dir.empty()) return Fail("ambrel directory cannot be empty");
  const std::string main_dir = base::path::Join(ambrel_dir, "episodes/main");
  for (const std::string& dir :
       {base::path::Join(ambrel_dir, "episodes"), main_dir + "/db", main_dir + "/crdt-storage"}) {
    if (Status st = base::MakeDirs(dir, kDirMode); !st) {
      return Fail(Wrapf(st.error(), "create directory {}", dir));
    }
  }
  auto manager = NewManagerWithCRDT(ambrel_dir, nullptr);
  if (!manager) return Fail(Wrap(manager.error(), "create episode manager"));
  // Closes the store on every return below, early failures included. It is declared after manager
  // and so destroyed first, while the reference is still valid. A destructor can't return a
  // status, so a failed close is logged.
  struct Closer {
    Manager& m;
    ~Closer() {
      if (Status st = m.Close(); !st)
        EpisodesLog().Warn("Failed to close episode manager", {{"error", st.error()}});
    }
  } closer{**manager};

  {
    // The time limit covers just the record lookup and creation, not the file work around it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEnsureMainTimeout);
    Status recorded = EnsureMainRecord(ctx, (*manager)->Store());
    cancel();
    if (!recorded) return Fail(Wrap(recorded.error(), "create main episode metadata"));
  }

  auto active = (*manager)->GetActive();
  if (!active) return Fail(Wrap(active.error(), "get active episode"));
  // GetActive also answers main when the file is missing or blank, so writing here makes sure the
  // file exists afterwards. Any other active episode is left as it was.
  if (active->empty() || *active == kMainEpisode) {
    // The record was just made sure of, so activating it cannot find it missing.
    const std::string path = base::path::Join(ambrel_dir, kActiveEpisodeFile);
    if (Status st = WriteActiveFile(path, kMainEpisode); !st) {
      return Fail(Wrap(Wrap(st.error(), "write active episode file"), "set active episode"));
    }
    *active = std::string(kMainEpisode);
  }
  EpisodesLog().Info("Ensured main episode exists", {{"activeEpisode", *active}});
  return Ok();
}

}  // namespace quirn::episode
