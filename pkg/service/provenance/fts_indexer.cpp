/*
 * Feeds the full-text index in two ways: RebuildIndex goes through timeline entries and indexes
 * their decision texts and file contents, while HandleJournalEntry and HandleAttribution keep file
 * rows current as changes arrive. A live row is keyed by the entry's exchange or, failing that, by
 * the file's document, and attribution later moves it to its exchange. These three methods
 * register with beginWork before touching anything, so Stop can turn away new work and wait for
 * what is still running.
 */
#include "pkg/service/provenance/fts_indexer.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "pkg/automerge/value.h"
#include "pkg/base/strings.h"
#include "pkg/blob/blob.h"
#include "pkg/journal/fts.h"
#include "pkg/log/log.h"

namespace quirn::service {
namespace {

log::Logger Logger() { return log::Default().With("component", "fts"); }

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, so each byte goes through unsigned char first.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool SameHex(std::string_view a, std::string_view b) {
  // Ignores letter case in hashes. The sizes are compared first because this form of std::equal
  // would read past a shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The entry's payload is the content it recorded: a create or modify whose
// payload is not the pointer to its blob. Renames carry metadata, and blob
// entries carry only the pointer.
bool PayloadIsContent(const journal::Entry& entry, const std::string& change_type) {
  // An empty change type is treated like a create or modify.
  if (change_type != "create" && change_type != "modify" && !change_type.empty()) return false;
  auto pointer = blob::ParseBlobPayload(entry.Payload);
  // A payload that parses as a pointer but names another hash is still content: the file's own
  // text may look like a pointer.
  return !(pointer && SameHex(pointer->BlobRef, entry.ContentHash));
}

// Calls endWork on every way out of a method, early returns included. Create it only after
// beginWork returned true, or in_flight_ would drop below the real count. A copy would count down
// twice, so copying is off.
class WorkGuard {
 public:
  explicit WorkGuard(std::function<void()> done) : done_(std::move(done)) {}
  ~WorkGuard() { done_(); }
  WorkGuard(const WorkGuard&) = delete;
  WorkGuard& operator=(const WorkGuard&) = delete;

 private:
  std::function<void()> done_;
};

}  // namespace

FTSIndexer::FTSIndexer(std::shared_ptr<crdt::Manager> crdt,
                       std::shared_ptr<journal::SQLiteJournal> journal, std::string active_episode,
                       TimelineReaderFactory timeline)
    : crdt_(std::move(crdt)),
      journal_(std::move(journal)),
      active_episode_(std::move(active_episode)),
      timeline_(std::move(timeline)) {}

// The stop check and the count share one lock, so Stop cannot find a zero count while a method is
// between the two.
bool FTSIndexer::beginWork() {
  std::lock_guard lock(lifecycle_mu_);
  if (stopping_) return false;
  ++in_flight_;
  return true;
}

void FTSIndexer::endWork() {
  std::lock_guard lock(lifecycle_mu_);
  if (--in_flight_ == 0) idle_.notify_all();
}

bool FTSIndexer::shouldStop() const {
  std::lock_guard lock(lifecycle_mu_);
  return stopping_;
}

// Only the first call waits; a later one returns at once, even if work is still running. Calling
// it from inside counted work would wait for itself forever.
void FTSIndexer::Stop() {
  std::unique_lock lock(lifecycle_mu_);
  if (stopping_) return;
  stopping_ = true;
  idle_.wait(lock, [this] { return in_flight_ == 0; });
}

Status FTSIndexer::RebuildIndex(const base::Context& ctx) {
  // Work refused during a stop reports success, so callers do not take shutdown for a failure.
  if (!beginWork()) return Ok();
  WorkGuard guard([this] { endWork(); });

  std::shared_ptr<types::Timeline> timeline =
      timeline_ ? timeline_(crdt_, journal_, active_episode_) : nullptr;
  // Both an unset factory and one that returns null end here, and neither is an error.
  if (!timeline) {
    Logger().Debug("No timeline in this build; full-text rebuild skipped");
    return Ok();
  }
  types::TimelineRequest request;
  request.Limit = kFTSRebuildLimit;
  request.IncludeManual = true;
  auto response = timeline->GetTimeline(ctx, request);
  if (!response) return Fail(Wrap(response.error(), "rebuild FTS index: timeline query failed"));
  if (!response->Entries) return Ok();
  for (const types::TimelineEntry& entry : *response->Entries) {
    // Asked before each entry, so Stop waits for the current entry and not the whole rebuild. The
    // entries indexed so far stay in the index.
    if (shouldStop()) return Ok();
    indexTimelineEntry(ctx, entry);
  }
  return Ok();
}

// Errors are printed and not returned, so one bad entry does not end the rebuild. File contents
// are still tried after a failed decision text.
void FTSIndexer::indexTimelineEntry(const base::Context& ctx,
                                    const types::TimelineEntry& entry) {
  sqlite::Pool& db = *journal_->DB();
  if (Status st = journal::IndexDecisionText(ctx, db, entry.ExchangeID, entry.UserPrompt,
                                             entry.AgentReply, entry.InferredIntent);
      !st) {
    fmt::print("[FTS] decision index error: {}\n", st.error().message());
  }
  std::vector<crdt::FileContentRequest> requests;
  if (!entry.FileChanges) return;
  for (const types::FileChange& change : *entry.FileChanges) {
    if (!change.FilePath.empty()) requests.push_back({change.FilePath, entry.ExchangeID});
  }
  if (requests.empty()) return;
  auto contents = crdt_->GetMultipleFileContents(active_episode_, requests);
  if (!contents) {
    fmt::print("[FTS] file content fetch error: {}\n", contents.error().message());
    return;
  }
  for (const crdt::FileContent& item : *contents) {
    // Oversized content is left out here, whereas indexLive cuts it to the limit and indexes the
    // start.
    if (!item.Found || item.Content.empty() || item.Content.size() > kFTSMaxContentBytes) continue;
    if (Status st =
            journal::IndexFileContent(ctx, db, item.ExchangeID, item.FilePath, item.Content);
        !st) {
      fmt::print("[FTS] file index error: {}\n", st.error().message());
    }
  }
}

Status FTSIndexer::HandleJournalEntry(const base::Context& ctx, const journal::Entry& entry) {
  if (!beginWork()) return Ok();
  WorkGuard guard([this] { endWork(); });

  if (entry.Source != journal::kSourceFilesystem) return Ok();
  const std::string path(base::TrimSpace(entry.FilePath));
  if (path.empty()) return Ok();
  // Trimmed and lowered before comparing, so " Delete" counts as "delete".
  const std::string change_type = Lower(base::TrimSpace(entry.ChangeType));
  if (change_type == "delete" || change_type == "remove") {
    return journal::DeleteFileContent(ctx, *journal_->DB(), path);
  }
  return indexLive(ctx, entry, path, change_type);
}

// Moves a file's rows to the exchange now known to have made the change, in two steps whose order
// matters. With no document for the path, the first step is all there is to do.
Status FTSIndexer::HandleAttribution(const base::Context& ctx, const std::string& exchange_id,
                                     const std::string& file_path) {
  if (!beginWork()) return Ok();
  WorkGuard guard([this] { endWork(); });
  const std::string path(base::TrimSpace(file_path));
  if (path.empty() || exchange_id.empty()) return Ok();
  sqlite::Pool& db = *journal_->DB();
  // A new file was indexed before it had a document; the newer content,
  // under the document, is moved last and so wins.
  QUIRN_RETURN_IF_ERROR(journal::AttributeFileContent(ctx, db, path, "", exchange_id));
  auto document = crdt_->GetDocumentIDForFileInEpisode(active_episode_, path);
  if (!document) return Fail(Wrapf(document.error(), "fts: lookup document id for {}", path));
  if (document->empty()) return Ok();
  return journal::AttributeFileContent(ctx, db, path, *document, exchange_id);
}

Status FTSIndexer::indexLive(const base::Context& ctx, const journal::Entry& entry,
                             const std::string& path, const std::string& change_type) {
  sqlite::Pool& db = *journal_->DB();
  const bool own_content = PayloadIsContent(entry, change_type);

  // The document is needed for its content (renames, blobs) or, when the
  // entry names no exchange, for the row's key.
  std::string document_id;
  // Skipped when the entry brings both its content and an exchange id, so a failing lookup cannot
  // block that case.
  if (!own_content || entry.ExchangeID.empty()) {
    auto found = crdt_->GetDocumentIDForFileInEpisode(active_episode_, path);
    if (!found) return Fail(Wrapf(found.error(), "fts: lookup document id for {}", path));
    document_id = *found;
  }

  std::string content;
  if (own_content) {
    // The change's own bytes: correlation saves them into the document only
    // later, and a new file has no document yet.
    content = entry.Payload;
  } else {
    if (document_id.empty()) {
      Logger().Debug("Document ID missing; skipping index update", {{"path", path}});
      return Ok();
    }
    auto document = crdt_->GetDocumentByID(active_episode_, document_id);
    if (!document) return Fail(Wrapf(document.error(), "fts: fetch document {}", document_id));
    // A document without a string under "content" leaves `content` empty, which removes the file's
    // row below.
    if (const auto* text = automerge::FindAs<std::string>(*document, "content")) content = *text;
  }
  // An emptied file must lose its row, or searches would still find the old text.
  if (content.empty()) return journal::DeleteFileContent(ctx, db, path);

  // For a new file without an exchange, both ids can be empty, and the row is stored under an
  // empty key until it is attributed.
  const std::string& key = entry.ExchangeID.empty() ? document_id : entry.ExchangeID;
  // Cuts between characters, so the indexed text does not end in half of a multi-byte one. The
  // view points into `content`, which must stay unchanged until the copy below.
  const std::string_view cut = base::CutAtCharBoundary(content, kFTSMaxContentBytes);
  if (Status st = journal::IndexFileContent(ctx, db, key, path, std::string(cut)); !st) {
    return Fail(Wrapf(st.error(), "fts: index file content for {}", path));
  }
  return Ok();
}

}  // namespace quirn::service
