// The git methods of the daemon's RPC interface, apart from the server:
// `git.sync` commits the journalled changes git does not hold yet and notes
// their provenance; `git.provenance` and `git.annotations` read a commit's
// exchanges note back. Each takes the request's params (absent when the
// request had none) and answers a result object or an error code and text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/git/exchange_note.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/provenance/git_metadata.h"

namespace quirn::service {

struct GitMethodError {
  int Code = 0;
  std::string Message;
};

template <typename T>
using GitMethodResult = std::expected<T, GitMethodError>;

// What the git methods read of the daemon (the service manager fills it in
// GitMethodDepsFrom).
struct GitMethodDeps {
  // The daemon's canonical project root: every git method runs there, never
  // in the configuration's projectRoot, which may name another repository.
  std::string ProjectRoot;
  std::shared_ptr<journal::SQLiteJournal> Journal;  // null: no git sync
  std::shared_ptr<GitMetadataSync> GitMetadata;     // null: no notes
};

using GitMethodParams = std::optional<base::json::OrderedJson>;

GitMethodResult<base::json::OrderedJson> GitSync(const base::Context& ctx,
                                                 const GitMethodDeps& deps,
                                                 const GitMethodParams& params);
GitMethodResult<base::json::OrderedJson> GitProvenance(const GitMethodDeps& deps,
                                                       const GitMethodParams& params);
GitMethodResult<base::json::OrderedJson> GitAnnotations(const GitMethodDeps& deps,
                                                        const GitMethodParams& params);

// Refuses a commitSha git would read as an option or that is blank.
std::optional<GitMethodError> CheckCommitSha(std::string_view commit_sha);

// The annotations of the exchanges' line ranges in `file_path` (every file
// when empty); null when no range qualifies.
base::json::OrderedJson BuildAnnotations(const std::vector<git::ExchangeNoteEntry>& exchanges,
                                         const std::string& file_path);
std::string BuildAnnotationMessage(const git::ExchangeNoteEntry& exchange);

}  // namespace quirn::service
