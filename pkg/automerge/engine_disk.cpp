// What the working tree holds of each file document, and the merge of a
// local edit that a peer's changes overtook before it was recorded.
#include "pkg/automerge/engine.h"
#include "pkg/base/hash.h"
#include "pkg/difflib/merge3.h"
#include "pkg/log/log.h"

namespace quirn::automerge {
namespace {

// Merged contents remembered per document; a save of one normally follows
// within seconds.
constexpr size_t kMaxSupersededContents = 8;

}  // namespace

// Replaces only the heads of the entry, creating it if needed; merges remembered under the same
// key stay. After shutdown the call does nothing.
void AutomergeEngine::SetDiskHeads(const std::string& episode, const std::string& document_id,
                                   ffi::Heads heads) {
  std::lock_guard lock(mu_);
  if (shutdown_) return;
  disk_versions_[{episode, document_id}].heads = std::move(heads);
}

// Looks a remembered merge up by its disk side: a match means `content` was already merged once,
// and the result carries the base heads it was merged from. It is a copy, so it stays valid after
// mu_ is released. The hash is computed after the empty check, so documents without merges cost no
// hashing.
std::optional<AutomergeEngine::SupersededContent> AutomergeEngine::SupersededBase(
    const std::string& episode, const std::string& document_id, const std::string& content) {
  std::lock_guard lock(mu_);
  auto it = disk_versions_.find({episode, document_id});
  if (it == disk_versions_.end() || it->second.superseded.empty()) return std::nullopt;
  const std::string hash = base::Sha256Hex(content);
  for (const SupersededContent& s : it->second.superseded) {
    if (s.disk_hash == hash) return s;
  }
  return std::nullopt;
}

// The same lookup by the merge's output. A value, even 0, means `content` is the text of a
// remembered merge; nullopt means it is not.
std::optional<size_t> AutomergeEngine::MergedEditConflicts(const std::string& episode,
                                                           const std::string& document_id,
                                                           const std::string& content) {
  std::lock_guard lock(mu_);
  auto it = disk_versions_.find({episode, document_id});
  if (it == disk_versions_.end() || it->second.superseded.empty()) return std::nullopt;
  const std::string hash = base::Sha256Hex(content);
  for (const SupersededContent& s : it->second.superseded) {
    if (s.merged_hash == hash) return s.conflicts;
  }
  return std::nullopt;
}

// A document that fails to load leaves its recorded heads as they were.
void AutomergeEngine::MarkDiskVersion(const std::string& episode, const std::string& document_id) {
  auto locked = GetOrLoadDocLocked(episode, document_id);
  if (!locked) return;
  SetDiskHeads(episode, document_id, locked->doc->GetHeads());
}

// Returns nullopt when there is no base to merge from: no recorded heads, no content object, or
// heads the document cannot read. The merged text is only returned; neither the document nor the
// recorded heads change here.
Result<std::optional<AutomergeEngine::LocalEditMerge>> AutomergeEngine::MergeLocalEdit(
    const std::string& episode, const std::string& document_id, const std::string& disk) {
  ffi::Heads base_heads;
  {
    // The heads are copied out so that mu_ is not held while the document loads.
    std::lock_guard lock(mu_);
    auto it = disk_versions_.find({episode, document_id});
    if (it == disk_versions_.end() || it->second.heads.empty()) return std::nullopt;
    base_heads = it->second.heads;
  }
  QUIRN_ASSIGN_OR_RETURN(auto locked, GetOrLoadDocLocked(episode, document_id));
  ffi::Doc& doc = *locked.doc;
  auto [text, present] = doc.GetObjID(ffi::kRoot, "content");
  if (!present) return std::nullopt;
  auto base = doc.TextAt(text, base_heads);
  if (!base) return std::nullopt;  // heads this document no longer knows
  auto current = doc.Text(text);
  if (!current) return Fail(Wrap(current.error(), "merge local edit: read content"));
  difflib::Merge3Result merged = difflib::Merge3(*base, disk, *current);
  {
    std::lock_guard lock(mu_);
    // mu_ was released since the first lookup, so shutdown is checked here and the entry is looked
    // up afresh instead of through the old iterator.
    if (shutdown_) return Fail(ErrEngineShutDown);
    auto& superseded = disk_versions_[{episode, document_id}].superseded;
    // Keeps hashes of both texts, not the texts. With 8 merges remembered, a ninth pushes out the
    // oldest.
    superseded.push_back(SupersededContent{base::Sha256Hex(disk), base_heads,
                                           base::Sha256Hex(merged.text), merged.conflicts});
    while (superseded.size() > kMaxSupersededContents) superseded.pop_front();
  }
  return LocalEditMerge{std::move(merged.text), merged.conflicts};
}

}  // namespace quirn::automerge
