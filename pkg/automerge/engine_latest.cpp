// The newest version of every file of an episode in one pass: what the
// browser of every file's latest change and the recent-changes listing show.
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <unordered_map>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/save_file_change.h"
#include "pkg/automerge/storage.h"
#include "pkg/log/log.h"

namespace quirn::automerge {
namespace {

constexpr std::string_view kComponent = "automerge-engine";

// What a pass read of a stored document that was not in memory, by the file
// it was read from: its path and, when the mapping gave the document itself
// for that path, its newest version. The next pass takes it again while the
// file has the same inode, size and modification time, so a pass over
// unchanged documents reads and decodes none of them. The mapping is asked
// again on every pass; a path it gives to another document is looked up.
struct LatestKey {
  std::string key;  // storage, episode, document id
  FileStamp stamp;
};
struct LatestEntry {
  FileStamp stamp;
  std::optional<std::string> file_path;  // none: not a file's document
  bool has_newest = false;
  int64_t version_count = 0;
  std::shared_ptr<const ValueMap> newest;  // null: no version
};
constexpr size_t kMaxLatestEntries = 100000;
std::mutex g_latest_mu;
std::unordered_map<std::string, LatestEntry>& LatestCache() {
  static auto* cache = new std::unordered_map<std::string, LatestEntry>();  // lives for the process
  return *cache;
}
std::optional<LatestEntry> LatestCacheGet(const LatestKey& k) {
  std::lock_guard lock(g_latest_mu);
  auto it = LatestCache().find(k.key);
  if (it == LatestCache().end()) return std::nullopt;
  const LatestEntry& e = it->second;
  if (e.stamp != k.stamp) return std::nullopt;
  return e;
}
void LatestCachePut(const LatestKey& k, LatestEntry e) {
  e.stamp = k.stamp;
  std::lock_guard lock(g_latest_mu);
  if (LatestCache().size() >= kMaxLatestEntries) LatestCache().clear();
  LatestCache()[k.key] = std::move(e);
}

// The path a listing gives of a document's root texts, if any.
std::optional<std::string> ListedFilePath(const std::string& episode, const std::string& id,
                                          const ValueMap& texts) {
  auto it = texts.find("filePath");
  if (it == texts.end()) return std::nullopt;
  const auto* text = it->second.get_if<std::string>();
  if (text == nullptr || text->empty()) return std::nullopt;
  auto clean = CleanProjectPath(*text);
  if (!clean) {
    log::Warn(
        "Ignoring invalid filePath of stored document",
        {{"component", kComponent}, {"episode", episode}, {"documentId", id}, {"filePath", *text}});
  }
  return clean;
}

}  // namespace

Result<std::vector<AutomergeEngine::LatestFileVersion>> AutomergeEngine::ListLatestFileVersions(
    const std::string& episode) {
  auto entries = ScanCanonicalDocumentIDEntries(episode);
  if (!entries) return Fail(Wrap(entries.error(), "list_documents"));
  auto mapping = GetFileMapping(episode);
  if (!mapping) return Fail(ErrEngineShutDown);
  const std::string store_dir = StoreDir(storage_path_, episode);

  // The newest version of `id` as get_document_history with limit 1 gives
  // it; false when its history cannot be read.
  auto newest_of = [&](const std::string& id, LatestEntry& into) {
    auto answer =
        OpGetDocumentHistory({{"episodeName", episode}, {"documentId", id}, {"limit", int64_t{1}}});
    if (!answer) return false;
    into.has_newest = true;
    const Value* count = FindValue(*answer, "displayableCount");
    if (count == nullptr) count = FindValue(*answer, "totalCount");
    if (count != nullptr) {
      if (const auto* d = count->get_if<double>()) into.version_count = static_cast<int64_t>(*d);
      if (const auto* i = count->get_if<int64_t>()) into.version_count = *i;
    }
    const Value* history = FindValue(*answer, "history");
    const auto* list = history == nullptr ? nullptr : history->get_if<ValueList>();
    if (list != nullptr && !list->empty()) {
      if (const auto* m = list->back().get_if<ValueMap>()) {
        into.newest = std::make_shared<const ValueMap>(*m);
      }
    }
    return true;
  };

  std::vector<LatestFileVersion> out;
  for (const ScannedDocumentID& e : *entries) {
    const std::string& id = e.canonicalID;
    bool in_memory = false;
    {
      std::lock_guard lock(mu_);
      auto docs = documents_.find(episode);
      in_memory = docs != documents_.end() && docs->second.contains(id);
    }
    // Looked at before it is read, so an answer is never filed under an
    // older file than its own.
    std::optional<LatestKey> key;
    if (!in_memory && e.fsID == id) {
      struct stat st {};
      if (auto path = DocumentPathIn(store_dir, id); path && ::stat(path->c_str(), &st) == 0) {
        key = LatestKey{storage_path_ + "\n" + episode + "\n" + id, FileStamp::Of(st)};
      }
    }
    std::optional<LatestEntry> found = key ? LatestCacheGet(*key) : std::nullopt;
    if (!found) {
      auto texts = ListedRootTexts(episode, store_dir, id);
      if (!texts && e.fsID != id) {
        if (auto by_fs = ListedRootTexts(episode, store_dir, e.fsID)) texts = std::move(by_fs);
      }
      if (!texts) {
        log::Warn("list_documents: failed to load document",
                  {{"component", kComponent}, {"docId", id}, {"error", texts.error()}});
        continue;
      }
      found = LatestEntry{};
      found->file_path = ListedFilePath(episode, id, *texts);
    }
    if (!found->file_path) {
      if (key) LatestCachePut(*key, std::move(*found));
      continue;
    }
    const std::string mapped = mapping->GetDocID(*found->file_path);
    if (mapped.empty()) {
      if (key) LatestCachePut(*key, std::move(*found));
      continue;
    }
    LatestEntry answer;
    const LatestEntry* use = &*found;
    if (mapped != id) {
      // Another document holds the path: its own answer, not this one's.
      if (!newest_of(mapped, answer)) continue;
      use = &answer;
    } else if (!found->has_newest) {
      if (!newest_of(id, *found)) continue;
      if (key) LatestCachePut(*key, *found);
    }
    if (use->newest) out.push_back({*found->file_path, use->version_count, use->newest});
  }
  return out;
}

}  // namespace quirn::automerge
