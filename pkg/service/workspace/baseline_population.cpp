/*
 * Gives files of the catch-up snapshot their first journal entry, a "create" that carries the
 * file's present content. The journal supplies the list of paths; each file is then checked, read
 * from the project root and appended, text as the payload itself and binary content as a reference
 * to a blob stored beforehand. A failed listing ends the call with an error, whereas trouble with
 * a single file is logged and counted. Each row thus ends up in exactly one of the two counters of
 * the result.
 */
#include "pkg/service/workspace/baseline_population.h"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/uuid.h"
#include "pkg/log/log.h"

namespace quirn::service {

Result<BaselineResult> PopulateBaseline(const base::Context& ctx, const BaselineDeps& deps) {
  const log::Logger logger = log::Default().With({{"component", "rpc"}});
  logger.Info("Starting baseline population");
  // A null journal is turned into a failed listing, so one branch handles both, and the loop below
  // can dereference the journal freely.
  Result<std::vector<journal::CatchupSnapshotFile>> rows =
      deps.Journal ? deps.Journal->ListCatchupSnapshotFiles(ctx)
                   : Result<std::vector<journal::CatchupSnapshotFile>>(Fail("no journal"));
  if (!rows) {
    logger.Error("Failed to list catchup snapshot files", {{"error", rows.error()}});
    return Fail(rows.error());
  }
  logger.Info("Baseline population collected snapshot",
              {{"fileCount", static_cast<int64_t>(rows->size())}});

  BaselineResult result;
  for (const journal::CatchupSnapshotFile& row : *rows) {
    // The check is optional: when no function is set, no row is passed over here.
    if (deps.HasVersions && deps.HasVersions(row.Path)) {
      logger.Debug("Baseline population skipping file that already has versions",
                   {{"path", row.Path}});
      ++result.Skipped;
      continue;
    }
    const std::string path = base::path::Join(deps.ProjectRoot, row.Path);
    // The size is known before anything is read, so a huge file costs no
    // memory.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      logger.Warn("Baseline population skipping file (read failed)",
                  {{"path", row.Path}, {"error", base::PathError("stat", path, errno)}});
      ++result.Skipped;
      continue;
    }
    // A file of exactly the maximum size is still taken.
    if (static_cast<int64_t>(st.st_size) > kMaxBaselineFileSize) {
      logger.Warn("Baseline population skipping file exceeding maximum blob size",
                  {{"path", row.Path}, {"sizeBytes", static_cast<int64_t>(st.st_size)}});
      ++result.Skipped;
      continue;
    }
    // A FIFO or device in the tree would hold this request for good.
    auto content = base::ReadRegularFile(path);
    if (!content) {
      logger.Warn("Baseline population skipping file (read failed)",
                  {{"path", row.Path}, {"error", content.error()}});
      ++result.Skipped;
      continue;
    }

    journal::Entry entry;
    entry.ID = base::NewUuidString();
    entry.Source = journal::kSourceBaselinePopulation;
    entry.Type = journal::kTypeFileChange;
    entry.ChangeType = "create";
    entry.FilePath = row.Path;
    if (blob::IsBlobContent(*content)) {
      if (!deps.BlobCache) {
        logger.Debug("Baseline population skipping binary file (blob cache unavailable)",
                     {{"path", row.Path}});
        ++result.Skipped;
        continue;
      }
      const std::string blob_ref = blob::ComputeBlobRef(*content);
      // The blob is stored before the entry is appended, so a failed store leaves no entry that
      // refers to it.
      if (Status st = deps.BlobCache->Store(blob_ref, *content); !st) {
        logger.Error("Baseline population failed to store blob",
                     {{"path", row.Path}, {"blobRef", blob_ref}, {"error", st.error()}});
        ++result.Skipped;
        continue;
      }
      const auto blob_size = static_cast<int64_t>(content->size());
      entry.ContentHash = blob_ref;
      // For a blob the payload holds just the reference and the size, not the bytes.
      entry.Payload = blob::EncodeBlobMeta(blob::BlobMeta{blob_ref, blob_size});
      if (Status st = journal::AppendWithOutbox(ctx, deps.Writer.get(), *deps.Journal, entry);
          !st) {
        logger.Error("Failed to append baseline blob entry",
                     {{"path", row.Path}, {"error", st.error()}});
        ++result.Skipped;
        continue;
      }
      logger.Info("Tracked blob file in baseline",
                  {{"path", row.Path}, {"blobRef", blob_ref}, {"blobSize", blob_size}});
      // Reached only once the entry is in the journal, so a failed append starts no upload.
      if (deps.UploadBlob) deps.UploadBlob(row.Path, blob_ref);
    } else {
      entry.ContentHash = row.ContentHash;
      // The text is moved out, so content must not be read after this line.
      entry.Payload = std::move(*content);
      if (Status st = journal::AppendWithOutbox(ctx, deps.Writer.get(), *deps.Journal, entry);
          !st) {
        logger.Error("Failed to append baseline entry",
                     {{"path", row.Path}, {"error", st.error()}});
        ++result.Skipped;
        continue;
      }
    }
    ++result.FilesPopulated;
    // Skipped files do not count here: 250 populated files give a line at 100 and one at 200.
    if (result.FilesPopulated % 100 == 0) {
      logger.Info("Baseline population progress", {{"filesPopulated", result.FilesPopulated}});
    }
  }
  logger.Info("Baseline population complete",
              {{"filesPopulated", result.FilesPopulated}, {"skipped", result.Skipped}});
  return result;
}

}  // namespace quirn::service
