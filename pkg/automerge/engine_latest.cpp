// The newest version of every file of an episode: what the browser of every
// file's latest change and the recent-changes listing show. The engine keeps
// it per episode, read once from the documents and then kept by the store's
// change log (storage.h): a listing reads again only the documents changed
// since the last one, and none at all when nothing changed.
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

struct AutomergeEngine::LatestIndex {
  // What was read of one document.
  struct Doc {
    // The stored file it was read from; none when read from memory, or for
    // a document listed under another file id than its own.
    std::optional<FileStamp> stamp;
    bool listed = false;  // its root texts were read
    std::optional<std::string> file_path;
    bool newest_read = false;  // asked for its newest version (null: none, or unreadable)
    int64_t version_count = 0;
    std::shared_ptr<const ValueMap> newest;
  };
  // (canonical id, file id), the order of the store's listing.
  using Key = std::pair<std::string, std::string>;
  bool built = false;
  uint64_t seen = 0;  // the store's change log taken in so far
  std::map<Key, Doc> docs;
  // Documents the mapping gives for a path that no listed document of their
  // own holds, by id.
  std::map<std::string, Doc> mapped_only;
  uint64_t generation = 0;  // moves whenever docs change
  // What the last answer was made from, and the answer.
  std::shared_ptr<FileMapping> mapping;
  uint64_t mapping_generation = 0;
  uint64_t answered_generation = 0;
  std::shared_ptr<const std::vector<LatestFileVersion>> answer;
};

namespace {

// Whether the engine holds the document in memory; the caller holds mu.
template <typename Docs>
bool InMemory(const Docs& documents, const std::string& episode, const std::string& id) {
  auto docs = documents.find(episode);
  return docs != documents.end() && docs->second.contains(id);
}

}  // namespace

Result<std::vector<AutomergeEngine::LatestFileVersion>> AutomergeEngine::ListLatestFileVersions(
    const std::string& episode) {
  QUIRN_ASSIGN_OR_RETURN(auto answer, LatestFileVersions(episode, /*look_at_store=*/true));
  return *answer;
}

