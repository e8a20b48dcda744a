// Journals every file of the stored catch-up snapshot as a baseline
// "create" entry, so files that existed before the project was tracked get a
// first version in their documents (through the baseline-population outbox
// subscriber).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/blob/blob.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/outbox_writer.h"

namespace quirn::service {

// Files larger than this are left out; exactly this size is taken.
inline constexpr int64_t kMaxBaselineFileSize = int64_t{1} << 30;

struct BaselineDeps {
  std::string ProjectRoot;
  std::shared_ptr<journal::Journal> Journal;
  std::shared_ptr<journal::OutboxWriter> Writer;  // null: plain appends
  std::shared_ptr<blob::Cache> BlobCache;         // null: binary files are skipped
  // Whether a file already has a version. Such a file gets no baseline (it
  // is counted in Skipped): its first version is already recorded, and a
  // second "create" on top would misstate its history. Null: none has.
  std::function<bool(const std::string& path)> HasVersions;
  // Sends a recorded binary file's blob to the sync server; null while no
  // remote sync runs. Called with the file's path and blob reference.
  std::function<void(const std::string& path, const std::string& blob_ref)> UploadBlob{};
};

struct BaselineResult {
  int64_t FilesPopulated = 0;
  int64_t Skipped = 0;
};

// Fails only when the snapshot cannot be listed; every file that cannot be
// journalled is logged and counted in Skipped.
Result<BaselineResult> PopulateBaseline(const base::Context& ctx, const BaselineDeps& deps);

}  // namespace quirn::service
