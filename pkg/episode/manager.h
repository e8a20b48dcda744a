// The episode manager: the layout of episodes under a project's data folder
// <root>/.quirn, the episode records and the active-episode file.
//
//   <root>/.quirn/active-episode                       the active episode's name
//   <root>/.quirn/episodes.db                          the episode records
//   <root>/.quirn/episodes/<name>/db/journal.db        the episode's journal
//   <root>/.quirn/episodes/<name>/crdt-storage/        its CRDT documents
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/episode/metadata_store.h"

namespace quirn::episode {

// What the episode manager needs of the document manager: writing an
// episode's loaded documents to disk before they are copied.
class CRDTManager {
 public:
  virtual ~CRDTManager() = default;
  virtual Status FlushEpisodeDocuments(const std::string& episode) = 0;
};

class Manager {
 public:
  // Use NewManagerWithCRDT.
  Manager(std::string ambrel_dir, std::unique_ptr<MetadataStore> store,
          std::shared_ptr<CRDTManager> crdt);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The name in active-episode, trimmed; "main" when the file is missing or
  // empty. The name is neither validated nor looked up.
  Result<std::string> GetActive() const;

  // Records `name` (trimmed) as the active episode in the active-episode
  // file. The episode must be recorded; its status is not checked.
  Status SetActive(const base::Context& ctx, const std::string& name);
  // A new episode with its folders and record; with a parent, its documents
  // start as a copy of the parent's (flushed first when a document manager
  // is set). The parent's journal is not copied. Of two creates of one name
  // at once, the one whose record is refused leaves the other's folder be.
  Status Create(const base::Context& ctx, const std::string& name, const std::string& parent,
                const std::string& description);
  // Records an episode whose folder exists but which has no record yet (no
  // parent, empty description); nothing when it is recorded.
  Status EnsureEpisode(const base::Context& ctx, const std::string& name);
  // The records, or those of one status, newest created first.
  Result<std::vector<Metadata>> List(const base::Context& ctx,
                                     const std::optional<EpisodeStatus>& status);
  // Marks an episode archived; never "main" nor the active one. Nothing on
  // disk is deleted.
  Status Archive(const base::Context& ctx, const std::string& name);

  // Paths only: no check of the name, no disk access.
  std::string GetEpisodePath(const std::string& name) const;
  std::string GetJournalPath(const std::string& name) const;
  std::string GetCRDTStoragePath(const std::string& name) const;

  // Replaces the document manager (null: none).
  void SetCRDTManager(std::shared_ptr<CRDTManager> crdt);

  // Closes the episode records.
  Status Close();

  const std::string& ProjectRoot() const { return project_root_; }
  const std::string& AmbrelDir() const { return ambrel_dir_; }
  MetadataStore& Store() const { return *metadata_store_; }

 private:
  const std::string project_root_;
  const std::string ambrel_dir_;
  const std::string episodes_dir_;
  std::unique_ptr<MetadataStore> metadata_store_;
  mutable std::mutex crdt_mu_;  // guards crdt_manager_
  std::shared_ptr<CRDTManager> crdt_manager_;
};

// Opens the manager on a data folder, creating it and its episodes folder
// when missing. The document manager may be null.
Result<std::shared_ptr<Manager>> NewManagerWithCRDT(const std::string& ambrel_dir,
                                                    std::shared_ptr<CRDTManager> crdt);

// Makes sure the default episode exists: its folders, its record ("Main
// episode", no parent) and, when active-episode is missing, empty or "main",
// that file holding "main". Safe to run again, and from several processes.
Status EnsureMainEpisode(const std::string& ambrel_dir);

}  // namespace quirn::episode