Result<std::shared_ptr<const std::vector<AutomergeEngine::LatestFileVersion>>>
AutomergeEngine::LatestFileVersions(const std::string& episode, bool look_at_store) {
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(episode));
  std::lock_guard latest_lock(latest_mu_);
  auto mapping = GetFileMapping(episode);
  if (!mapping) return Fail(ErrEngineShutDown);
  std::shared_ptr<LatestIndex>& slot = latest_[episode];
  if (!slot) slot = std::make_shared<LatestIndex>();
  LatestIndex& index = *slot;
  const std::string store_dir = StoreDir(storage_path_, episode);

  // Reads what the index keeps of one document; false when its root texts
  // cannot be read.
  auto read_doc = [&](const std::string& fs_id, const std::string& id, LatestIndex::Doc& into) {
    into = LatestIndex::Doc{};
    bool in_memory = false;
    {
      std::lock_guard lock(mu_);
      in_memory = InMemory(documents_, episode, id);
    }
    // Looked at before it is read, so an answer is never kept for an older
    // file than its own.
    if (!in_memory && fs_id == id) {
      struct stat st {};
      if (auto path = DocumentPathIn(store_dir, id); path && ::stat(path->c_str(), &st) == 0) {
        into.stamp = FileStamp::Of(st);
      }
    }
    auto texts = ListedRootTexts(episode, store_dir, id);
    if (!texts && fs_id != id) {
      if (auto by_fs = ListedRootTexts(episode, store_dir, fs_id)) texts = std::move(by_fs);
    }
    if (!texts) {
      log::Warn("list_documents: failed to load document",
                {{"component", kComponent}, {"docId", id}, {"error", texts.error()}});
      return false;
    }
    into.listed = true;
    into.file_path = ListedFilePath(episode, id, *texts);
    return true;
  };
  // The newest version of `id` as get_document_history with limit 1 gives
  // it; none when its history cannot be read.
  auto read_newest = [&](const std::string& id, LatestIndex::Doc& into) {
    into.newest_read = true;
    into.newest.reset();
    auto answer =
        OpGetDocumentHistory({{"episodeName", episode}, {"documentId", id}, {"limit", int64_t{1}}});
    if (!answer) return;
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
  };

  // Every document again, except those whose stored file is the one read.
  auto rebuild = [&]() -> Status {
    const uint64_t seq = StoredDocumentChangeSeq(storage_path_, episode);
    auto entries = ScanCanonicalEntriesShared(episode);
    if (!entries) return Fail(Wrap(entries.error(), "list_documents"));
    std::map<LatestIndex::Key, LatestIndex::Doc> docs;
    for (const ScannedDocumentID& e : **entries) {
      LatestIndex::Key key{e.canonicalID, e.fsID};
      auto old = index.docs.find(key);
      if (old != index.docs.end() && old->second.stamp) {
        bool in_memory = false;
        {
          std::lock_guard lock(mu_);
          in_memory = InMemory(documents_, episode, e.canonicalID);
        }
        struct stat st {};
        auto path = DocumentPathIn(store_dir, e.canonicalID);
        if (!in_memory && path && ::stat(path->c_str(), &st) == 0 &&
            FileStamp::Of(st) == *old->second.stamp) {
          docs.emplace(std::move(key), std::move(old->second));
          continue;
        }
      }
      LatestIndex::Doc doc;
      read_doc(e.fsID, e.canonicalID, doc);
      docs.emplace(std::move(key), std::move(doc));
    }
    index.docs = std::move(docs);
    index.mapped_only.clear();
    index.seen = seq;
    index.built = true;
    ++index.generation;
    return Ok();
  };

  // Only the documents changed since the last look; false when that cannot
  // be told apart from the log alone.
  auto catch_up = [&]() -> bool {
    StoredDocumentChanges changes = StoredDocumentChangesSince(storage_path_, episode, index.seen);
    if (!changes.complete) return false;
    for (const std::string& id : changes.ids) {
      if (CanonicalizeFSDocumentID(id) != id) return false;
      auto first = index.docs.lower_bound({id, std::string()});
      auto last = first;
      for (; last != index.docs.end() && last->first.first == id; ++last) {
        if (last->first.second != id) return false;  // also listed under another file id
      }
      index.docs.erase(first, last);
      index.mapped_only.erase(id);
      // Listed as the store lists it: a document only in memory is not.
      struct stat st {};
      if (auto path = DocumentPathIn(store_dir, id); path && ::stat(path->c_str(), &st) == 0) {
        read_doc(id, id, index.docs[{id, id}]);
      }
    }
    if (!changes.ids.empty()) ++index.generation;
    index.seen = changes.seq;
    return true;
  };

  if (look_at_store || !index.built || !catch_up()) QUIRN_RETURN_IF_ERROR(rebuild());

  const uint64_t mapping_generation = mapping->Generation();
  if (index.answer && index.answered_generation == index.generation && index.mapping == mapping &&
      index.mapping_generation == mapping_generation) {
    return index.answer;
  }
  std::vector<LatestFileVersion> out;
  out.reserve(index.docs.size());
  for (auto& [key, doc] : index.docs) {
    if (!doc.listed || !doc.file_path) continue;
    const std::string mapped = mapping->GetDocID(*doc.file_path);
    if (mapped.empty()) continue;
    LatestIndex::Doc* use = &doc;
    if (mapped != key.first) {
      // Another document holds the path: its own answer, not this one's.
      auto own = index.docs.find({mapped, mapped});
      use = own != index.docs.end() ? &own->second : &index.mapped_only[mapped];
    }
    if (!use->newest_read) read_newest(mapped, *use);
    if (use->newest) out.push_back({*doc.file_path, use->version_count, use->newest});
  }
  index.answer = std::make_shared<const std::vector<LatestFileVersion>>(std::move(out));
  index.answered_generation = index.generation;
  index.mapping = mapping;
  index.mapping_generation = mapping_generation;
  return index.answer;
}

}  // namespace quirn::automerge
