#include "pkg/episode/manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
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
  if (!existing.error().Is(ErrEpisodeNotFound)) return Fail(existing.error());
  Metadata main;
  main.ID = base::NewUuidString();
  main.Name = std::string(kMainEpisode);
  main.Description = "Main episode";
  main.Status = std::string(kStatusActive);
  Status created = store.Create(ctx, main);
  if (created) return Ok();
  if (store.Get(ctx, std::string(kMainEpisode))) return Ok();
  return Fail(created.error());
}

}  // namespace

Manager::Manager(std::string ambrel_dir, std::unique_ptr<MetadataStore> store,
                 std::shared_ptr<CRDTManager> crdt)
    : project_root_(std::filesystem::path(base::path::Clean(ambrel_dir)).parent_path().string()),
      ambrel_dir_(std::move(ambrel_dir)),
      episodes_dir_(base::path::Join(ambrel_dir_, "episodes")),
      metadata_store_(std::move(store)),
      crdt_manager_(std::move(crdt)) {}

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

Result<std::string> Manager::GetActive() const {
  const std::string path = base::path::Join(ambrel_dir_, kActiveEpisodeFile);
  auto content = base::ReadFile(path);
  if (!content) {
    if (content.error().Is(base::ErrNotExist)) return std::string(kMainEpisode);
    return Fail(Wrap(content.error(), "read active episode file"));
  }
  std::string_view name = base::TrimSpace(*content);
  if (name.empty()) return std::string(kMainEpisode);
  return std::string(name);
}

std::string Manager::GetEpisodePath(const std::string& name) const {
  return episodes_dir_ + "/" + name;
}

std::string Manager::GetJournalPath(const std::string& name) const {
  return GetEpisodePath(name) + "/db/journal.db";
}

std::string Manager::GetCRDTStoragePath(const std::string& name) const {
  return GetEpisodePath(name) + "/crdt-storage";
}

void Manager::SetCRDTManager(std::shared_ptr<CRDTManager> crdt) {
  std::lock_guard lock(crdt_mu_);
  crdt_manager_ = std::move(crdt);
}

Status Manager::Close() { return metadata_store_->Close(); }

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
  struct Closer {
    Manager& m;
    ~Closer() {
      if (Status st = m.Close(); !st)
        EpisodesLog().Warn("Failed to close episode manager", {{"error", st.error()}});
    }
  } closer{**manager};

  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEnsureMainTimeout);
    Status recorded = EnsureMainRecord(ctx, (*manager)->Store());
    cancel();
    if (!recorded) return Fail(Wrap(recorded.error(), "create main episode metadata"));
  }

  auto active = (*manager)->GetActive();
  if (!active) return Fail(Wrap(active.error(), "get active episode"));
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
