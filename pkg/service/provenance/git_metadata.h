// GitMetadataSync: turns the journal entries a commit takes in into the
// provenance bundle (exchange metadata, decision cards and the exchanges
// note) and writes the bundle's notes on the new commit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/crdt/document.h"
#include "pkg/git/commit_message.h"
#include "pkg/git/exchange_note.h"
#include "pkg/journal/entry.h"
#include "pkg/journal/journal.h"

namespace quirn::service {

struct MetadataBundle {
  git::ExchangeMetadataMap ExchangeMetadata;  // by exchange key
  git::EnrichmentMap Enrichments;             // by exchange key
  git::ExchangeNote Note;
};

// The two document reads the builder makes; the daemon's form is the CRDT
// document manager.
class GitDocumentReader {
 public:
  virtual ~GitDocumentReader() = default;
  // The file's versions, newest first (all of them for limit 0).
  virtual Result<crdt::FileHistoryResult> GetFileHistoryPaginated(const std::string& episode,
                                                                  const std::string& file_path,
                                                                  int64_t limit) = 0;
  // The document at a version; -1 is the newest.
  virtual Result<automerge::ValueMap> GetDocumentAtVersionIndex(const std::string& episode,
                                                                const std::string& file_path,
                                                                int64_t version_index) = 0;
};

std::shared_ptr<GitDocumentReader> NewGitDocumentReader(std::shared_ptr<crdt::Manager> manager);

class GitMetadataSync {
 public:
  // `journal` may be null (no cards or hints are looked up), so may `crdt`
  // (every bundle is empty).
  GitMetadataSync(std::string project_root, std::shared_ptr<journal::Journal> journal,
                  std::shared_ptr<GitDocumentReader> crdt, std::string active_episode);

  // Never fails: read failures are logged and the work goes on without them.
  MetadataBundle BuildMetadata(const base::Context& ctx,
                               const std::vector<journal::Entry>& entries) const;
  // Writes the exchanges note, then the metadata note, on the commit.
  // Nothing is written for a bundle without exchanges.
  Status WriteCommitMetadata(const base::Context& ctx, const std::string& commit_sha,
                             const MetadataBundle* bundle) const;

  const std::string& ProjectRoot() const { return project_root_; }

 private:
  Result<std::optional<git::DecisionEnrichment>> loadEnrichment(const base::Context& ctx,
                                                                const std::string& key) const;
  struct Hint {
    std::string UserPrompt;
    std::string AgentReply;
  };
  Result<Hint> loadProvenanceHint(const base::Context& ctx, const std::string& key) const;

  std::string project_root_;
  std::shared_ptr<journal::Journal> journal_;
  std::shared_ptr<GitDocumentReader> crdt_;
  std::string active_episode_;
};

// Orders note entries: set times before unset ones, then ascending time,
// then ascending id.
void SortNoteEntries(std::vector<git::ExchangeNoteEntry>& entries);

}  // namespace quirn::service
