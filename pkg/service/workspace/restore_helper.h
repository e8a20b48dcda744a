// Puts earlier versions of files, read from their documents, back into the
// working tree, and records each restore: a backup of what it overwrites, a
// skip-list entry so the watcher does not journal the write again, a
// "restore" journal entry with its outbox message, and a new version in the
// target's document.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/blob/blob.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/service/types/write_announcer.h"

namespace quirn::service {

struct RestoreRequest {
  std::string FilePath;      // the file whose history is read
  int64_t VersionIndex = 0;  // 0 is the file's oldest version
  std::string TargetPath;    // empty: the default target
  std::string Operation;     // empty: "restore-file"
  std::string RestoreID;     // empty: a new one
};

struct RestoreResult {
  std::string FilePath;    // relative
  std::string TargetPath;  // relative
  std::string BackupPath;  // absolute; empty when no backup was made
  int64_t RestoredBytes = 0;
  std::string RestoreID;
  int64_t RestoreVersion = 0;  // VersionIndex + 1
  std::string JournalEntryID;
  std::string Operation;
  // The version restored is a deletion: the file was removed (or was not
  // there). JournalEntryID is empty when nothing needed doing.
  bool Deleted = false;
};

struct ExchangeRestoreRequest {
  std::string ExchangeID;
  std::vector<std::string> Files;  // empty: every file of the exchange
  std::map<std::string, std::string> TargetOverrides;
};

struct FileRestoreResult {
  std::string FilePath;
  std::string TargetPath;
  std::string BackupPath;  // left out of the JSON form when empty
  std::string RestoreID;
  int64_t RestoreVersion = 0;
  std::string JournalEntryID;
  std::string Operation;
  std::string Error;  // left out of the JSON form when empty
};

struct ExchangeRestoreResult {
  std::string ExchangeID;
  std::string RestoreID;
  std::vector<FileRestoreResult> Files;
};

base::json::OrderedJson ToJson(const FileRestoreResult& r);
base::json::OrderedJson ToJson(const ExchangeRestoreResult& r);

struct RestoreHelperOptions {
  std::string ProjectRoot;  // canonical, absolute
  std::shared_ptr<journal::Journal> Journal;
  std::shared_ptr<journal::OutboxWriter> Writer;      // may be null: plain appends
  std::shared_ptr<service::WriteAnnouncer> SkipList;  // may be null
  std::shared_ptr<crdt::Manager> CRDT;                // may be null: no document saves
  std::string ActiveEpisode;
  // Holds the bytes of binary versions; null: binary versions cannot be
  // restored.
  std::shared_ptr<blob::Cache> BlobCache;
  std::shared_ptr<base::Clock> Clock;  // null: the real clock
};

class RestoreHelper {
 public:
  explicit RestoreHelper(RestoreHelperOptions options);

  Result<RestoreResult> RestoreFile(const base::Context& ctx, const RestoreRequest& request);
  // Failures of single files are reported in their results, not returned.
  Result<ExchangeRestoreResult> RestoreExchange(const base::Context& ctx,
                                                const ExchangeRestoreRequest& request);

 private:
  struct Target {
    std::string relative;  // as recorded
    std::string absolute;  // where the bytes go, links resolved
  };
  Result<std::string> relativePath(const std::string& path) const;
  Result<Target> resolveTarget(const std::string& relative) const;
  Result<std::string> createBackup(const std::string& relative, const std::string& absolute) const;
  // Removes the target of a deletion version, after its backup.
  Result<std::string> removeForDeletion(const Target& dest) const;
  Result<int64_t> versionIndexForExchange(const std::string& path,
                                          const std::string& exchange_id) const;
  base::Time Now() const;

  RestoreHelperOptions o_;
  std::string real_root_;  // the root with its links resolved
};

std::shared_ptr<RestoreHelper> NewRestoreHelper(RestoreHelperOptions options);

}  // namespace quirn::service
