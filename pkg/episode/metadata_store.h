// MetadataStore: the episode records of one project in the SQLite database
// <root>/.quirn/episodes.db (table "episodes"), shared with short-lived
// command-line processes of the same project.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/episode/metadata.h"
#include "pkg/sqlite/pool.h"

namespace quirn::episode {

class MetadataStore {
 public:
  explicit MetadataStore(std::shared_ptr<sqlite::Pool> db) : db_(std::move(db)) {}
  MetadataStore(const MetadataStore&) = delete;
  MetadataStore& operator=(const MetadataStore&) = delete;

  // Inserts one row with both times set to now; an empty status is stored as
  // "active". A second row of the same name fails ("create episode metadata:
  // ..."), of kind sqlite::ErrConstraint.
  Status Create(const base::Context& ctx, const Metadata& metadata);
  // ErrEpisodeNotFound (wrapped with the name) when there is no such row.
  Result<Metadata> Get(const base::Context& ctx, const std::string& name);
  // Every row, or those of one status, newest created first (rows of one
  // second in the database's order).
  Result<std::vector<Metadata>> List(const base::Context& ctx,
                                     const std::optional<EpisodeStatus>& status);
  // Sets the status and the update time; ErrEpisodeNotFound (wrapped with
  // the name) when no row has that name.
  Status UpdateStatus(const base::Context& ctx, const std::string& name,
                      const EpisodeStatus& status);
  Status Close();

 private:
  std::shared_ptr<sqlite::Pool> db_;
};

// Opens (creating the parent folder, the table and its indexes when missing)
// the store at `path`.
Result<std::unique_ptr<MetadataStore>> NewMetadataStore(const std::string& path);

}  // namespace quirn::episode
